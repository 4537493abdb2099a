// The entry points of the options library. Each shows one dialog modally, owned by the caller's
// window, and frees it before returning; results travel only through settings.ini.
#include "formatdialogs.h"
#include "generaloptions.h"
#include "qualityoptions.h"

#include <QWidget>
#include <cstdint>

#define PIXMILL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The mode the BMP/DIB dialog reads when it is shown.
int BmpDialogMode = 1;

QWidget* Owner(intptr_t handle) { return reinterpret_cast<QWidget*>(handle); }

template <class Dialog>
void ShowModal(intptr_t handle)
{
    Dialog dialog(Owner(handle));
    dialog.exec();
}

// The options of a format set by a quality, by its settings section.
void ShowQualityOptions(intptr_t handle, const char* section)
{
    pixmill::TQualityOptions dialog(Owner(handle), pixmill::QualityFormatOfSection(section));
    dialog.exec();
}

}  // namespace

PIXMILL_EXPORT void Invoke_GIFOptionsDialog(intptr_t handle) { ShowModal<pixmill::TGIFOptions>(handle); }
PIXMILL_EXPORT void Invoke_JPG2000OptionsDialog(intptr_t handle) { ShowModal<pixmill::TJPG2000Options>(handle); }
PIXMILL_EXPORT void Invoke_JPGOptionsDialog(intptr_t handle) { ShowModal<pixmill::TJPGOptions>(handle); }
PIXMILL_EXPORT void Invoke_PCXOptionsDialog(intptr_t handle) { ShowModal<pixmill::TPCXOptions>(handle); }
PIXMILL_EXPORT void Invoke_ICOOptionsDialog(intptr_t handle) { ShowModal<pixmill::TICOOptions>(handle); }
PIXMILL_EXPORT void Invoke_PNGOptionsDialog(intptr_t handle) { ShowModal<pixmill::TPNGOptions>(handle); }
PIXMILL_EXPORT void Invoke_TiffOptionsDialog(intptr_t handle) { ShowModal<pixmill::TTiffOptions>(handle); }
PIXMILL_EXPORT void Invoke_TGAOptionsDialog(intptr_t handle) { ShowModal<pixmill::TTGAOptions>(handle); }
PIXMILL_EXPORT void Invoke_OptionsDialog(intptr_t handle) { ShowModal<pixmill::TOptions>(handle); }
PIXMILL_EXPORT void Invoke_AboutDialog(intptr_t handle) { ShowModal<pixmill::TAboutDialog>(handle); }

PIXMILL_EXPORT void Invoke_WEBPOptionsDialog(intptr_t handle)
{
    ShowQualityOptions(handle, "WEBP");
}
PIXMILL_EXPORT void Invoke_AVIFOptionsDialog(intptr_t handle)
{
    ShowQualityOptions(handle, "AVIF");
}
PIXMILL_EXPORT void Invoke_JXLOptionsDialog(intptr_t handle)
{
    ShowQualityOptions(handle, "JXL");
}
PIXMILL_EXPORT void Invoke_HEICOptionsDialog(intptr_t handle)
{
    ShowQualityOptions(handle, "HEIC");
}

PIXMILL_EXPORT void Invoke_BMPOptionsDialog(intptr_t handle, int32_t mode)
{
    pixmill::TBMPOptions dialog(Owner(handle));
    BmpDialogMode = mode & 0xFF;
    dialog.Mode = BmpDialogMode;
    dialog.exec();
}
