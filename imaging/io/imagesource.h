#pragma once
// One source file, opened and detected once: its header decides limits and a reduced decode, and
// the pixels come from the same open file. Loading "as shown" gives the picture viewers show (a
// GIF's first frame on its logical screen, turned upright by its orientation), the same for the
// conversion run, the thumbnails and the compression preview.

#include "imaging/core/iestatus.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pixmill {

class TIEFileStream;
class TImageIO;
class TIOParamsVals;

struct TPixelSize {
    int64_t Width = 0, Height = 0;
};

// What a header-only read tells: the stored size and the EXIF orientation.
struct TImageHeader {
    bool Read = false;
    int32_t FileType = 0;
    TPixelSize Stored;
    int Orientation = 1;
    // GIF frames are shown on their logical screen, which may be larger than the frame.
    TPixelSize Screen;
};

// The stored size as it is shown: a quarter turn by the orientation swaps the sides.
TPixelSize UprightSize(const TImageHeader& header);

// The size to ask the reader for (TIOParamsVals::DecodeMinWidth, DecodeMinHeight), in the file's
// stored orientation, when the upright image (turned by its orientation when upright is set) ends
// as target: twice the target, or the target itself where a JPEG's DCT scale of 2/8 to 4/8 gives
// exactly that. Zero when it would not shrink by 2 or more in both directions, or the format has no
// reduced decoding.
TPixelSize ReducedDecodeSize(const TImageHeader& header, bool upright, TPixelSize target);

class TImageSource {
public:
    TImageSource();
    ~TImageSource();
    TImageSource(const TImageSource&) = delete;
    TImageSource& operator=(const TImageSource&) = delete;

    // Opens the file, finds its format (by content; metafiles by name) and reads its header. False
    // with the reason in Status() when the file cannot be opened or no reader knows it; a header
    // that does not read is left to the load to report.
    bool Open(const std::string& path);
    const std::string& Path() const { return FilePath; }
    int32_t FileType() const { return Type; }
    const TImageHeader& Header() const { return Head; }
    const TIEStatus& Status() const { return OpenStatus; }
    // What the header read filled in, and why it failed when it did.
    const TIOParamsVals& HeaderParams() const;
    const TIEStatus& HeaderStatus() const;
    // Adds the EXIF, XMP and IPTC that Exiv2 finds in the file to HeaderParams (Carried), for
    // formats whose metadata is carried; the pixels stay unread. A file Exiv2 cannot read adds none.
    void ReadMetadata();
    // The pixels the header declares, on the logical screen for a GIF; 0 when it did not read.
    int64_t DeclaredPixels() const;

    // Reads the pixels into io's buffer from the open file.
    void Load(TImageIO& io);

private:
    std::string FilePath;
    int32_t Type = 0;
    TImageHeader Head;
    TIEStatus OpenStatus;
    std::unique_ptr<TIEFileStream> Stream;
    std::unique_ptr<TImageIO> Probe; // the header read
};

// How a picture is loaded for showing or converting.
struct TShowOptions {
    bool Upright = true; // turn by the EXIF (or TIFF) orientation
    // Given the shown size of the whole image, the size it will end at; nothing when it is not
    // shrunk. A shrink by 2 or more decodes at a reduced scale where the format can.
    std::function<std::optional<TPixelSize>(TPixelSize shown)> TargetFor;
};

struct TShownImage {
    TPixelSize Size; // of the whole picture as shown, whatever a reduced decode delivered
    bool Reduced = false; // the buffer holds a reduced decode (target gives its final size)
    std::optional<TPixelSize> Target;
};

// Loads the source into io's buffer as it is shown; false with io.Status saying why (the buffer
// then holds whatever was read, which must not be written anywhere).
bool LoadAsShown(TImageSource& source, TImageIO& io, const TShowOptions& options, TShownImage& shown);

} // namespace pixmill
