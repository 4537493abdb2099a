#pragma once
// The general options dialog ("Options") and the about box.

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QListWidget;
class QStackedWidget;
class QTreeWidget;

namespace pixmill {

class TOptions : public QDialog {
public:
    explicit TOptions(QWidget* parent);
    QTreeWidget* Tree;
    QStackedWidget* Pages;
    QCheckBox* DefaultFolder;
    QCheckBox* CustomFolder;
    QLineEdit* FolderPath;
    QListWidget* Items;  // the seven check items
    void RestoreDefaults();
    void OkClick();

private:
    bool HideExtAtStart = false;
};

class TAboutDialog : public QDialog {
public:
    explicit TAboutDialog(QWidget* parent);
};

}  // namespace pixmill
