// Bitmap records of the metafile player: DIB decoding through the BMP reader and block transfers
// with their raster operations.
#include "imaging/codecs/bmp.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"
#include "metafilebytes.h"
#include "metafiledib.h"
#include "metafileplayer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pixmill::metafile {

namespace {

// Compression value BI_BITFIELDS: the pixel layout is given by three colour masks instead of a
// colour table.
constexpr uint32_t BiBitFields = 3;

// Bytes of the colour table and masks that the BMP reader expects after a header.
struct TDibLayout {
    // Size the header declares for itself; 12 marks the old core header, whose width, height and
    // bit count are 16-bit fields.
    uint32_t HeaderSize = 0;
    // Signed row count; a positive value means the rows are stored bottom to top.
    int32_t Height = 0;
    uint32_t BitCount = 0;
    // 12 only when the three masks follow a 40-byte (or shorter, non-core) header; 0 when there
    // are no masks or the header holds them itself.
    size_t MaskBytes = 0;
    // Entries in the colour table that follows the header and masks.
    size_t Colors = 0;
    // Bytes per colour entry: 4 (blue, green, red, reserved), or 3 for the core header.
    size_t EntrySize = 4;
};

// Reads the header fields that decide how many bytes of masks and colour table follow it, so that
// the caller can rebuild a complete DIB for the BMP reader. Header sizes other than 12 and 16 or
// more are refused, as is a header that claims more bytes than infoSize holds.
bool ReadLayout(const uint8_t* info, size_t infoSize, TDibLayout& l)
{
    TByteReader r(info, infoSize);
    l.HeaderSize = r.U32();
    // The header must lie inside the info block; every later read stays within HeaderSize, so the
    // byte reader fails only on a truncated block.
    if (!r.Ok() || l.HeaderSize > infoSize)
        return false;
    uint32_t compression = 0, colorsUsed = 0;
    if (l.HeaderSize == 12) {
        r.Skip(2);
        l.Height = r.I16();
        r.Skip(2);
        l.BitCount = r.U16();
        l.EntrySize = 3;
    } else if (l.HeaderSize >= 16) {
        // Skips the width; the width is left for the BMP reader.
        r.Skip(4);
        l.Height = r.I32();
        r.Skip(2);
        l.BitCount = r.U16();
        if (l.HeaderSize >= 20)
            compression = r.U32();
        if (l.HeaderSize >= 36) {
            // The used-colours count sits at byte 32; a header of 36 bytes or more holds it whole.
            r.Seek(32);
            colorsUsed = r.U32();
        }
    } else {
        return false;
    }
    if (!r.Ok())
        return false;
    // Counts above 256 cannot describe a colour table for 8 bits or fewer, so they count as not
    // given.
    if (colorsUsed >= 257)
        colorsUsed = 0;
    // Example: colorsUsed 0 with BitCount 4 gives 16 entries; BitCount 24 gives no table;
    // colorsUsed 20 with BitCount 8 gives 20.
    l.Colors = colorsUsed ? colorsUsed : (l.BitCount <= 8 ? size_t(1) << l.BitCount : 0);
    // The core header has no used-colours field, so its table is always the full 2^BitCount
    // entries.
    if (l.HeaderSize == 12)
        l.Colors = l.BitCount <= 8 ? size_t(1) << l.BitCount : 0;
    // A 40-byte header keeps its bit-field masks after it; later headers hold them inside.
    if (compression == BiBitFields && l.HeaderSize < 52 && l.HeaderSize != 12)
        l.MaskBytes = 12;
    return true;
}

// Converts the BMP reader's bitmap into a top-down RGB32 image; only the Bw1 and Rgb24 formats are
// handled, and anything else, or an empty or unallocatable image, returns false.
bool ToImage(TIEBitmap& bmp, const std::vector<TIERGB>& colorMap, QImage& out)
{
    const int w = bmp.Width(), h = bmp.Height();
    if (w <= 0 || h <= 0)
        return false;
    out = QImage(w, h, QImage::Format_RGB32);
    if (out.isNull())
        return false;
    if (bmp.PixelFormat() == TIEPixelFormat::Bw1) {
        // The reader keeps set bits white only for a white-then-black table (it inverts those);
        // any other two-colour table maps bit values to its entries.
        QRgb colors[2] = { qRgb(0, 0, 0), qRgb(255, 255, 255) };
        const bool whiteBlack
            = colorMap.size() == 2 && colorMap[0] == TIERGB { 255, 255, 255 } && colorMap[1] == TIERGB { 0, 0, 0 };
        if (!whiteBlack)
            for (size_t i = 0; i < 2 && i < colorMap.size(); ++i)
                colors[i] = qRgb(colorMap[i].r, colorMap[i].g, colorMap[i].b);
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = bmp.RowPointer(y);
            QRgb* d = reinterpret_cast<QRgb*>(out.scanLine(y));
            // Pixel x is bit 7 - x % 8 of byte x / 8, most significant bit first.
            for (int x = 0; x < w; ++x)
                d[x] = colors[(s[x >> 3] >> (7 - (x & 7))) & 1];
        }
        return true;
    }
    if (bmp.PixelFormat() != TIEPixelFormat::Rgb24)
        return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = bmp.RowPointer(y);
        QRgb* d = reinterpret_cast<QRgb*>(out.scanLine(y));
        // Rgb24 rows hold blue, green, red in that order.
        for (int x = 0; x < w; ++x, s += 3)
            d[x] = qRgb(s[2], s[1], s[0]);
    }
    return true;
}

