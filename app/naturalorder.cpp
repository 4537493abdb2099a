/*
 * Orders names the way people read them: NaturalCompare walks both strings side by side, comparing
 * whole digit runs by value and other characters case-folded, and SortNaturally applies it to file
 * names with the full path as tie-break.
 */
#include "naturalorder.h"

#include <QFileInfo>
#include <algorithm>

namespace pixmill {

int NaturalCompare(const QString& a, const QString& b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            // Leading zeros do not change the value; a longer run of significant digits is larger.
            qsizetype si = i, sj = j;
            // Zeros are skipped only while another digit follows, so "000" keeps one "0"; "007"
            // against "10" then compares 1 significant digit with 2 and sorts first.
            while (si + 1 < ei && a[si] == u'0')
                ++si;
            while (sj + 1 < ej && b[sj] == u'0')
                ++sj;
            if (ei - si != ej - sj)
                return ei - si < ej - sj ? -1 : 1;
            for (qsizetype k = 0; k < ei - si; ++k)
                if (a[si + k] != b[sj + k])
                    return a[si + k] < b[sj + k] ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // When one text runs out first it sorts first: "img" before "img1".
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    return a.compare(b); // equal but for case or leading zeros: still a fixed order
}

void SortNaturally(QStringList& paths)
{
    // Stable, and paths with names that compare equal fall back to the full path in code-unit
    // order, so the result does not depend on the input order.
    std::stable_sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
        const int byName = NaturalCompare(QFileInfo(a).fileName(), QFileInfo(b).fileName());
        return byName != 0 ? byName < 0 : a < b;
    });
}

} // namespace pixmill
