#pragma once
// The per-format options dialogs. Each reads its section of settings.ini when it opens and writes
// the whole section on OK.

#include <QCheckBox>
#include <QRadioButton>

#include "dialogkit.h"
#include "engine/conversionjob.h"

#include <utility>
#include <vector>

namespace pixmill {

class TColorButton;

class TGIFOptions : public TOptionsDialogBase {
public:
    explicit TGIFOptions(QWidget* parent);
    TRadioGroup Version, Interlacing;
    QCheckBox* Transparent;
    TColorButton* TransparentColor;

protected:
    void WriteSettings() override;
};

class TJPGOptions : public TOptionsDialogBase {
public:
    explicit TJPGOptions(QWidget* parent);
    TRadioGroup Encoding;
    TSliderSpin Compression, Smooth;
    QPushButton* RunOptimizer;
    void ReadSection();  // also after the preview dialog closes
    void RunOptimizerClick();

protected:
    void WriteSettings() override;
};

class TJPG2000Options : public TOptionsDialogBase {
public:
    explicit TJPG2000Options(QWidget* parent);
    QRadioButton* Lossless;
    QRadioButton* Lossy;
    TSliderSpin Compression;
    QPushButton* RunOptimizer;
    void ReadSection();
    void RunOptimizerClick();

protected:
    void WriteSettings() override;
};

class TPCXOptions : public TOptionsDialogBase {
public:
    explicit TPCXOptions(QWidget* parent);
    TRadioGroup Version;

protected:
    void WriteSettings() override;
};

// The sizes an icon is written at, one box for each size its declaration offers; one always stays ticked.
class TICOOptions : public TOptionsDialogBase {
public:
    explicit TICOOptions(QWidget* parent);
    const TIEOutputFormat& Format;
    std::vector<std::pair<const TFormatKey*, QCheckBox*>> Sizes;

protected:
    void WriteSettings() override;
};

class TPNGOptions : public TOptionsDialogBase {
public:
    explicit TPNGOptions(QWidget* parent);
    TRadioGroup Interlacing;
    TSliderSpin Compression;

protected:
    void WriteSettings() override;
};

class TTiffOptions : public TOptionsDialogBase {
public:
    explicit TTiffOptions(QWidget* parent);
    TRadioGroup Compression, ColorChannels;

protected:
    void WriteSettings() override;
};

class TTGAOptions : public TOptionsDialogBase {
public:
    explicit TTGAOptions(QWidget* parent);
    TRadioGroup Compression;

protected:
    void WriteSettings() override;
};

// One dialog for BMP and DIB: the mode (1 = BMP, 2 = DIB) picks the section; read when shown.
class TBMPOptions : public TOptionsDialogBase {
public:
    explicit TBMPOptions(QWidget* parent);
    int Mode = 1;
    TRadioGroup Format, Encoding;
    std::string Section() const { return (Mode & 0xFF) == 2 ? "DIB" : "BMP"; }

protected:
    void showEvent(QShowEvent* event) override;
    void WriteSettings() override;
};

}  // namespace pixmill