// Raster operation index (the middle byte of a ternary operation code).
uint32_t RopIndex(uint32_t rop)
{
    // Example: SRCCOPY 0x00CC0020 gives 0xCC, the truth table of the operation over pattern,
    // source and destination bits.
    return (rop >> 16) & 0xFF;
}
bool RopUsesSource(uint32_t rop)
{
    // Compares each truth-table bit with source 0 against the bit with source 1 (two places
    // higher); any difference means the result depends on the source. PATCOPY 0xF0: (0x3C ^ 0xF0)
    // & 0x33 = 0, no source; SRCCOPY 0xCC: (0x33 ^ 0xCC) & 0x33 = 0x33, source used.
    return ((RopIndex(rop) >> 2) ^ RopIndex(rop)) & 0x33;
}

} // namespace

// Rebuilds header, masks, colour table and bits as one contiguous DIB in memory and hands it to
// the BMP reader, then converts the result. info must hold header, masks and the table as the
// record stores it; bits may be empty.
bool DecodeDib(const uint8_t* info, size_t infoSize, const uint8_t* bits, size_t bitsSize, uint32_t usage,
    const TMetaPlayer& player, QImage& out, bool& bottomUp)
{
    TDibLayout l;
    if (!info || !ReadLayout(info, infoSize, l))
        return false;
    // Palette indexes only make sense for images that have a colour table; deeper images ignore
    // the usage flag.
    const bool palColors = usage == DIB_PAL_COLORS && l.BitCount <= 8;
    // Example: an 8-bit DIB with DIB_PAL_COLORS and 256 colours stores 512 bytes of 16-bit
    // indexes, which become 1024 bytes of colour entries below.
    const size_t tableIn = l.Colors * (palColors ? 2 : l.EntrySize);
    const size_t head = size_t(l.HeaderSize) + l.MaskBytes;
    // Refuses an info block too short for the table it declares.
    if (head + tableIn > infoSize)
        return false;

    std::vector<uint8_t> dib;
    // Reserves for the table as it is written out, which may be larger than tableIn when indexes
    // are replaced by entries.
    dib.reserve(head + l.Colors * l.EntrySize + bitsSize);
    // Header and masks go over unchanged.
    dib.insert(dib.end(), info, info + head);
    if (palColors) {
        // Palette indexes stand in for the colour table: resolve them now.
        for (size_t i = 0; i < l.Colors; ++i) {
            const QRgb c = player.PaletteColor(Le16(info + head + 2 * i));
            // Entries are blue, green, red, reserved; a 3-byte core entry takes the first three.
            const uint8_t e[4] = { uint8_t(qBlue(c)), uint8_t(qGreen(c)), uint8_t(qRed(c)), 0 };
            dib.insert(dib.end(), e, e + l.EntrySize);
        }
    } else {
        dib.insert(dib.end(), info + head, info + head + tableIn);
    }
    if (bits && bitsSize)
        dib.insert(dib.end(), bits, bits + bitsSize);

    // The stream reads from dib's buffer, so dib must outlive the read below.
    TIEMemoryStream stream(dib.data(), int64_t(dib.size()));
    TIEBitmap bmp;
    TIOParamsVals params;
    bool aborted = false;
    TProgressRec progress;
    // The abort flag is the only failure signal checked here; a raised flag means the reader
    // refused the data.
    progress.Aborting = &aborted;
    BMPReadStream(stream, bmp, 0, params, progress, false, true);
    if (aborted)
        return false;
    // Core headers are always counted bottom-up here; other headers by the sign of the height.
    bottomUp = l.Height > 0 || l.HeaderSize == 12;
    return ToImage(bmp, params.ColorMap, out);
}

