// Metafile rendering: natural and output sizes, the background pass, the key-colour pass that
// builds the alpha plane, and the format-table read functions.
#include "imaging/core/detect.h"
#include "imaging/core/formatids.h"
#include "imaging/core/formatinfo.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/ioparams.h"
#include "metafile.h"
#include "metafiledoc.h"
#include "metafilegui.h"
#include "metafileplayer.h"

#include <QImage>
#include <QTransform>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pixmill {

using namespace metafile;

namespace {

// A metafile larger than this is not read into memory.
constexpr int64_t MaxMetafileBytes = int64_t(1) << 30;

// Zero or below means the caller set no limit, and IEMetafileSideLimit then falls back to
// IEMetafileDefaultSide. It is atomic because the setter and each render read it independently.
std::atomic<int64_t> PixelLimit { 0 };

// Bytes blue 1, green 2, red 3: a colour drawings rarely use, so where it survives the second
// pass nothing was drawn.
const QRgb KeyColor = qRgb(3, 2, 1);

// a * b / c rounded half away from zero.
int64_t MulDiv(int64_t a, int64_t b, int64_t c)
{
    // Computed in long double so that a * b cannot overflow int64. For example, MulDiv(-3, 1, 2)
    // gives -1.5, then -2.0, then -2. c must not be 0: the callers pass 2540 or a WMF Inch already
    // checked to be nonzero.
    const long double v = static_cast<long double>(a) * b / c;
    return static_cast<int64_t>(v < 0 ? v - 0.5L : v + 0.5L);
}

// Used when the EMF header gives no usable device size. The numbers match the defaults of
// TMetaPlayer's reference device.
struct TReferenceDevice {
    double PixelsW = 1024, PixelsH = 768, MillimetresW = 320, MillimetresH = 240;
};

TReferenceDevice ReferenceOf(const TMetaDoc& doc)
{
    TReferenceDevice r;
    const TEmfHeader& h = doc.Emf;
    // All four values must be positive or the defaults stand in full; one bad value is never mixed
    // with good ones.
    if (h.DeviceW > 0 && h.DeviceH > 0 && h.MillimetresW > 0 && h.MillimetresH > 0)
        r = { double(h.DeviceW), double(h.DeviceH), h.MillimetresW, h.MillimetresH };
    return r;
}

// Where the picture lies and how large it is at the default resolution.
struct TLayout {
    // Pixel size of the picture at DefaultDpiX by DefaultDpiY. It is the base for
    // IEMetafileOutputSize when the caller requests no exact size.
    int64_t NaturalW = 0, NaturalH = 0;
    enum class TKind { Frame, Window, Measured } Kind = TKind::Frame;
    QRectF Frame; // EMF: the frame in reference-device pixels
    QRectF Window; // WMF: the logical rectangle that fills the output
    QPointF Origin; // Measured: the top-left corner of the output, in pixels of the drawing
};

// Chooses one of three layouts. EMF uses its frame. A placeable WMF uses its bounding box. Any
// other WMF uses its own window if the records set one, else the bounds a measuring play collects.
// It fails only on a zero Inch or a failed measuring play.
bool ComputeLayout(const TMetaDoc& doc, TLayout& l, TIEStatus& status)
{
    if (doc.Enhanced) {
        const int32_t* f = doc.Emf.Frame;
        // The frame is in hundredths of a millimetre, 2540 to the inch, and may list its corners
        // in either order. The subtraction is done in int64 so extreme int32 corners cannot
        // overflow.
        const int64_t fw = std::llabs(int64_t(f[2]) - f[0]), fh = std::llabs(int64_t(f[3]) - f[1]);
        l.NaturalW = MulDiv(fw, TImageIOBase::DefaultDpiX, 2540);
        l.NaturalH = MulDiv(fh, TImageIOBase::DefaultDpiY, 2540);
        const TReferenceDevice ref = ReferenceOf(doc);
        // Hundredths of a millimetre to reference pixels. With the 1024-pixel, 320 mm default, kx
        // is 0.032, so a frame 3200 units wide covers 102.4 reference pixels.
        const double kx = ref.PixelsW / (ref.MillimetresW * 100), ky = ref.PixelsH / (ref.MillimetresH * 100);
        l.Kind = TLayout::TKind::Frame;
        // The smaller corner is the origin, so a frame with swapped corners still gives a positive
        // size.
        l.Frame = QRectF(std::min(f[0], f[2]) * kx, std::min(f[1], f[3]) * ky, double(fw) * kx, double(fh) * ky);
        return true;
    }
    const TWmfHeader& w = doc.Wmf;
    if (w.Placeable) {
        // Inch is the divisor of MulDiv below, so 0 would divide by zero.
        if (w.Inch == 0) {
            status.Set(TIEFailure::Corrupt, "WMF: the placeable header gives 0 units per inch");
            return false;
        }
        // The box is in logical units, Inch of them per inch. A box 1440 wide at Inch 1440 comes
        // out as DefaultDpiX pixels.
        l.NaturalW = MulDiv(std::abs(int(w.Right) - w.Left), TImageIOBase::DefaultDpiX, w.Inch);
        l.NaturalH = MulDiv(std::abs(int(w.Bottom) - w.Top), TImageIOBase::DefaultDpiY, w.Inch);
        l.Kind = TLayout::TKind::Window;
        // The extent keeps its sign. A box given right to left therefore passes a negative width
        // to SetWindowExt.
        l.Window = QRectF(w.Left, w.Top, double(w.Right) - w.Left, double(w.Bottom) - w.Top);
        return true;
    }
    // No placeable header: the file's own window gives the size, one unit to the pixel; without
    // one, the extent of what it draws from the origin.
    int ox, oy, ex, ey;
    // Natural size is one logical unit per pixel, using the magnitude of the extent.
    if (WmfWindowFromRecords(doc, ox, oy, ex, ey)) {
        l.NaturalW = std::abs(ex);
        l.NaturalH = std::abs(ey);
        l.Kind = TLayout::TKind::Window;
        l.Window = QRectF(ox, oy, ex, ey);
        return true;
    }
    // A player with no target draws nothing but plays every record to collect the bounds. A
    // corrupt record therefore fails the layout.
    TMetaPlayer measure(nullptr);
    if (!WmfPlay(doc, measure, nullptr, status))
        return false;
    // From the origin, or from farther up and left when the drawing reaches there: a mapping mode
    // whose y axis points up draws above the origin.
    // A pixel belongs to the picture when its centre lies inside the bounds.
    const QRectF b = measure.MeasuredBounds();
    // With nothing drawn, the natural size stays 0 by 0.
    if (!b.isNull()) {
        // Example: bounds from x = -3.2 to 10.4 give Origin.x -3 and NaturalW ceil(10.4 - 0.5 + 3)
        // = 13. Bounds starting at 0.7 keep the origin at 0.
        l.Origin = QPointF(std::floor(std::min(0.0, b.left()) + 0.5), std::floor(std::min(0.0, b.top()) + 0.5));
        l.NaturalW = int64_t(std::ceil(std::max(0.0, b.right() - 0.5 - l.Origin.x())));
        l.NaturalH = int64_t(std::ceil(std::max(0.0, b.bottom() - 0.5 - l.Origin.y())));
    }
    l.Kind = TLayout::TKind::Measured;
    return true;
}

// One drawing of the whole metafile onto the canvas; false when a record turned out corrupt.
bool Play(const TMetaDoc& doc, const TLayout& l, QImage& canvas, const bool* abortFlag, TIEStatus& status)
{
    // Taken as double so the scale factors below are not integer quotients.
    const double w = canvas.width(), h = canvas.height();
    TMetaPlayer player(&canvas);
    if (doc.Enhanced) {
        const TReferenceDevice ref = ReferenceOf(doc);
        player.SetReferenceDevice(int(ref.PixelsW), int(ref.PixelsH), ref.MillimetresW, ref.MillimetresH);
        // The translation applies first and the scale second. The frame's top-left corner lands on
        // pixel 0 and the frame is stretched to the canvas. A zero-size frame axis keeps scale 1.
        QTransform t = QTransform::fromTranslate(-l.Frame.x(), -l.Frame.y());
        t *= QTransform::fromScale(
            l.Frame.width() > 0 ? w / l.Frame.width() : 1, l.Frame.height() > 0 ? h / l.Frame.height() : 1);
        player.SetPlayback(t);
        return EmfPlay(doc, player, abortFlag, status);
    }
    if (l.Kind == TLayout::TKind::Window) {
        // The whole canvas is the fixed viewport, and the layout's window starts as the logical
        // rectangle mapped onto it.
        player.FixViewport(QPointF(0, 0), QPointF(w, h));
        player.SetWindowOrg(l.Window.x(), l.Window.y());
        player.SetWindowExt(l.Window.width(), l.Window.height());
    } else {
        // Moves the measured origin to pixel 0 and stretches the natural size to the canvas.
        // Example: Origin.x -3, NaturalW 13 and a canvas 26 wide map logical x -3 to 0 with scale
        // 2.
        player.SetPlayback(QTransform::fromTranslate(-l.Origin.x(), -l.Origin.y())
            * QTransform::fromScale(w / double(l.NaturalW), h / double(l.NaturalH)));
    }
    return WmfPlay(doc, player, abortFlag, status);
}

QRgb ColorOf(TColor c)
{
    // The colour reference keeps red in its low byte, so 0x0000FF becomes pure red.
    return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

std::string SizeText(int64_t width, int64_t height)
{
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

} // namespace

void IESetMetafilePixelLimit(int64_t pixels)
{
    PixelLimit = pixels;
}

int32_t IEMetafileSideLimit()
{
    const int64_t limit = PixelLimit;
    // Example: a limit of 100,000,000 pixels gives sqrt 10000, halved to 5000. The result is then
    // clamped between IEMetafileDefaultSide and INT32_MAX.
    const int64_t side = limit > 0 ? int64_t(std::sqrt(double(limit))) / 2 : 0;
    return int32_t(std::clamp<int64_t>(side, IEMetafileDefaultSide, INT32_MAX));
}

// A negative request side means "not given". Both sides given are used exactly, whatever the
// aspect. With one side given, the other follows the natural aspect with truncating division:
// natural 300 x 200 at requested height 100 gives width 150.
bool IEMetafileOutputSize(int64_t naturalWidth, int64_t naturalHeight, int32_t requestWidth, int32_t requestHeight,
    int32_t& width, int32_t& height)
{
    int64_t w = naturalWidth, h = naturalHeight;
    if (requestWidth >= 0 && requestHeight >= 0) {
        w = requestWidth;
        h = requestHeight;
    } else if (requestHeight >= 0) {
        h = requestHeight;
        w = naturalHeight > 0 ? int64_t(requestHeight) * naturalWidth / naturalHeight : 0;
    } else if (requestWidth >= 0) {
        w = requestWidth;
        h = naturalWidth > 0 ? int64_t(requestWidth) * naturalHeight / naturalWidth : 0;
    }
    // Outputs are zeroed first, so a false return always leaves 0 by 0.
    width = height = 0;
    if (w <= 0 || h <= 0)
        return false;
    if (w > IEMetafileMaxSide || h > IEMetafileMaxSide) {
        // A very thin picture keeps at least one pixel on its short side.
        if (w >= h) {
            // Example: w = 4 * IEMetafileMaxSide and h = 2 give h = max(1, 0) = 1.
            h = std::max<int64_t>(1, h * IEMetafileMaxSide / w);
            w = IEMetafileMaxSide;
        } else {
            w = std::max<int64_t>(1, w * IEMetafileMaxSide / h);
            h = IEMetafileMaxSide;
        }
    }
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

void IEMetafileRender(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
    bool paramsOnly, int32_t requestWidth, int32_t requestHeight, bool withAlpha, TColor background)
{
    // The metafile runs from the current stream position to the end.
    const int64_t length = stream.Size() - stream.Position();
    if (length <= 0) {
        progress.Fail(TIEFailure::Truncated, "the file is empty");
        return;
    }
    if (length > MaxMetafileBytes) {
        progress.Fail(TIEFailure::TooLarge, "metafile of " + std::to_string(length) + " bytes is larger than 1 GiB");
        return;
    }
    std::vector<uint8_t> data(static_cast<size_t>(length));
    if (!stream.ReadExact(data.data(), length)) {
        progress.Fail(TIEFailure::Truncated, "the file ends before its " + std::to_string(length) + " bytes");
        return;
    }
    TMetaDoc doc;
    TIEStatus status;
    // The content alone picks the parser and the reported FileType, whichever read function was
    // called.
    const bool enhanced = IsEnhancedMetafile(data.data(), data.size());
    const bool parsed = enhanced ? EmfParse(data.data(), data.size(), doc, status)
                                 : WmfParse(data.data(), data.size(), doc, status);
    TLayout layout;
    if (!parsed || !ComputeLayout(doc, layout, status)) {
        progress.Fail(status.Failure, status.Reason);
        return;
    }
    int32_t w = 0, h = 0;
    if (!IEMetafileOutputSize(layout.NaturalW, layout.NaturalH, requestWidth, requestHeight, w, h)) {
        progress.Fail(TIEFailure::Corrupt, "metafile picture of " + SizeText(layout.NaturalW, layout.NaturalH)
                + (requestWidth >= 0 || requestHeight >= 0 ? " asked for at " + SizeText(requestWidth, requestHeight) : "")
                + " has no pixels");
        return;
    }

    // These are filled before the paramsOnly return. A params-only read therefore reports size and
    // type even for files the checks below would refuse to draw.
    params.FileType = enhanced ? ioEMF : ioWMF;
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 3;
    params.Width = w;
    params.Height = h;
    params.SetDpiX(TImageIOBase::DefaultDpiX);
    params.SetDpiY(TImageIOBase::DefaultDpiY);
    params.FreeColorMap();
    if (paramsOnly)
        return;
    if (EmfDrawsOnlyInEmfPlus(doc)) {
        progress.Fail(TIEFailure::Unsupported, "EMF: the file holds only EMF+ drawing, which is not played");
        return;
    }
    // A second, caller-adjustable limit on the longest side. It is tested only when pixels are
    // actually produced.
    if (std::max(w, h) > IEMetafileSideLimit()) {
        progress.Fail(TIEFailure::TooLarge, "metafile too large to render (" + SizeText(w, h) + ")");
        return;
    }

    IEEnsureGuiApplication();
    QImage canvas(w, h, QImage::Format_RGB32);
    // Both the drawing surface and the 24-bit result must exist before any play.
    if (canvas.isNull() || !bitmap.Allocate(w, h, TIEPixelFormat::Rgb24)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(w, h));
        return;
    }
    // A play that stops because the caller asked leaves status as it was: that is no failure.
    const auto stopped = [&] {
        if (progress.Aborted() && status.Ok())
            progress.Abort();
        else
            progress.Fail(status.Failure, status.Reason);
    };
    // The first pass draws over the caller's background colour and becomes the colour result.
    canvas.fill(ColorOf(background));
    // The canvas is copied even when this play fails, so the bitmap holds whatever was drawn
    // before the failure.
    const bool played = Play(doc, layout, canvas, progress.Aborting, status);

    progress.SetRows(h);
    // RGB32 is unpacked into 24-bit rows with blue first.
    for (int32_t y = 0; y < h; ++y) {
        const QRgb* s = reinterpret_cast<const QRgb*>(canvas.constScanLine(y));
        uint8_t* d = bitmap.RowPointer(y);
        for (int32_t x = 0; x < w; ++x, d += 3) {
            d[0] = uint8_t(qBlue(s[x]));
            d[1] = uint8_t(qGreen(s[x]));
            d[2] = uint8_t(qRed(s[x]));
        }
        progress.Report(y);
    }
    // A bitmap reused from an earlier read loses any old alpha, whether or not a second pass
    // follows.
    bitmap.DropAlphaPlane();
    if (!played) {
        stopped();
        return;
    }
    if (!withAlpha)
        return;

    // Each Play builds a fresh player, so the second pass starts from the same initial state as
    // the first.
    canvas.fill(KeyColor);
    if (!Play(doc, layout, canvas, progress.Aborting, status)) {
        stopped();
        return;
    }
    TIEBitmap& alpha = bitmap.AlphaPlane();
    bool allMax = true;
    for (int32_t y = 0; y < h; ++y) {
        const QRgb* s = reinterpret_cast<const QRgb*>(canvas.constScanLine(y));
        uint8_t* a = alpha.RowPointer(y);
        // Filling the whole row length marks padding past the width opaque too.
        std::memset(a, 255, size_t(alpha.RowLength()));
        for (int32_t x = 0; x < w; ++x) {
            // Only the low 24 bits are compared, because RGB32 keeps 0xFF in the top byte. A pixel
            // still holding the key colour was untouched by both drawings and becomes transparent.
            if ((s[x] & 0xFFFFFF) == (KeyColor & 0xFFFFFF)) {
                a[x] = 0;
                allMax = false;
            }
        }
    }
    // AllMax is true when no key pixel survived, that is, when the picture covers the whole
    // canvas.
    alpha.AllMax = allMax;
}

void WMFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    // Renders at natural size with alpha, on the owner's background or on 0 when there is no
    // owner.
    const TColor background = params.Owner ? params.Owner->Background : 0;
    IEMetafileRender(stream, bitmap, params, progress, paramsOnly, -1, -1, true, background);
}

void EMFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    // Both kinds share one path, since IEMetafileRender detects the kind from the content.
    WMFReadFunction(stream, bitmap, params, progress, paramsOnly);
}

TIEFileFormatInfo WmfFormat()
{
    TIEFileFormatInfo f;
    f.FileType = ioWMF;
    f.FullName = "Windows Metafile";
    f.Extensions = "WMF";
    f.ReadFunction = WMFReadFunction;
    f.DrawsText = true;
    return f;
}

TIEFileFormatInfo EmfFormat()
{
    TIEFileFormatInfo f;
    f.FileType = ioEMF;
    f.FullName = "Enhanced Windows Metafile";
    f.Extensions = "EMF";
    f.ReadFunction = EMFReadFunction;
    f.DrawsText = true;
    return f;
}

} // namespace pixmill
