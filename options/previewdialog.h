#pragma once
// "JPEG Optimizer": a source image beside the same image written with the current JPEG or JPEG 2000
// settings and read back.

#include <QDialog>
#include <memory>
#include <string>

#include "engine/settingsfile.h"
#include "dialogkit.h"
#include "qualityoptions.h"

class QLabel;
class QTabWidget;
class QTimer;

namespace pixmill {

class TIEBitmap;
class TImageView;

// The preview file: a unique temporary file removed when the object dies.
class TPreviewFile {
public:
    TPreviewFile();
    ~TPreviewFile();
    TPreviewFile(const TPreviewFile&) = delete;
    TPreviewFile& operator=(const TPreviewFile&) = delete;
    const std::string& Path() const { return Name; }
    void Remove();

private:
    std::string Name;
};

class TJPGOptimize : public QDialog {
public:
    // JPEG or JPEG 2000, as section "Dialog" says.
    explicit TJPGOptimize(QWidget* parent);
    // WebP, AVIF or JPEG XL, with the options of that format's section.
    TJPGOptimize(QWidget* parent, const TIEOutputFormat& format);
    ~TJPGOptimize() override;

    bool Jpeg2000Mode = false;
    const TIEOutputFormat* QualityMode = nullptr;
    TSettingsFile Settings;

    TImageView* LeftView;
    TImageView* RightView;
    QLabel* Working;
    QLabel* ZoomLabel;
    QLabel* SizeLabel;
    QPushButton* LoadButton;
    QPushButton* ZoomOutButton;
    QPushButton* ZoomInButton;
    QPushButton* OneToOneButton;
    QPushButton* FitButton;
    QPushButton* TestButton;
    QTabWidget* Pages;
    // JPEG mode
    TSliderSpin Compression, Smooth;
    QRadioButton* Standard;
    QRadioButton* Progressive;
    // JPEG 2000 mode
    QRadioButton* Lossless;
    QRadioButton* Lossy;
    TSliderSpin J2kCompression;
    // WebP, AVIF or JPEG XL mode
    TQualityControls QualityControls;
    QTimer* PreviewTimer;

    // Replaced in tests: chooses the file for "Load".
    std::function<QString(QWidget*)> ChooseFile;

    void LoadClick();
    bool LoadFile(const QString& path);
    void TestClick();
    void MakePreview();  // the preview timer's work
    // A setting changed: make the preview again shortly.
    void SettingsChanged();
    static constexpr int PreviewDelay = 300;  // ms
    void ZoomIn();
    void ZoomOut();
    void OneToOne();
    // The whole picture in view (never enlarged): how a loaded picture opens.
    void Fit();
    const std::string& PreviewPath() const { return Preview.Path(); }
    // Called when a preview has been made (tests wait on it).
    std::function<void()> OnPreviewMade;
    // Parameters of the last preview write (for tests).
    int LastJpegQuality = -1;
    double LastJ2kRate = -1;

    static QString LoadFilter();

protected:
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;

private:
    TJPGOptimize(QWidget* parent, const TIEOutputFormat* format);
    void SyncViews();
    void UpdateZoomButtons();
    std::unique_ptr<TIEBitmap> Source;
    TPreviewFile Preview;
};

}  // namespace pixmill