// Splits a packed DIB at the end of its colour table, sized with the same layout rules, and
// decodes it as header plus bits.
bool DecodePackedDib(
    const uint8_t* dib, size_t size, uint32_t usage, const TMetaPlayer& player, QImage& out, bool& bottomUp)
{
    TDibLayout l;
    if (!dib || !ReadLayout(dib, size, l))
        return false;
    const bool palColors = usage == DIB_PAL_COLORS && l.BitCount <= 8;
    // Example: a 40-byte header, 4-bit, no masks, RGB colours: 40 + 16 * 4 = 104 bytes before the
    // bits.
    const size_t infoSize = size_t(l.HeaderSize) + l.MaskBytes + l.Colors * (palColors ? 2 : l.EntrySize);
    if (infoSize > size)
        return false;
    // Every byte after the info block is taken as pixel bits.
    return DecodeDib(dib, infoSize, dib + infoSize, size - infoSize, usage, player, out, bottomUp);
}

// Reads the Bitmap16 fields (type, width, height, bytes per row, planes, bits per pixel) and then
// the rows, top-down, set bits white and clear bits black.
bool DecodeBitmap16(const uint8_t* data, size_t size, QImage& out)
{
    TByteReader r(data, size);
    r.Skip(2); // type
    const int w = r.I16(), h = r.I16(), widthBytes = r.I16();
    const int planes = r.U8(), bitsPixel = r.U8();
    // Only one plane of one bit is drawn; each row must hold at least ceil(width / 8) bytes, e.g.
    // width 10 needs 2.
    if (!r.Ok() || w <= 0 || h <= 0 || planes != 1 || bitsPixel != 1 || widthBytes < (w + 7) / 8)
        return false;
    // Both factors are positive ints, so the product in size_t cannot overflow before the
    // comparison with the remaining bytes.
    if (size_t(widthBytes) * size_t(h) > r.Remaining())
        return false;
    const uint8_t* bits = data + r.Pos();
    out = QImage(w, h, QImage::Format_RGB32);
    if (out.isNull())
        return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = bits + size_t(y) * size_t(widthBytes);
        QRgb* d = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x)
            d[x] = ((s[x >> 3] >> (7 - (x & 7))) & 1) ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    }
    return true;
}

// Example: a bottom-up image 100 rows high with y 10 and h 20 gives top 100 - 10 - 20 = 70.
QRectF DibSourceRect(double x, double y, double w, double h, int imageHeight, bool bottomUp)
{
    if (!bottomUp)
        return QRectF(x, y, w, h);
    return QRectF(x, imageHeight - y - h, w, h);
}

// ---------------------------------------------------------------------------------------------
// Block transfers

void TMetaPlayer::ColorizeMonochrome(QImage& image) const
{
    // Black pixels take the text colour and every other pixel the background colour, as a
    // monochrome source does when blitted onto a colour target.
    const QRgb fg = ColorRef(State.TextColor), bg = ColorRef(State.BkColor);
    for (int y = 0; y < image.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            row[x] = (row[x] & 0xFFFFFF) ? bg : fg;
    }
}

// Fills a device polygon with the current brush combined with the destination by the raster
// operation; without a painter it only grows the drawing bounds for the measuring pass.
void TMetaPlayer::PatBlt(const QPolygonF& device, uint32_t rop)
{
    QPainterPath path;
    path.addPolygon(device);
    path.closeSubpath();
    if (!Painter) {
        AddBounds(path.boundingRect());
        return;
    }
    QPainter::CompositionMode mode = QPainter::CompositionMode_SourceOver;
    QBrush brush = MakeBrush(CurrentBrush());
    switch (RopIndex(rop)) {
    case 0x00: brush = QBrush(Qt::black); break; // BLACKNESS
    case 0xFF: brush = QBrush(Qt::white); break; // WHITENESS
    case 0xAA: return; // destination kept
    case 0x55:
        // Inverting the destination uses no brush colour; the black brush just provides coverage.
        mode = QPainter::RasterOp_NotDestination;
        brush = QBrush(Qt::black);
        break; // DSTINVERT
    // Patterns XOR the current brush into the destination.
    case 0x5A: mode = QPainter::RasterOp_SourceXorDestination; break; // PATINVERT
    case 0x0F: mode = QPainter::RasterOp_NotSource; break;
    case 0xA0: mode = QPainter::RasterOp_SourceAndDestination; break;
    case 0xFA: mode = QPainter::RasterOp_SourceOrDestination; break;
    default: break; // PATCOPY and the rest: the brush
    }
    // A null brush in a brush-using operation draws nothing.
    if (brush.style() == Qt::NoBrush)
        return;
    // BeginPaint sets the clip; its composition mode is replaced on the next line by the one
    // chosen here.
    if (!BeginPaint(R2_COPYPEN))
        return;
    Painter->setCompositionMode(mode);
    // Pattern brushes are aligned to the brush origin mapped into output pixels.
    Painter->setBrushOrigin(Playback.map(State.BrushOrg));
    Painter->fillPath(path, brush);
    EndPaint();
}

