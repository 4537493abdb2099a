// Windows metafiles (16-bit records): header parsing and playback into the player.
#include "metafilebytes.h"
#include "metafiledib.h"
#include "metafiledoc.h"
#include "metafileplayer.h"

#include <memory>
#include <vector>

namespace pixmill::metafile {

namespace {

// Compared with the first four bytes of the file read little-endian; when they match, a placeable
// header with the picture's bounds and units per inch comes before the standard header.
constexpr uint32_t PlaceableKey = 0x9AC6CDD7;
// Size of the placeable header in bytes. WmfParse reads only the key, handle, four bounds and the
// inch field (16 bytes) and steps over the rest by setting the read position to this size.
constexpr size_t PlaceableSize = 22;
// Size of the standard header in bytes. WmfParse also requires the header's own size field to
// equal this value in 16-bit words, which is 9.
constexpr size_t HeaderSize = 18;

// Function numbers of the records we play.
enum : uint32_t {
    // META_EOF ends parsing in WmfParse. For the bitmap blits, Bitmap also relies on the high byte
    // of the function number being the record's parameter size in words when it carries no bitmap.
    META_EOF = 0x0000,
    META_SAVEDC = 0x001E,
    META_SETBKMODE = 0x0102,
    META_SETMAPMODE = 0x0103,
    META_SETROP2 = 0x0104,
    META_SETPOLYFILLMODE = 0x0106,
    META_SETTEXTCHAREXTRA = 0x0108,
    META_RESTOREDC = 0x0127,
    META_INVERTREGION = 0x012A,
    META_PAINTREGION = 0x012B,
    META_SELECTCLIPREGION = 0x012C,
    META_SELECTOBJECT = 0x012D,
    META_SETTEXTALIGN = 0x012E,
    META_DIBCREATEPATTERNBRUSH = 0x0142,
    META_DELETEOBJECT = 0x01F0,
    META_CREATEPATTERNBRUSH = 0x01F9,
    META_SETBKCOLOR = 0x0201,
    META_SETTEXTCOLOR = 0x0209,
    META_SETWINDOWORG = 0x020B,
    META_SETWINDOWEXT = 0x020C,
    META_SETVIEWPORTORG = 0x020D,
    META_SETVIEWPORTEXT = 0x020E,
    META_OFFSETWINDOWORG = 0x020F,
    META_OFFSETVIEWPORTORG = 0x0211,
    META_LINETO = 0x0213,
    META_MOVETO = 0x0214,
    META_OFFSETCLIPRGN = 0x0220,
    META_FILLREGION = 0x0228,
    META_SELECTPALETTE = 0x0234,
    META_CREATEPALETTE = 0x00F7,
    META_CREATEPENINDIRECT = 0x02FA,
    META_CREATEFONTINDIRECT = 0x02FB,
    META_CREATEBRUSHINDIRECT = 0x02FC,
    META_POLYGON = 0x0324,
    META_POLYLINE = 0x0325,
    META_SCALEWINDOWEXT = 0x0410,
    META_SCALEVIEWPORTEXT = 0x0412,
    META_EXCLUDECLIPRECT = 0x0415,
    META_INTERSECTCLIPRECT = 0x0416,
    META_ELLIPSE = 0x0418,
    META_RECTANGLE = 0x041B,
    META_SETPIXEL = 0x041F,
    META_FRAMEREGION = 0x0429,
    META_TEXTOUT = 0x0521,
    META_POLYPOLYGON = 0x0538,
    META_ROUNDRECT = 0x061C,
    META_PATBLT = 0x061D,
    META_CREATEREGION = 0x06FF,
    META_ARC = 0x0817,
    META_PIE = 0x081A,
    META_CHORD = 0x0830,
    META_BITBLT = 0x0922,
    META_DIBBITBLT = 0x0940,
    META_EXTTEXTOUT = 0x0A32,
    META_STRETCHBLT = 0x0B23,
    META_DIBSTRETCHBLT = 0x0B41,
    META_SETDIBTODEV = 0x0D33,
    META_STRETCHDIB = 0x0F43,
};

// Reads x and then y as signed 16-bit values. Each point takes 4 bytes.
QPointF ReadPoint(TByteReader& r)
{
    const double x = r.I16();
    const double y = r.I16();
    return QPointF(x, y);
}

// Checks room for all points before reading any, so no read in the loop can run past the record.
// On failure pts is left as it was. The count comes from a 16-bit field, so count * 4 cannot
// overflow.
bool ReadPoints(TByteReader& r, size_t count, std::vector<QPointF>& pts)
{
    if (!r.Has(count * 4))
        return false;
    // A count of zero gives an empty vector and still returns true.
    pts.resize(count);
    for (size_t i = 0; i < count; ++i)
        pts[i] = ReadPoint(r);
    return true;
}

// The current font's character set decides how single-byte text reads.
uint8_t CharSetOf(const std::shared_ptr<const TMetaFont>& f)
{
    // With no font selected, character set 0 is used. DecodeAnsiText treats that set, like set 1,
    // as Windows-1252.
    return f ? f->CharSet : 0;
}

// Turns one parsed record at a time into calls on the player and keeps the selected font for
// decoding text. Objects live in the player's table, and this class only looks them up by index.
class TWmfPlayback {
public:
    // Holds only a reference, so the player must outlive the playback object.
    TWmfPlayback(TMetaPlayer& p)
        : P(p)
    {
    }

