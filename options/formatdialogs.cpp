/*
 * Builds the save-option dialog of each image format on the shared frame. Each constructor places
 * its controls in Body, then loads them from its section of Settings, keeping the design defaults
 * for keys that are absent or hold unexpected text; WriteSettings, called by OK, writes the keys
 * back. The JPEG and JPEG 2000 dialogs can open the optimizer preview after storing which mode it
 * starts in, then reload their controls from the section once it closes. The BMP dialog loads at
 * show time, from the section Section() names.
 */
#include "formatdialogs.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>

#include "widgets/colorbutton.h"
#include "previewdialog.h"
#include "qualityoptions.h"

namespace pixmill {

namespace {

// Reads a key as text; "" when absent.
std::string Text(const TSettingsFile& s, const char* section, const char* key)
{
    // Guards the read with ValueExists so an absent key compares as an empty string.
    return s.ValueExists(section, key) ? s.ReadString(section, key, "") : std::string();
}

void AddRow(QVBoxLayout* layout, std::initializer_list<QWidget*> widgets)
{
    auto* row = new QHBoxLayout;
    for (QWidget* w : widgets)
        row->addWidget(w);
    layout->addLayout(row);
}

}  // namespace

TGIFOptions::TGIFOptions(QWidget* parent)
    : TOptionsDialogBase(parent, "GIF Save Options", THelpTopic::GifOptions)
{
    // 89a is the design default; only a stored "87" selects 87a.
    Version = MakeRadioGroup(this, " Version ", {"Version 87a", "Version 89a"}, 1);
    Interlacing = MakeRadioGroup(this, " Interlacing ", {"Noninterlaced", "Interlaced"}, 0);
    AddRow(Body, {Version.Box, Interlacing.Box});
    Transparent = new QCheckBox("Enable transparent color:", this);
    TransparentColor = new TColorButton(0, this);
    // Disabled until the check box is ticked; the toggled connection keeps the two in step.
    TransparentColor->setEnabled(false);
    AddRow(Body, {Transparent, TransparentColor});
    connect(Transparent, &QCheckBox::toggled, TransparentColor, &QWidget::setEnabled);

    if (Text(Settings, "GIF", "Version") == "87")
        Version.Select(0);
    if (Text(Settings, "GIF", "Interlaced") == "1")
        Interlacing.Select(1);
    if (Text(Settings, "GIF", "Transparent") == "1") {
        Transparent->setChecked(true);
        // The colour is read only when transparency is on; otherwise the button keeps colour 0.
        if (Settings.ValueExists("GIF", "Color"))
            TransparentColor->SetColor(static_cast<TColor>(Settings.ReadInteger("GIF", "Color", 0)));
    }
}

void TGIFOptions::WriteSettings()
{
    Settings.WriteString("GIF", "Version", Version.Selected() == 0 ? "87" : "89");
    Settings.WriteString("GIF", "Interlaced", Interlacing.Selected() == 1 ? "1" : "0");
    Settings.WriteString("GIF", "Transparent", Transparent->isChecked() ? "1" : "0");
    // The colour is written even when transparency is off, so the last chosen one is kept.
    Settings.WriteInteger("GIF", "Color", static_cast<int32_t>(TransparentColor->Color()));
}

TJPGOptions::TJPGOptions(QWidget* parent)
    : TOptionsDialogBase(parent, "JPEG Save Options", THelpTopic::JpegOptions)
{
    Encoding = MakeRadioGroup(this, " Encoding ", {"Standard", "Progressive"}, 0);
    Body->addWidget(Encoding.Box);
    // Both sliders run 0..100 with a spin box; 10 is used when a key is missing.
    Compression = MakeSliderSpin(this, Body, "Compression factor:", 0, 100, 10);
    Smooth = MakeSliderSpin(this, Body, "Smooth level:", 0, 100, 10);
    RunOptimizer = new QPushButton("Run Optimizer", this);
    Body->addWidget(RunOptimizer, 0, Qt::AlignLeft);
    connect(RunOptimizer, &QPushButton::clicked, this, [this] { RunOptimizerClick(); });
    if (Text(Settings, "JPEG", "Progressive") == "1")
        Encoding.Select(1);
    Compression.SetValue(Settings.ReadInteger("JPEG", "Compress", 10));
    Smooth.SetValue(Settings.ReadInteger("JPEG", "Smooth", 10));
}

// Unlike the constructor, touches only keys that exist, so a missing key keeps what the control
// shows.
void TJPGOptions::ReadSection()
{
    if (Settings.ValueExists("JPEG", "Progressive"))
        Encoding.Select(Text(Settings, "JPEG", "Progressive") == "1" ? 1 : 0);
    if (Settings.ValueExists("JPEG", "Compress"))
        Compression.SetValue(Settings.ReadInteger("JPEG", "Compress", 10));
    if (Settings.ValueExists("JPEG", "Smooth"))
        Smooth.SetValue(Settings.ReadInteger("JPEG", "Smooth", 10));
}

void TJPGOptions::RunOptimizerClick()
{
    try {
        // Dialog/JPEG2000 = 0 starts the preview in JPEG mode; a failing write is ignored.
        Settings.WriteInteger("Dialog", "JPEG2000", 0);
    } catch (const std::exception&) {
        // The preview then starts in its default (JPEG) mode all the same.
    }
    {
        // The preview is destroyed before ReadSection, which then shows the section as it stands
        // after the preview closed.
        TJPGOptimize preview(this);
        preview.exec();
    }
    ReadSection();
}

void TJPGOptions::WriteSettings()
{
    Settings.WriteString("JPEG", "Progressive", Encoding.Selected() == 1 ? "1" : "0");
    Settings.WriteInteger("JPEG", "Compress", Compression.Value());
    Settings.WriteInteger("JPEG", "Smooth", Smooth.Value());
}

TJPG2000Options::TJPG2000Options(QWidget* parent)
    : TOptionsDialogBase(parent, "JPEG 2000 Options", THelpTopic::Jpeg2000Options)
{
    auto* group = new QGroupBox(" Compression ", this);
    auto* gl = new QVBoxLayout(group);
    Lossless = new QRadioButton("Lossless", group);
    Lossy = new QRadioButton("Lossy", group);
    Lossy->setChecked(true);
    auto* radios = new QHBoxLayout;
    radios->addWidget(Lossless);
    radios->addWidget(Lossy);
    gl->addLayout(radios);
    Compression = MakeSliderSpin(group, gl, "Compression factor:", 1, 99, 75);
    Body->addWidget(group);
    RunOptimizer = new QPushButton("Run Optimizer", this);
    Body->addWidget(RunOptimizer, 0, Qt::AlignLeft);
    // Connected before the settings are read, so a stored lossless choice also disables the
    // compression slider.
    connect(Lossless, &QRadioButton::toggled, this, [this](bool on) { Compression.SetEnabled(!on); });
    connect(RunOptimizer, &QPushButton::clicked, this, [this] { RunOptimizerClick(); });
    if (Text(Settings, "JPEG2000", "Lossy") == "0")
        Lossless->setChecked(true);
    Compression.SetValue(Settings.ReadInteger("JPEG2000", "Compress", 75));
}

void TJPG2000Options::ReadSection()
{
    if (Settings.ValueExists("JPEG2000", "Lossy")) {
        if (Text(Settings, "JPEG2000", "Lossy") == "0")
            Lossless->setChecked(true);
        else
            Lossy->setChecked(true);
    }
    if (Settings.ValueExists("JPEG2000", "Compress"))
        Compression.SetValue(Settings.ReadInteger("JPEG2000", "Compress", 75));
}

void TJPG2000Options::RunOptimizerClick()
{
    try {
        // 1 starts the preview in JPEG 2000 mode; a failing write is again ignored.
        Settings.WriteInteger("Dialog", "JPEG2000", 1);
    } catch (const std::exception&) {
    }
    {
        TJPGOptimize preview(this);
        preview.exec();
    }
    ReadSection();
}

void TJPG2000Options::WriteSettings()
{
    // Lossy is "0" when Lossless is checked and "1" otherwise.
    Settings.WriteString("JPEG2000", "Lossy", Lossless->isChecked() ? "0" : "1");
    Settings.WriteInteger("JPEG2000", "Compress", Compression.Value());
}

TPCXOptions::TPCXOptions(QWidget* parent) : TOptionsDialogBase(parent, "PCX Save Options", THelpTopic::PcxOptions)
{
    Version = MakeRadioGroup(this, " Version ", {"Version 0", "Version 2", "Version 5"}, 2);
    Body->addWidget(Version.Box);
    const std::string v = Text(Settings, "PCX", "Version");
    // Stored "0" and "2" map to the first two buttons; anything else keeps Version 5.
    if (v == "0")
        Version.Select(0);
    else if (v == "2")
        Version.Select(1);
}

void TPCXOptions::WriteSettings()
{
    static const char* const values[] = {"0", "2", "5"};
    // Maps the index to its stored text, index 2 to "5"; -1, with nothing checked, writes "0".
    Settings.WriteString("PCX", "Version", values[std::max(0, Version.Selected())]);
}

TICOOptions::TICOOptions(QWidget* parent)
    : TOptionsDialogBase(parent, "ICO Save Options", "ICO_Save_Options"), Format(QualityFormatOfSection("ICO"))
{
    auto* group = new QGroupBox(" Sizes ", this);
    auto* grid = new QGridLayout(group);
    const TFormatValues values = ReadFormatValues(Settings, Format);
    for (const TFormatKey& key : Format.Keys) {
        // The label drops the key's first four characters: "Size48" shows "48 x 48", and "Size256"
        // also gets " (PNG)".
        const QString side = QString::fromStdString(key.Name.substr(4)); // "Size48"
        auto* box = new QCheckBox(side + " x " + side + (side == "256" ? " (PNG)" : ""), group);
        box->setChecked(values.Flag(key.Name));
        // Four boxes per column: the fifth box, index 4, goes to row 0, column 1.
        grid->addWidget(box, int(Sizes.size()) % 4, int(Sizes.size()) / 4);
        // Each entry pairs a pointer into Format.Keys with its box; WriteSettings uses the key's
        // name.
        Sizes.emplace_back(&key, box);
    }
    // An icon needs one picture: the last ticked box stays ticked.
    for (const auto& [key, box] : Sizes)
        connect(box, &QCheckBox::toggled, this, [this, box = box](bool on) {
            // Unticking the last ticked box ticks it again.
            if (!on && std::none_of(Sizes.begin(), Sizes.end(), [](const auto& s) { return s.second->isChecked(); }))
                box->setChecked(true);
        });
    Body->addWidget(group);
}

void TICOOptions::WriteSettings()
{
    // Starts from the stored values so keys without a box keep theirs; only the size flags are
    // replaced.
    TFormatValues values = ReadFormatValues(Settings, Format);
    for (const auto& [key, box] : Sizes)
        values.Set(key->Name, box->isChecked() ? 1 : 0);
    WriteFormatValues(Settings, Format, values);
}

TPNGOptions::TPNGOptions(QWidget* parent) : TOptionsDialogBase(parent, "PNG Save Options", THelpTopic::PngOptions)
{
    Interlacing = MakeRadioGroup(this, " Interlacing ", {"Noninterlaced", "Interlaced"}, 0);
    Body->addWidget(Interlacing.Box);
    auto* group = new QGroupBox(" Compression ", this);
    auto* gl = new QVBoxLayout(group);
    // 0..9 without a spin box, one tick per step.
    Compression = MakeSliderSpin(group, gl, QString(), 0, 9, 5, false);
    Compression.Slider->setTickInterval(1);
    Body->addWidget(group);
    if (Text(Settings, "PNG", "Interlaced") == "1")
        Interlacing.Select(1);
    Compression.SetValue(Settings.ReadInteger("PNG", "Compression", 5));
}

void TPNGOptions::WriteSettings()
{
    Settings.WriteString("PNG", "Interlaced", Interlacing.Selected() == 1 ? "1" : "0");
    Settings.WriteInteger("PNG", "Compression", Compression.Value());
}

TTiffOptions::TTiffOptions(QWidget* parent)
    : TOptionsDialogBase(parent, "TIFF Save Options", THelpTopic::TiffOptions)
{
    Compression = MakeRadioGroup(this, " Compression ",
                                 {"LZW compression", "Huffman encoding", "FAX - CCITT3", "FAX - CCITT4", "Packbits",
                                  "Uncompressed"},
                                 0);
    ColorChannels = MakeRadioGroup(this, " Color channels ", {"RGB", "CMYK"}, 0);
    AddRow(Body, {Compression.Box, ColorChannels.Box});
    const std::string c = Text(Settings, "TIFF", "Compress");
    // Only a single digit 1..5 selects that index; "0", empty or other text leaves LZW.
    if (c.size() == 1 && c[0] >= '1' && c[0] <= '5')
        Compression.Select(c[0] - '0');
    if (Text(Settings, "TIFF", "Color") == "1")
        ColorChannels.Select(1);
}

void TTiffOptions::WriteSettings()
{
    // Writes the index as its digit, and -1 as "0".
    Settings.WriteString("TIFF", "Compress", std::to_string(std::max(0, Compression.Selected())));
    Settings.WriteString("TIFF", "Color", ColorChannels.Selected() == 1 ? "1" : "0");
}

TTGAOptions::TTGAOptions(QWidget* parent) : TOptionsDialogBase(parent, "TGA Save Options", THelpTopic::TgaOptions)
{
    Compression = MakeRadioGroup(this, " Compression ", {"RLE", "None"}, 0);
    Body->addWidget(Compression.Box);
    // Stored "0" selects None; WriteSettings writes the inverse, "0" for None and "1" for RLE.
    if (Text(Settings, "TGA", "Compress") == "0")
        Compression.Select(1);
}

void TTGAOptions::WriteSettings() { Settings.WriteString("TGA", "Compress", Compression.Selected() == 1 ? "0" : "1"); }

TBMPOptions::TBMPOptions(QWidget* parent)
    : TOptionsDialogBase(parent, "BMP/DIB Save Options", THelpTopic::BmpDibOptions)
{
    Format = MakeRadioGroup(this, " Format ", {"Windows", "OS/2"}, 0);
    Encoding = MakeRadioGroup(this, " Encoding ", {"RGB", "RLE (256 Colors)"}, 0);
    AddRow(Body, {Format.Box, Encoding.Box});
}

// Reads the settings at show time, so a Mode assigned between construction and exec is already in
// place; the section comes from Section().
void TBMPOptions::showEvent(QShowEvent* event)
{
    TOptionsDialogBase::showEvent(event);
    const std::string section = Section();
    std::string format = Text(Settings, section.c_str(), "Format");
    // Upper-cased first, so "o" and "O" both select OS/2; other text keeps Windows.
    std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (format == "O")
        Format.Select(1);
    if (Text(Settings, section.c_str(), "Encode") == "1")
        Encoding.Select(1);
}

void TBMPOptions::WriteSettings()
{
    const std::string section = Section();
    // Writes "O" or "W", and "1" or "0", to the same section the dialog read.
    Settings.WriteString(section, "Format", Format.Selected() == 1 ? "O" : "W");
    Settings.WriteString(section, "Encode", Encoding.Selected() == 1 ? "1" : "0");
}

}  // namespace pixmill