// Plays a block transfer: the source rectangle of b.Source stretched onto the logical destination
// rectangle, combined by the raster operation. Axis-aligned mappings are resampled by hand, pixel
// for pixel; rotated or sheared ones go through the painter's transform.
void TMetaPlayer::Blit(const TMetaBlit& b)
{
    const QRectF& d = b.Dest;
    QPolygonF devicePoly;
    devicePoly << Dev(d.topLeft()) << Dev(QPointF(d.x() + d.width(), d.y()))
               << Dev(QPointF(d.x() + d.width(), d.y() + d.height())) << Dev(QPointF(d.x(), d.y() + d.height()));
    // Operations that do not read the source, or a transfer without an image, become pattern
    // fills; on an axis-aligned mapping the area is snapped to whole pixels.
    if (!b.Source || b.Source->isNull() || !RopUsesSource(b.Rop)) {
        if (AxisAligned()) {
            const QPointF p1 = DevRound(d.topLeft()), p2 = DevRound(d.bottomRight());
            devicePoly = QPolygonF(QRectF(p1, p2).normalized());
        }
        PatBlt(devicePoly, b.Rop);
        return;
    }
    const QImage& src = *b.Source;
    // Negative source widths or heights mirror the image; the size and origin are taken from the
    // normalised rectangle and the sign is used for flipping below.
    const double srcW = std::fabs(b.Src.width()), srcH = std::fabs(b.Src.height());
    const double srcX0 = std::min(b.Src.x(), b.Src.x() + b.Src.width());
    const double srcY0 = std::min(b.Src.y(), b.Src.y() + b.Src.height());
    // A source under one pixel, or a non-finite one, draws nothing.
    if (srcW < 1 || srcH < 1 || !std::isfinite(srcW) || !std::isfinite(srcH))
        return;

    QPainter::CompositionMode mode = QPainter::CompositionMode_SourceOver;
    switch (RopIndex(b.Rop)) {
    case 0xEE: mode = QPainter::RasterOp_SourceOrDestination; break; // SRCPAINT
    case 0x88: mode = QPainter::RasterOp_SourceAndDestination; break; // SRCAND
    case 0x66: mode = QPainter::RasterOp_SourceXorDestination; break; // SRCINVERT
    case 0x44: mode = QPainter::RasterOp_SourceAndNotDestination; break; // SRCERASE
    case 0x33: mode = QPainter::RasterOp_NotSource; break; // NOTSRCCOPY
    case 0x11: mode = QPainter::RasterOp_NotSourceAndNotDestination; break; // NOTSRCERASE
    case 0xBB: mode = QPainter::RasterOp_NotSourceOrDestination; break; // MERGEPAINT
    case 0xDD: mode = QPainter::RasterOp_SourceOrNotDestination; break;
    case 0x22: mode = QPainter::RasterOp_NotSourceAndDestination; break;
    case 0x77: mode = QPainter::RasterOp_NotSourceOrNotDestination; break;
    case 0x99: mode = QPainter::RasterOp_NotSourceXorDestination; break;
    default: break; // SRCCOPY; operations we do not model copy the source
    }
    // MERGECOPY: the source masked with a solid brush colour.
    const bool maskWithBrush = RopIndex(b.Rop) == 0xC0 && CurrentBrush().Style == BS_SOLID;
    const QRgb brushColor = ColorRef(CurrentBrush().Color);

    // Applies the MERGECOPY mask in place: each source channel is ANDed with the brush colour,
    // alpha kept opaque.
    auto finish = [&](QImage& part) {
        if (maskWithBrush) {
            for (int y = 0; y < part.height(); ++y) {
                QRgb* row = reinterpret_cast<QRgb*>(part.scanLine(y));
                for (int x = 0; x < part.width(); ++x)
                    row[x] &= brushColor | 0xFF000000u;
            }
        }
    };

    if (AxisAligned()) {
        const QPointF p1 = DevRound(d.topLeft()), p2 = DevRound(QPointF(d.x() + d.width(), d.y() + d.height()));
        const double devW = p2.x() - p1.x(), devH = p2.y() - p1.y();
        // A destination that rounds to zero width or height covers no pixels.
        if (devW == 0 || devH == 0)
            return;
        const QRect full(
            int(std::min(p1.x(), p2.x())), int(std::min(p1.y(), p2.y())), int(std::fabs(devW)), int(std::fabs(devH)));
        // Measuring pass: only the covered pixels matter.
        if (!Painter) {
            AddBounds(full);
            return;
        }
        // Only pixels inside the target are resampled, which bounds the work whatever the
        // destination size.
        QRect visible = full & Target->rect();
        // The clip's bounding box narrows the work; the exact clip region is applied by BeginPaint
        // when drawing.
        if (State.HasClip)
            visible &= State.Clip.boundingRect();
        if (visible.isEmpty())
            return;
        // A flip in the destination and one in the source cancel out.
        const bool flipX = (devW < 0) != (b.Src.width() < 0);
        const bool flipY = (devH < 0) != (b.Src.height() < 0);
        // Nearest source pixel for every output column and row, as the colour-on-colour stretch picks.
        std::vector<int> cols(size_t(visible.width())), rows(size_t(visible.height()));
        for (int i = 0; i < visible.width(); ++i) {
            int k = visible.x() + i - full.x();
            if (flipX)
                k = full.width() - 1 - k;
            // Nearest source column for the centre of output column k. Example: 4 source pixels
            // over 8 outputs give columns 0, 0, 1, 1, 2, 2, 3, 3.
            const double u = srcX0 + std::floor((k + 0.5) * srcW / full.width());
            // Clamping keeps a source rectangle that reaches past the image on its edge pixels.
            cols[size_t(i)] = int(std::clamp(u, 0.0, double(src.width() - 1)));
        }
        for (int j = 0; j < visible.height(); ++j) {
            int k = visible.y() + j - full.y();
            if (flipY)
                k = full.height() - 1 - k;
            const double v = srcY0 + std::floor((k + 0.5) * srcH / full.height());
            rows[size_t(j)] = int(std::clamp(v, 0.0, double(src.height() - 1)));
        }
        // The output part is RGB32, opaque throughout.
        QImage part(visible.size(), QImage::Format_RGB32);
        if (part.isNull())
            return;
        for (int j = 0; j < visible.height(); ++j) {
            const QRgb* s = reinterpret_cast<const QRgb*>(src.constScanLine(rows[size_t(j)]));
            QRgb* o = reinterpret_cast<QRgb*>(part.scanLine(j));
            for (int i = 0; i < visible.width(); ++i)
                o[i] = s[cols[size_t(i)]];
        }
        finish(part);
        if (!BeginPaint(R2_COPYPEN))
            return;
        // Composition is set after BeginPaint, which would otherwise reset it for R2_COPYPEN.
        Painter->setCompositionMode(mode);
        Painter->drawImage(visible.topLeft(), part);
        EndPaint();
        return;
    }

    // A rotated or sheared mapping: let the painter transform the source rectangle.
    if (!Painter) {
        AddBounds(devicePoly.boundingRect());
        return;
    }
    // The source rectangle is truncated to whole pixels and cut to the image; nothing is drawn
    // when nothing remains.
    const QRect srcRect = QRect(int(srcX0), int(srcY0), int(srcW), int(srcH)) & src.rect();
    if (srcRect.isEmpty())
        return;
    QImage part = src.copy(srcRect);
    finish(part);
    const bool flipX = (d.width() < 0) != (b.Src.width() < 0);
    const bool flipY = (d.height() < 0) != (b.Src.height() < 0);
    // Mirroring is done on the pixels, so the transform below only scales and moves.
    if (flipX || flipY)
        part = part.mirrored(flipX, flipY);
    const QRectF dest = d.normalized();
    // Scales the part to the normalised logical destination rectangle and moves it there.
    QTransform toLogical = QTransform::fromScale(dest.width() / part.width(), dest.height() / part.height());
    toLogical *= QTransform::fromTranslate(dest.x(), dest.y());
    if (!BeginPaint(R2_COPYPEN))
        return;
    Painter->setCompositionMode(mode);
    // toLogical applies first, then the player's logical-to-device mapping M; the transform is
    // reset afterwards so later drawing starts from device coordinates.
    Painter->setTransform(toLogical * M);
    Painter->drawImage(QPointF(0, 0), part);
    Painter->resetTransform();
    EndPaint();
}

} // namespace pixmill::metafile