    // Returns false when a record is too short for the fields it needs. Records whose objects are
    // missing, or whose bitmaps cannot be read, are skipped and still return true.
    bool Play(const TMetaRecord& rec);
    // Holds its own shared_ptr, so the font stays usable for text even after DELETEOBJECT removes
    // it from the player's table.
    std::shared_ptr<const TMetaFont> Font; // last selected, for the text's character set

private:
    // Yields null both when the slot is empty and when it holds an object of another type. That
    // lets callers ignore records that name the wrong kind of object.
    template <typename T> std::shared_ptr<const T> Get(size_t index) const
    {
        const TMetaObject* o = P.Object(index);
        if (!o)
            return nullptr;
        auto p = std::get_if<std::shared_ptr<const T>>(o);
        return p ? *p : nullptr;
    }
    void Add(TMetaObject o)
    {
        // A full table drops the object, as the original player does.
        P.AddObject(std::move(o));
    }
    bool Text(TByteReader& r, bool extended);
    bool Region(TByteReader& r);
    bool Bitmap(uint32_t fn, TByteReader& r, size_t size);

    TMetaPlayer& P;
};

// Parameters are read from the record's own bytes only. Most WMF records store their arguments in
// reverse order, which is why many cases read y before x, or bottom before left.
bool TWmfPlayback::Play(const TMetaRecord& rec)
{
    TByteReader r(rec.Params, rec.Size);
    switch (rec.Type) {
    case META_SAVEDC: P.SaveDC(); return true;
    // The saved-state index is signed and is passed on only when both bytes were present.
    case META_RESTOREDC: {
        const int n = r.I16();
        if (r.Ok())
            P.RestoreDC(n);
        return r.Ok();
    }
    case META_SETBKMODE: P.SetBkMode(r.U16()); return r.Ok();
    case META_SETMAPMODE: P.SetMapMode(r.U16()); return r.Ok();
    case META_SETROP2: P.SetRop2(r.U16()); return r.Ok();
    case META_SETPOLYFILLMODE: P.SetPolyFillMode(r.U16()); return r.Ok();
    case META_SETTEXTCHAREXTRA: P.SetCharExtra(r.I16()); return r.Ok();
    case META_SETTEXTALIGN: P.SetTextAlign(r.U16()); return r.Ok();
    case META_SETBKCOLOR: P.SetBkColor(r.U32()); return r.Ok();
    case META_SETTEXTCOLOR: P.SetTextColor(r.U32()); return r.Ok();
    // Each of these records holds two signed words, y first and then x.
    case META_SETWINDOWORG:
    case META_SETWINDOWEXT:
    case META_SETVIEWPORTORG:
    case META_SETVIEWPORTEXT:
    case META_OFFSETWINDOWORG:
    case META_OFFSETVIEWPORTORG:
    case META_LINETO:
    case META_MOVETO:
    case META_OFFSETCLIPRGN: {
        // Declarators in one declaration are initialized left to right, so y really is read before
        // x.
        const double y = r.I16(), x = r.I16();
        if (!r.Ok())
            return false;
        switch (rec.Type) {
        case META_SETWINDOWORG: P.SetWindowOrg(x, y); break;
        case META_SETWINDOWEXT: P.SetWindowExt(x, y); break;
        case META_SETVIEWPORTORG: P.SetViewportOrg(x, y); break;
        case META_SETVIEWPORTEXT: P.SetViewportExt(x, y); break;
        case META_OFFSETWINDOWORG: P.OffsetWindowOrg(x, y); break;
        case META_OFFSETVIEWPORTORG: P.OffsetViewportOrg(x, y); break;
        case META_LINETO: P.LineTo(QPointF(x, y)); break;
        case META_MOVETO: P.MoveTo(QPointF(x, y)); break;
        // The only case left here is META_OFFSETCLIPRGN.
        default: P.OffsetClipRgn(x, y); break;
        }
        return true;
    }
    // The fields are stored as y denominator, y numerator, x denominator, x numerator. The player
    // takes them as numerator and denominator pairs, x first.
    case META_SCALEWINDOWEXT:
    case META_SCALEVIEWPORTEXT: {
        const double yDenom = r.I16(), yNum = r.I16(), xDenom = r.I16(), xNum = r.I16();
        if (!r.Ok())
            return false;
        if (rec.Type == META_SCALEWINDOWEXT)
            P.ScaleWindowExt(xNum, xDenom, yNum, yDenom);
        else
            P.ScaleViewportExt(xNum, xDenom, yNum, yDenom);
        return true;
    }
    case META_EXCLUDECLIPRECT:
    case META_INTERSECTCLIPRECT:
    case META_ELLIPSE:
    case META_RECTANGLE: {
        // Rectangles are stored bottom, right, top, left, and are passed on in left, top, right,
        // bottom order.
        const double b = r.I16(), rt = r.I16(), t = r.I16(), l = r.I16();
        if (!r.Ok())
            return false;
        switch (rec.Type) {
        case META_EXCLUDECLIPRECT: P.ExcludeClipRect(l, t, rt, b); break;
        case META_INTERSECTCLIPRECT: P.IntersectClipRect(l, t, rt, b); break;
        case META_ELLIPSE: P.Ellipse(l, t, rt, b); break;
        default: P.Rectangle(l, t, rt, b); break;
        }
        return true;
    }
    case META_ROUNDRECT: {
        // The height and width of the rounded corners come before the rectangle.
        const double h = r.I16(), w = r.I16(), b = r.I16(), rt = r.I16(), t = r.I16(), l = r.I16();
        if (r.Ok())
            P.RoundRect(l, t, rt, b, w, h);
        return r.Ok();
    }
    case META_ARC:
    case META_PIE:
    case META_CHORD: {
        // Stored as end point, then start point, then the bounding box, each in reverse order.
        const double ye = r.I16(), xe = r.I16(), ys = r.I16(), xs = r.I16();
        const double b = r.I16(), rt = r.I16(), t = r.I16(), l = r.I16();
        if (!r.Ok())
            return false;
        // Any type that is neither an arc nor a pie becomes a chord.
        const auto kind = rec.Type == META_ARC ? TMetaPlayer::TArcKind::Arc
            : rec.Type == META_PIE             ? TMetaPlayer::TArcKind::Pie
                                               : TMetaPlayer::TArcKind::Chord;
        P.ArcShape(kind, l, t, rt, b, QPointF(xs, ys), QPointF(xe, ye));
        return true;
    }
    case META_SETPIXEL: {
        // The 32-bit colour comes before the point.
        const uint32_t color = r.U32();
        const double y = r.I16(), x = r.I16();
        if (r.Ok())
            P.SetPixel(QPointF(x, y), color);
        return r.Ok();
    }
    case META_POLYGON:
    case META_POLYLINE: {
        // A 16-bit point count followed by that many x, y pairs. ReadPoints rejects a record
        // shorter than the count claims.
        const size_t n = r.U16();
        std::vector<QPointF> pts;
        if (!r.Ok() || !ReadPoints(r, n, pts))
            return false;
        if (rec.Type == META_POLYGON)
            P.Polygon(pts);
        else
            P.Polyline(pts);
        return true;
    }
    // Holds a polygon count, one 16-bit point count per polygon, and then all points together. For
    // example, with n = 2 and counts of 3 and 4, the code needs 4 bytes of counts and then 28
    // bytes of points.
    case META_POLYPOLYGON: {
        const size_t n = r.U16();
        if (!r.Ok() || !r.Has(n * 2))
            return false;
        std::vector<size_t> counts(n);
        size_t total = 0;
        for (size_t i = 0; i < n; ++i)
            total += counts[i] = r.U16();
        // This single check covers every ReadPoints call below, which is why their results are not
        // tested.
        if (!r.Has(total * 4))
            return false;
        std::vector<std::vector<QPointF>> polys(n);
        for (size_t i = 0; i < n; ++i)
            ReadPoints(r, counts[i], polys[i]);
        P.PolyPolygon(polys);
        return true;
    }
    case META_TEXTOUT: return Text(r, false);
    case META_EXTTEXTOUT: return Text(r, true);
    // Any kind of object is selected in the player, but Font changes only when the index holds a
    // font.
    case META_SELECTOBJECT: {
        const size_t i = r.U16();
        if (!r.Ok())
            return false;
        P.SelectObject(i);
        if (auto f = Get<TMetaFont>(i))
            Font = f;
        return true;
    }
    // An index that does not hold a palette is ignored without failing the record.
    case META_SELECTPALETTE: {
        const size_t i = r.U16();
        if (r.Ok() && Get<TMetaPalette>(i))
            P.SelectObject(i);
        return r.Ok();
    }
    case META_DELETEOBJECT: {
        const size_t i = r.U16();
        if (r.Ok())
            P.DeleteObject(i);
        return r.Ok();
    }
    case META_SELECTCLIPREGION: {
        const size_t i = r.U16();
        if (!r.Ok())
            return false;
        // Passes null when the index holds no region.
        const auto region = Get<TMetaRegion>(i);
        P.SelectClipRegion(region.get(), RGN_COPY, true);
        return true;
    }
    case META_FILLREGION:
    case META_FRAMEREGION: {
        // Only FRAMEREGION carries a frame height and width, height first. For FILLREGION the
        // values of 1 are not used.
        const size_t region = r.U16(), brush = r.U16();
        double h = 1, w = 1;
        if (rec.Type == META_FRAMEREGION) {
            h = r.I16();
            w = r.I16();
        }
        if (!r.Ok())
            return false;
        const auto rg = Get<TMetaRegion>(region);
        const auto br = Get<TMetaBrush>(brush);
        // A missing region or brush leaves the record without effect but does not fail it.
        if (rg && br) {
            if (rec.Type == META_FILLREGION)
                P.FillRegion(*rg, br.get());
            else
                P.FrameRegion(*rg, br.get(), w, h);
        }
        return true;
    }
    case META_PAINTREGION:
    case META_INVERTREGION: {
        const size_t region = r.U16();
        if (!r.Ok())
            return false;
        // PAINTREGION passes no brush object of its own.
        if (const auto rg = Get<TMetaRegion>(region)) {
            if (rec.Type == META_PAINTREGION)
                P.FillRegion(*rg, nullptr);
            else
                P.InvertRegion(*rg);
        }
        return true;
    }
    case META_CREATEPENINDIRECT: {
        auto pen = std::make_shared<TMetaPen>();
        // Fields are style, the x part of the width, the skipped y part of the width, and then the
        // colour.
        pen->Style = r.U16();
        pen->Width = r.I16();
        r.Skip(2);
        pen->Color = r.U32();
        if (!r.Ok())
            return false;
        // Wider pens are geometric; their dash styles fall back to solid lines.
        if (pen->Width > 1) {
            // For example, a dashed pen of width 3 keeps the geometric flag but loses its dash
            // style bits, which leaves style 0.
            pen->Style |= PS_GEOMETRIC;
            const uint32_t style = pen->Style & PS_STYLE_MASK;
            if (style >= PS_DASH && style <= PS_DASHDOTDOT)
                pen->Style &= ~PS_STYLE_MASK;
        }
        Add(std::shared_ptr<const TMetaPen>(std::move(pen)));
        return true;
    }
    case META_CREATEBRUSHINDIRECT: {
        auto brush = std::make_shared<TMetaBrush>();
        // Fields are style, colour, then hatch index.
        brush->Style = r.U16();
        brush->Color = r.U32();
        brush->Hatch = r.U16();
        if (!r.Ok())
            return false;
        // Pattern styles need a bitmap that this record cannot carry.
        if (brush->Style != BS_SOLID && brush->Style != BS_HATCHED)
            brush->Style = BS_NULL;
        Add(std::shared_ptr<const TMetaBrush>(std::move(brush)));
        return true;
    }
    case META_CREATEFONTINDIRECT: {
        auto font = std::make_shared<TMetaFont>();
        // Fields are read in record order. The precision, pitch and family bytes are not kept.
        font->Height = r.I16();
        font->Width = r.I16();
        font->Escapement = r.I16();
        font->Orientation = r.I16();
        font->Weight = r.I16();
        font->Italic = r.U8();
        font->Underline = r.U8();
        font->StrikeOut = r.U8();
        font->CharSet = r.U8();
        r.Skip(2); // output and clipping precision
        font->Quality = r.U8();
        r.Skip(1); // pitch and family
        if (!r.Ok())
            return false;
        // The face name is at most 32 bytes and ends at the first zero byte or at the end of the
        // record. If no bytes remain, the face is empty and MakeFont falls back to a default
        // family.
        const size_t n = std::min<size_t>(r.Remaining(), 32);
        const uint8_t* face = r.Take(n);
        size_t len = 0;
        while (len < n && face[len])
            ++len;
        // The face name is always decoded with character set 0, whatever CharSet the font
        // declares.
        font->Face = DecodeAnsiText(face, len, 0);
        Add(std::shared_ptr<const TMetaFont>(std::move(font)));
        return true;
    }
    case META_CREATEPALETTE: {
        r.Skip(2); // start
        // The start index is skipped. Each entry is 4 bytes, and the check covers all of them
        // before any is read.
        const size_t n = r.U16();
        if (!r.Ok() || !r.Has(n * 4))
            return false;
        auto pal = std::make_shared<TMetaPalette>();
        pal->Entries.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* e = r.Take(4);
            // The first three bytes give red, green and blue. The fourth byte is ignored.
            pal->Entries[i] = qRgb(e[0], e[1], e[2]);
        }
        Add(std::shared_ptr<const TMetaPalette>(std::move(pal)));
        return true;
    }
    case META_CREATEREGION: return Region(r);
    case META_DIBCREATEPATTERNBRUSH: {
        // When the style is BS_PATTERN, the DIB is decoded with RGB colours whatever the usage
        // field says. The rest of the record is the packed DIB.
        const uint32_t style = r.U16(), usage = r.U16();
        if (!r.Ok())
            return false;
        auto brush = std::make_shared<TMetaBrush>();
        bool bottomUp = false;
        brush->Style = BS_DIBPATTERNPT;
        // If decoding fails, the brush becomes BS_NULL but is still added, so the table gains an
        // entry just as it would for a readable brush.
        if (!DecodePackedDib(rec.Params + r.Pos(), r.Remaining(), style == BS_PATTERN ? DIB_RGB_COLORS : usage, P,
                brush->Pattern, bottomUp))
            brush->Style = BS_NULL;
        Add(std::shared_ptr<const TMetaBrush>(std::move(brush)));
        return true;
    }
    case META_CREATEPATTERNBRUSH: {
        // A Bitmap16 header, its unused bits pointer and 18 reserved bytes, then the pattern bits.
        if (rec.Size < 32)
            return false;
        // Keeps the first 10 header bytes and drops the 4-byte bits pointer and the 18 reserved
        // bytes, 32 bytes in all. The pattern bits are then appended after the header.
        std::vector<uint8_t> bitmap(rec.Params, rec.Params + 10);
        bitmap.insert(bitmap.end(), rec.Params + 32, rec.Params + rec.Size);
        auto brush = std::make_shared<TMetaBrush>();
        brush->Style = BS_PATTERN;
        // The pattern is flagged monochrome whatever the decoded bitmap holds.
        brush->Monochrome = true;
        if (!DecodeBitmap16(bitmap.data(), bitmap.size(), brush->Pattern))
            brush->Style = BS_NULL;
        Add(std::shared_ptr<const TMetaBrush>(std::move(brush)));
        return true;
    }
    case META_PATBLT: {
        // A 32-bit raster operation, then height, width, y and x. A pattern blit has no source
        // image.
        const uint32_t rop = r.U32();
        const double h = r.I16(), w = r.I16(), y = r.I16(), x = r.I16();
        if (!r.Ok())
            return false;
        TMetaBlit b;
        b.Dest = QRectF(x, y, w, h);
        b.Rop = rop;
        P.Blit(b);
        return true;
    }
    case META_BITBLT:
    case META_STRETCHBLT:
    case META_DIBBITBLT:
    case META_DIBSTRETCHBLT:
    case META_STRETCHDIB:
    case META_SETDIBTODEV: return Bitmap(rec.Type, r, rec.Size);
    default: return true; // records that do not draw, and unknown ones
    }
}

// TEXTOUT holds a length, the string padded to an even size, then y and x. EXTTEXTOUT holds y, x,
// a count and options, then a rectangle when opaque or clipped, the padded string, and optional
// advances.
bool TWmfPlayback::Text(TByteReader& r, bool extended)
{
    TMetaText t;
    size_t len = 0;
    const uint8_t* bytes = nullptr;
    if (!extended) {
        len = r.U16();
        // For example, with length 5 the string takes 5 bytes plus 1 pad byte, so the coordinates
        // start 8 bytes into the parameters.
        bytes = r.Take(len);
        if (len & 1)
            r.Skip(1);
        const double y = r.I16(), x = r.I16();
        if (!r.Ok())
            return false;
        t.Ref = QPointF(x, y);
    } else {
        const double y = r.I16(), x = r.I16();
        const int16_t count = r.I16();
        t.Options = r.U16();
        // A negative count fails the record.
        if (!r.Ok() || count < 0)
            return false;
        t.Ref = QPointF(x, y);
        len = size_t(count);
        if (t.Options & (ETO_OPAQUE | ETO_CLIPPED)) {
            // Unlike most records, this rectangle is stored left, top, right, bottom.
            const double l = r.I16(), tp = r.I16(), rt = r.I16(), b = r.I16();
            t.HasRect = true;
            t.Rect = QRectF(QPointF(l, tp), QPointF(rt, b));
        }
        bytes = r.Take(len);
        if (!r.Ok())
            return false;
        // The pad byte is skipped only when the record goes on past the string.
        if ((len & 1) && r.Remaining() > 0)
            r.Skip(1);
        // The advances are optional: present when the record has room for them.
        if (len > 0 && r.Remaining() >= len * 2) {
            // For example, 3 characters need 6 more bytes. Only horizontal advances are filled; Dy
            // stays empty, so TextOut adds no vertical step.
            t.Dx.resize(len);
            for (size_t i = 0; i < len; ++i)
                t.Dx[i] = r.I16();
        }
    }
    // Fails when the reader gave no pointer for the string.
    if (!bytes)
        return false;
    // Uses the character set of the last font selected through this playback.
    t.Text = DecodeAnsiText(bytes, len, CharSetOf(Font));
    P.TextOut(t);
    return true;
}

// Skips 10 bytes of object header, reads the scan count, then skips the max-scan field and
// bounding box. Each scan holds a coordinate count, top and bottom, left/right pairs, and the
// count repeated.
bool TWmfPlayback::Region(TByteReader& r)
{
    r.Skip(2 + 2 + 4 + 2); // next in chain, object type, object count, region size
    const size_t scans = r.U16();
    r.Skip(2 + 8); // max scan, bounding rectangle
    if (!r.Ok())
        return false;
    auto region = std::make_shared<TMetaRegion>();
    for (size_t i = 0; i < scans; ++i) {
        const size_t count = r.U16();
        const int top = r.I16(), bottom = r.I16();
        // The check covers the pairs plus the trailing repeated count.
        if (!r.Ok() || !r.Has((count / 2) * 4 + 2))
            return false;
        for (size_t k = 0; k < count / 2; ++k) {
            const int left = r.I16(), right = r.I16();
            // For example, a scan with top 0, bottom 10 and pairs (0,5) and (8,12) gives
            // rectangles at x 0 width 5 and at x 8 width 4, both 10 high. Pairs with no width, or
            // scans with no height, are dropped.
            if (right > left && bottom > top)
                region->Rects.emplace_back(left, top, right - left, bottom - top);
        }
        r.Skip(2); // count again
    }
    if (!r.Ok())
        return false;
    // The region is added even when no rectangles were kept.
    Add(std::shared_ptr<const TMetaRegion>(std::move(region)));
    return true;
}

bool TWmfPlayback::Bitmap(uint32_t fn, TByteReader& r, size_t size)
{
    TMetaBlit b;
    QImage image;
    bool bottomUp = false;
    // Without a bitmap the record is shorter by the bitmap and has one reserved word.
    const bool noBitmap
        = (fn == META_BITBLT || fn == META_STRETCHBLT || fn == META_DIBBITBLT || fn == META_DIBSTRETCHBLT)
        && size == (fn >> 8) * 2;
    switch (fn) {
    case META_BITBLT:
    case META_DIBBITBLT:
    case META_STRETCHBLT:
    case META_DIBSTRETCHBLT: {
        b.Rop = r.U32();
        const bool stretch = fn == META_STRETCHBLT || fn == META_DIBSTRETCHBLT;
        double srcH = 0, srcW = 0;
        if (stretch) {
            srcH = r.I16();
            srcW = r.I16();
        }
        const double ySrc = r.I16(), xSrc = r.I16();
        // In the bitmap-less form a reserved word sits between the source point and the
        // destination.
        if (noBitmap)
            r.Skip(2);
        const double h = r.I16(), w = r.I16(), y = r.I16(), x = r.I16();
        if (!r.Ok())
            return false;
        // Plain blits have no source size, so the source takes the destination's size.
        if (!stretch) {
            srcW = w;
            srcH = h;
        }
        b.Dest = QRectF(x, y, w, h);
        if (!noBitmap) {
            // The bitmap starts right after the fixed fields. DIB records are read as packed DIBs
            // with RGB colours, and the others as Bitmap16 and then colourized.
            const uint8_t* data = r.Bytes() + r.Pos();
            const bool ok = (fn == META_DIBBITBLT || fn == META_DIBSTRETCHBLT)
                ? DecodePackedDib(data, r.Remaining(), DIB_RGB_COLORS, P, image, bottomUp)
                : DecodeBitmap16(data, r.Remaining(), image);
            if (!ok)
                return true; // a bitmap we cannot read is left out
            if (fn == META_BITBLT || fn == META_STRETCHBLT)
                P.ColorizeMonochrome(image);
            // Points to the local image, which stays valid because P.Blit is called in this same
            // function. A bitmap-less record reaches Blit with no source, as PATBLT does.
            b.Source = &image;
            b.Src = QRectF(xSrc, ySrc, srcW, srcH);
        }
        break;
    }
    case META_STRETCHDIB: {
        b.Rop = r.U32();
        // Fields are raster operation, usage, source size and point, and destination size and
        // point, all in reverse order, followed by the packed DIB.
        const uint32_t usage = r.U16();
        const double srcH = r.I16(), srcW = r.I16(), ySrc = r.I16(), xSrc = r.I16();
        const double h = r.I16(), w = r.I16(), y = r.I16(), x = r.I16();
        if (!r.Ok())
            return false;
        if (!DecodePackedDib(r.Bytes() + r.Pos(), r.Remaining(), usage, P, image, bottomUp))
            return true;
        b.Dest = QRectF(x, y, w, h);
        b.Source = &image;
        // The source rectangle is mapped using the image height and whether its rows are stored
        // bottom-up.
        b.Src = DibSourceRect(xSrc, ySrc, srcW, srcH, image.height(), bottomUp);
        break;
    }
    case META_SETDIBTODEV: {
        // This record has no raster operation, so the blit keeps TMetaBlit's default. The source
        // takes the destination's width and height.
        const uint32_t usage = r.U16();
        r.Skip(4); // scan count, start scan
        const double yDib = r.I16(), xDib = r.I16(), h = r.I16(), w = r.I16(), y = r.I16(), x = r.I16();
        if (!r.Ok())
            return false;
        if (!DecodePackedDib(r.Bytes() + r.Pos(), r.Remaining(), usage, P, image, bottomUp))
            return true;
        b.Dest = QRectF(x, y, w, h);
        b.Source = &image;
        b.Src = DibSourceRect(xDib, yDib, w, h, image.height(), bottomUp);
        break;
    }
    default: return true;
    }
    P.Blit(b);
    return true;
}

} // namespace

