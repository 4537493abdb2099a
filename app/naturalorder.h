#pragma once
// File names in the order people read them: digit runs compare by value (img2 before img10) and
// letters without regard to case.

#include <QString>
#include <QStringList>

namespace pixmill {

// < 0, 0 or > 0 as a sorts before, with or after b; 0 only for equal texts.
int NaturalCompare(const QString& a, const QString& b);

// Sorts full paths by their file names (then by folder).
void SortNaturally(QStringList& paths);

} // namespace pixmill
