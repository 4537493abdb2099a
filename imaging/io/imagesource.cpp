/*
 * Opens an image file once, fixes its format and reads its header through a private probe
 * TImageIO, then gives the same open stream to a caller's TImageIO for the pixels. LoadAsShown
 * chains the steps: the header's shown size goes to TargetFor, ReducedDecodeSize turns the answer
 * into a minimum decode size, and the loaded buffer is composed on a GIF's screen and turned
 * upright.
 */
#include "imagesource.h"

#include "imageio.h"
#include "imaging/codecs/giffilter.h"
#include "imaging/codecs/ieupright.h"
#include "imaging/codecs/metadata.h"
#include "imaging/io/formattable.h"
#include "imaging/core/iestream.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace pixmill {

namespace {

bool QuarterTurn(int orientation)
{
    // EXIF orientations 5 to 8 transpose the image, so width and height trade places.
    return orientation >= 5 && orientation <= 8;
}

} // namespace

TPixelSize UprightSize(const TImageHeader& header)
{
    TPixelSize s = header.Stored;
    if (QuarterTurn(header.Orientation))
        std::swap(s.Width, s.Height);
    return s;
}

TPixelSize ReducedDecodeSize(const TImageHeader& header, bool upright, TPixelSize target)
{
    const int32_t t = header.FileType;
    if (!header.Read || (t != ioJPEG && t != ioJP2 && t != ioJ2K) || target.Width <= 0 || target.Height <= 0)
        return {};
    TPixelSize stored = target; // the target in the file's own orientation
    // With orientation 6, a shown target of 750x1000 becomes 1000x750, the sides the file stores.
    if (upright && QuarterTurn(header.Orientation))
        std::swap(stored.Width, stored.Height);
    // Scales are tried from 4/8 down, so the largest exact one wins: for a 4000x3000 JPEG and a
    // 1000x750 target, m = 4 and 3 fail, and m = 2 gives 8000 = 8*1000 and 6000 = 8*750.
    if (t == ioJPEG) {
        // A DCT scale of 2/8 to 4/8 that lands exactly on the target is the whole resize: its
        // inverse transform filters as well as Lanczos3 does, and nothing is left to resample.
        for (int64_t m = 4; m >= 2; --m)
            if (header.Stored.Width * m == 8 * stored.Width && header.Stored.Height * m == 8 * stored.Height)
                return stored;
    }
    // Otherwise the reader is asked for twice the target: a 1500x1000 target from 4000x3000 asks
    // 3000x2000, while 2500x2000 would need 5000x4000, more than is stored, and gives zero.
    const TPixelSize want { 2 * stored.Width, 2 * stored.Height };
    if (header.Stored.Width < want.Width || header.Stored.Height < want.Height)
        return {};
    return want;
}

TImageSource::TImageSource() = default;
TImageSource::~TImageSource() = default;

bool TImageSource::Open(const std::string& path)
{
    FilePath = path;
    Type = ioUnknown;
    Probe = std::make_unique<TImageIO>();
    Head = {};
    OpenStatus.Clear();
    Stream = std::make_unique<TIEFileStream>();
    if (!Stream->Open(path, TIEFileStream::Mode::Read)) {
        OpenStatus.Set(TIEFailure::CannotOpen, "cannot open the file: " + OpenErrorText(errno));
        Stream.reset();
        return false;
    }
    // Formats without a content test (metafiles) go by their names; everything else by its
    // content, as files are often misnamed.
    if (const TIEFileFormatInfo* byName = IEFormatKnownByName(path)) {
        Type = byName->FileType;
    } else {
        Type = TImageIO::DetectStreamType(*Stream);
        const TIEFileFormatInfo* row = IEFileFormatGetInfo(Type);
        // A detected type with no registered reader counts as unknown, so content detection alone
        // does not accept a format that cannot be read.
        if (!row || !row->ReadFunction)
            Type = ioUnknown;
    }
    if (Type == ioUnknown) {
        OpenStatus.Set(TIEFailure::UnknownFormat, "not a known image format");
        Stream.reset();
        return false;
    }
    const int64_t start = Stream->Position();
    if (Probe->ParamsOfType(Type, *Stream)) {
        const TIOParamsVals& p = Probe->Params;
        Head.Read = true;
        Head.FileType = p.FileType;
        Head.Stored = { p.Width, p.Height };
        Head.Orientation = p.Orientation();
        Head.Screen = { p.GifScreenWidth, p.GifScreenHeight };
    }
    Stream->Seek(start);
    return true;
}