// Resets the document, reads an optional placeable header and the standard header, then splits the
// rest into records up to META_EOF. Records point into data, so data must outlive the document.
bool WmfParse(const uint8_t* data, size_t size, TMetaDoc& doc, TIEStatus& status)
{
    doc = TMetaDoc();
    size_t pos = 0;
    // Fewer than 18 bytes is reported as another format, not as a truncated file.
    if (size < HeaderSize) {
        status.Set(TIEFailure::NotThisFormat,
            "not a WMF file: " + std::to_string(size) + " bytes are too few for a header");
        return false;
    }
    if (size >= PlaceableSize && Le32(data) == PlaceableKey) {
        TByteReader r(data, size);
        r.Skip(6); // key, handle
        doc.Wmf.Placeable = true;
        doc.Wmf.Left = r.I16();
        doc.Wmf.Top = r.I16();
        doc.Wmf.Right = r.I16();
        doc.Wmf.Bottom = r.I16();
        doc.Wmf.Inch = r.U16();
        pos = PlaceableSize;
    }
    // pos is 0 or 22 and size is at least pos here, so the subtraction cannot wrap.
    if (size - pos < HeaderSize) {
        status.Set(TIEFailure::Truncated, "WMF: the file ends inside its header");
        return false;
    }
    TByteReader h(data + pos, HeaderSize);
    // The header type must be 1 or 2, and its size field must be 9 words.
    const uint16_t type = h.U16(), headerWords = h.U16();
    h.Skip(2 + 4); // version, size
    // WmfPlay sizes the player's object table from this count.
    doc.Wmf.NumberOfObjects = h.U16();
    if (type != 1 && type != 2) {
        status.Set(TIEFailure::NotThisFormat,
            doc.Wmf.Placeable ? "WMF: header type " + std::to_string(type) + " is neither 1 nor 2"
                              : "not a WMF file: no placeable key and header type " + std::to_string(type));
        return false;
    }
    if (headerWords != HeaderSize / 2) {
        status.Set(TIEFailure::Corrupt,
            "WMF: header of " + std::to_string(headerWords) + " words, not " + std::to_string(HeaderSize / 2));
        return false;
    }
    pos += HeaderSize;

    // Every record: a 32-bit size in words (header included) and the function number.
    while (true) {
        // Computed before the length check; the function number is read only when 6 bytes remain.
        const std::string name = RecordName(doc.Records.size(), size - pos >= 6 ? Le16(data + pos + 4) : 0);
        if (size - pos < 6) {
            status.Set(TIEFailure::Truncated, "WMF: the file ends before its end record");
            return false;
        }
        // Held in 64 bits so that words * 2 cannot overflow.
        const uint64_t words = Le32(data + pos);
        const uint32_t fn = Le16(data + pos + 4);
        // The end record stops parsing whatever its size. Bytes after it are ignored.
        if (fn == META_EOF)
            return true;
        // Fewer than 3 words cannot hold the 6-byte record header.
        if (words < 3) {
            status.Set(TIEFailure::Corrupt,
                "WMF: " + name + " of " + std::to_string(words) + " words is shorter than its header");
            return false;
        }
        if (words * 2 > size - pos) {
            status.Set(TIEFailure::Truncated,
                "WMF: " + name + " of " + std::to_string(words) + " words runs past the end of the file");
            return false;
        }
        // For example, a record of 5 words spans 10 bytes and keeps 4 bytes of parameters.
        doc.Records.push_back({ fn, data + pos + 6, size_t(words * 2 - 6) });
        pos += size_t(words * 2);
    }
}