const TIOParamsVals& TImageSource::HeaderParams() const
{
    return Probe->Params;
}

void TImageSource::ReadMetadata()
{
    const TIEFileFormatInfo* row = IEFileFormatGetInfo(Type);
    if (!Stream || !row || !row->CarriesMetadata)
        return;
    std::string error;
    ReadCarriedMetadata(Type, *Stream, 0, Probe->Params, error);
}

const TIEStatus& TImageSource::HeaderStatus() const
{
    return Probe->Status;
}

int64_t TImageSource::DeclaredPixels() const
{
    if (!Head.Read)
        return 0;
    // A GIF frame is shown on its logical screen, which may be far larger than the frame.
    const int64_t width = std::max(Head.Stored.Width, Head.Screen.Width);
    // Example: a 100x50 frame on a 640x480 screen declares 640*480 = 307200 pixels, multiplied in
    // 64 bits.
    const int64_t height = std::max(Head.Stored.Height, Head.Screen.Height);
    return width * height;
}

void TImageSource::Load(TImageIO& io)
{
    if (!Stream) {
        // Without a stream, the failure reaches the caller the way a failed read would: AbortFlag
        // set and the open reason in Status.
        io.AbortFlag = true;
        io.Status = OpenStatus;
        return;
    }
    Stream->Seek(0);
    io.LoadFromOpenFile(Type, *Stream, FilePath);
}

bool LoadAsShown(TImageSource& source, TImageIO& io, const TShowOptions& options, TShownImage& shown)
{
    shown = {};
    const TImageHeader& header = source.Header();
    TPixelSize decode;
    if (header.Read) {
        shown.Size = options.Upright ? UprightSize(header) : header.Stored;
        if (options.TargetFor) {
            shown.Target = options.TargetFor(shown.Size);
            if (shown.Target)
                decode = ReducedDecodeSize(header, options.Upright, *shown.Target);
        }
    }
    // Zero sizes (no header, no TargetFor or no target) leave the reader at full size; the 64-bit
    // sizes are narrowed to the parameters' 32 bits.
    io.Params.DecodeMinWidth = int32_t(decode.Width);
    io.Params.DecodeMinHeight = int32_t(decode.Height);
    source.Load(io);
    TIEBitmap& bitmap = *io.IEBitmap();
    // An empty buffer without a reason from the reader is reported as corrupt, so the false return
    // comes with one.
    if (io.AbortFlag || bitmap.Width() <= 0 || bitmap.Height() <= 0) {
        if (io.Status.Ok())
            io.Status.Set(TIEFailure::Corrupt, "the file holds no image");
        return false;
    }
    // A reader that ignored the requested size and delivered the stored dimensions counts as not
    // reduced.
    shown.Reduced
        = decode.Width > 0 && (bitmap.Width() != header.Stored.Width || bitmap.Height() != header.Stored.Height);
    // A GIF shows its first frame on the logical screen, at the frame's position.
    if (io.Params.FileType == ioGIF)
        GIFComposeOnScreen(bitmap, io.Params);
    if (options.Upright && !IEUprightByOrientation(bitmap, io.Params)) {
        io.Status.Set(TIEFailure::OutOfMemory, "cannot turn the image upright");
        return false;
    }
    // Unless reduced, the size is retaken from the final buffer, which after GIF composition and
    // turning may differ from the header's.
    if (!shown.Reduced)
        shown.Size = { bitmap.Width(), bitmap.Height() };
    return true;
}

} // namespace pixmill