// Takes the first SETWINDOWORG and the first SETWINDOWEXT with both parts nonzero. Zero extents
// are passed over, so a later one can count. Returns true only when an extent was found; the
// origin stays 0 if none is seen.
bool WmfWindowFromRecords(const TMetaDoc& doc, int& orgX, int& orgY, int& extX, int& extY)
{
    bool haveOrg = false, haveExt = false;
    orgX = orgY = extX = extY = 0;
    for (const TMetaRecord& rec : doc.Records) {
        if (rec.Size < 4)
            continue;
        // Both records store y before x as signed words.
        const int y = int16_t(Le16(rec.Params)), x = int16_t(Le16(rec.Params + 2));
        if (rec.Type == META_SETWINDOWORG && !haveOrg) {
            orgX = x;
            orgY = y;
            haveOrg = true;
        } else if (rec.Type == META_SETWINDOWEXT && !haveExt && x != 0 && y != 0) {
            extX = x;
            extY = y;
            haveExt = true;
        }
    }
    return haveExt;
}

bool WmfPlay(const TMetaDoc& doc, TMetaPlayer& player, const bool* abortFlag, TIEStatus& status)
{
    // The table size comes from the header's object count.
    player.ResizeObjectTable(doc.Wmf.NumberOfObjects);
    TWmfPlayback playback(player);
    for (size_t i = 0; i < doc.Records.size(); ++i) {
        // The abort flag is read every 256 records, starting with the first. Aborting returns
        // false without setting a status.
        if ((i & 255) == 0 && abortFlag && *abortFlag)
            return false;
        // Playback stops at the first record that fails.
        if (!playback.Play(doc.Records[i])) {
            status.Set(TIEFailure::Corrupt,
                "WMF: " + RecordName(i, doc.Records[i].Type) + " does not hold what its fields declare");
            return false;
        }
    }
    return true;
}

} // namespace pixmill::metafile
