// Enhanced metafiles (32-bit records): header parsing and playback into the player.
#include "metafilebytes.h"
#include "metafiledib.h"
#include "metafiledoc.h"
#include "metafileplayer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace pixmill::metafile {

namespace {

// The header record type is 1, so a valid file opens with this signature 40 bytes in, right after
// the record type, record size, bounds and frame fields.
constexpr uint32_t EmfSignature = 0x464D4520; // " EMF"
// The header fields that EmfParse reads end at byte 88, so IsEnhancedMetafile and EmfParse both
// reject anything shorter before reading those fields.
constexpr size_t MinHeaderSize = 88;
// An object index with the high bit set names a stock object. The remaining bits give the stock
// number, which goes to SelectStockObject instead of the player's object table.
constexpr uint32_t StockFlag = 0x80000000;

// Record type numbers as stored in the first 32-bit field of each record. Play and GdiDraws
// dispatch on them, and EmfParse stops at EMR_EOF.
enum : uint32_t {
    EMR_HEADER = 1,
    EMR_POLYBEZIER = 2,
    EMR_POLYGON = 3,
    EMR_POLYLINE = 4,
    EMR_POLYBEZIERTO = 5,
    EMR_POLYLINETO = 6,
    EMR_POLYPOLYLINE = 7,
    EMR_POLYPOLYGON = 8,
    EMR_SETWINDOWEXTEX = 9,
    EMR_SETWINDOWORGEX = 10,
    EMR_SETVIEWPORTEXTEX = 11,
    EMR_SETVIEWPORTORGEX = 12,
    EMR_SETBRUSHORGEX = 13,
    EMR_EOF = 14,
    EMR_SETPIXELV = 15,
    EMR_SETMAPMODE = 17,
    EMR_SETBKMODE = 18,
    EMR_SETPOLYFILLMODE = 19,
    EMR_SETROP2 = 20,
    EMR_SETTEXTALIGN = 22,
    EMR_SETTEXTCOLOR = 24,
    EMR_SETBKCOLOR = 25,
    EMR_OFFSETCLIPRGN = 26,
    EMR_MOVETOEX = 27,
    EMR_EXCLUDECLIPRECT = 29,
    EMR_INTERSECTCLIPRECT = 30,
    EMR_SCALEVIEWPORTEXTEX = 31,
    EMR_SCALEWINDOWEXTEX = 32,
    EMR_SAVEDC = 33,
    EMR_RESTOREDC = 34,
    EMR_SETWORLDTRANSFORM = 35,
    EMR_MODIFYWORLDTRANSFORM = 36,
    EMR_SELECTOBJECT = 37,
    EMR_CREATEPEN = 38,
    EMR_CREATEBRUSHINDIRECT = 39,
    EMR_DELETEOBJECT = 40,
    EMR_ANGLEARC = 41,
    EMR_ELLIPSE = 42,
    EMR_RECTANGLE = 43,
    EMR_ROUNDRECT = 44,
    EMR_ARC = 45,
    EMR_CHORD = 46,
    EMR_PIE = 47,
    EMR_SELECTPALETTE = 48,
    EMR_CREATEPALETTE = 49,
    EMR_LINETO = 54,
    EMR_ARCTO = 55,
    EMR_POLYDRAW = 56,
    EMR_SETARCDIRECTION = 57,
    EMR_SETMITERLIMIT = 58,
    EMR_BEGINPATH = 59,
    EMR_ENDPATH = 60,
    EMR_CLOSEFIGURE = 61,
    EMR_FILLPATH = 62,
    EMR_STROKEANDFILLPATH = 63,
    EMR_STROKEPATH = 64,
    EMR_FLATTENPATH = 65,
    EMR_WIDENPATH = 66,
    EMR_SELECTCLIPPATH = 67,
    EMR_ABORTPATH = 68,
    EMR_GDICOMMENT = 70,
    EMR_FILLRGN = 71,
    EMR_FRAMERGN = 72,
    EMR_INVERTRGN = 73,
    EMR_PAINTRGN = 74,
    EMR_EXTSELECTCLIPRGN = 75,
    EMR_BITBLT = 76,
    EMR_STRETCHBLT = 77,
    EMR_SETDIBITSTODEVICE = 80,
    EMR_STRETCHDIBITS = 81,
    EMR_EXTCREATEFONTINDIRECTW = 82,
    EMR_EXTTEXTOUTA = 83,
    EMR_EXTTEXTOUTW = 84,
    EMR_POLYBEZIER16 = 85,
    EMR_POLYGON16 = 86,
    EMR_POLYLINE16 = 87,
    EMR_POLYBEZIERTO16 = 88,
    EMR_POLYLINETO16 = 89,
    EMR_POLYPOLYLINE16 = 90,
    EMR_POLYPOLYGON16 = 91,
    EMR_POLYDRAW16 = 92,
    EMR_CREATEMONOBRUSH = 93,
    EMR_CREATEDIBPATTERNBRUSHPT = 94,
    EMR_EXTCREATEPEN = 95,
    EMR_POLYTEXTOUTA = 96,
    EMR_POLYTEXTOUTW = 97,
};

// Reads count points as pairs of 16-bit or 32-bit signed coordinates. The Has check runs before
// the resize, so a huge declared count fails without allocating. For example, 3 small points need
// 12 bytes and 3 full points need 24.
bool ReadPoints(TByteReader& r, size_t count, bool small, std::vector<QPointF>& pts)
{
    if (!r.Has(count * (small ? 4 : 8)))
        return false;
    pts.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const double x = small ? r.I16() : r.I32();
        const double y = small ? r.I16() : r.I32();
        pts[i] = QPointF(x, y);
    }
    return true;
}

// Reads one point stored as two signed 32-bit coordinates, x then y.
QPointF ReadPointL(TByteReader& r)
{
    const double x = r.I32();
    const double y = r.I32();
    return QPointF(x, y);
}

// Reads six 32-bit floats in the order m11, m12, m21, m22, dx, dy and builds the matching affine
// QTransform.
QTransform ReadXForm(TByteReader& r)
{
    const double m11 = r.F32(), m12 = r.F32(), m21 = r.F32(), m22 = r.F32(), dx = r.F32(), dy = r.F32();
    return QTransform(m11, m12, m21, m22, dx, dy);
}

// Turns one parsed record at a time into calls on the player. The player holds the drawing state
// and the object table, so records must be played in file order. This class adds only the
// character set of the last selected font.
class TEmfPlayback {
public:
    explicit TEmfPlayback(TMetaPlayer& p)
        : P(p)
    {
    }
    bool Play(const TMetaRecord& rec);

private:
    // Looks up the object table slot and returns it only if it holds an object of type T. An empty
    // slot or an object of another kind gives null, so callers can treat a wrong index like a
    // missing one.
    template <typename T> std::shared_ptr<const T> Get(uint32_t index) const
    {
        const TMetaObject* o = P.Object(index);
        if (!o)
            return nullptr;
        auto p = std::get_if<std::shared_ptr<const T>>(o);
        return p ? *p : nullptr;
    }
    // Bytes at an offset counted from the start of the record (header included); null when they
    // do not lie inside the record.
    static const uint8_t* At(const TMetaRecord& rec, uint32_t offset, uint32_t length)
    {
        // Params begins after the 8-byte type and size header, so offsets below 8 point into that
        // header and are refused. The sum is done in 64 bits so a large length cannot wrap.
        // Example: offset 76 and length 10 against Size 80 gives 68 + 10 = 78, which fits, and the
        // result is Params + 68.
        if (offset < 8 || uint64_t(offset) - 8 + length > rec.Size)
            return nullptr;
        return rec.Params + (offset - 8);
    }
    bool Poly(const TMetaRecord& rec, TByteReader& r, bool small);
    bool PolyPoly(const TMetaRecord& rec, TByteReader& r, bool small);
    bool PolyDraw(TByteReader& r, bool small);
    bool Text(const TMetaRecord& rec, TByteReader& r, bool wide, bool advanced);
    bool Region(TByteReader& r, uint32_t size, TMetaRegion& out);
    bool RegionRecord(const TMetaRecord& rec, TByteReader& r);
    bool Blit(const TMetaRecord& rec, TByteReader& r);
    bool PatternBrush(const TMetaRecord& rec, TByteReader& r, bool mono);
    bool Pen(TByteReader& r, bool extended);
    bool Font(TByteReader& r);

    TMetaPlayer& P;
    // Character set of the font selected most recently, passed to DecodeAnsiText for 8-bit text
    // records. Selecting a stock object numbered 10 to 17 puts it back to 0.
    uint8_t CharSet = 0;
};

// Returns false only when a record is shorter than its fields or its counts and offsets do not
// fit. Unknown or ignored types return true, so EmfPlay moves on past them. In most cases all
// fields are read first and checked once with r.Ok() before anything reaches the player, so a
// short record never changes state halfway.
bool TEmfPlayback::Play(const TMetaRecord& rec)
{
    TByteReader r(rec.Params, rec.Size);
    switch (rec.Type) {
    case EMR_POLYBEZIER:
    case EMR_POLYGON:
    case EMR_POLYLINE:
    case EMR_POLYBEZIERTO:
    case EMR_POLYLINETO: return Poly(rec, r, false);
    case EMR_POLYBEZIER16:
    case EMR_POLYGON16:
    case EMR_POLYLINE16:
    case EMR_POLYBEZIERTO16:
    case EMR_POLYLINETO16: return Poly(rec, r, true);
    case EMR_POLYPOLYLINE:
    case EMR_POLYPOLYGON: return PolyPoly(rec, r, false);
    case EMR_POLYPOLYLINE16:
    case EMR_POLYPOLYGON16: return PolyPoly(rec, r, true);
    case EMR_POLYDRAW: return PolyDraw(r, false);
    case EMR_POLYDRAW16: return PolyDraw(r, true);
    case EMR_SETWINDOWEXTEX:
    case EMR_SETWINDOWORGEX:
    case EMR_SETVIEWPORTEXTEX:
    case EMR_SETVIEWPORTORGEX:
    case EMR_SETBRUSHORGEX:
    case EMR_OFFSETCLIPRGN:
    case EMR_MOVETOEX:
    case EMR_LINETO: {
        // These eight record types each carry just one 32-bit point, so they share one read and
        // one check.
        const QPointF p = ReadPointL(r);
        if (!r.Ok())
            return false;
        switch (rec.Type) {
        case EMR_SETWINDOWEXTEX: P.SetWindowExt(p.x(), p.y()); break;
        case EMR_SETWINDOWORGEX: P.SetWindowOrg(p.x(), p.y()); break;
        case EMR_SETVIEWPORTEXTEX: P.SetViewportExt(p.x(), p.y()); break;
        case EMR_SETVIEWPORTORGEX: P.SetViewportOrg(p.x(), p.y()); break;
        case EMR_SETBRUSHORGEX: P.SetBrushOrg(p.x(), p.y()); break;
        case EMR_OFFSETCLIPRGN: P.OffsetClipRgn(p.x(), p.y()); break;
        case EMR_MOVETOEX: P.MoveTo(p); break;
        default: P.LineTo(p); break;
        }
        return true;
    }
    case EMR_SETPIXELV: {
        const QPointF p = ReadPointL(r);
        const uint32_t c = r.U32();
        if (r.Ok())
            P.SetPixel(p, c);
        return r.Ok();
    }
    case EMR_SETMAPMODE:
    case EMR_SETBKMODE:
    case EMR_SETPOLYFILLMODE:
    case EMR_SETROP2:
    case EMR_SETTEXTALIGN:
    case EMR_SETTEXTCOLOR:
    case EMR_SETBKCOLOR:
    case EMR_SETARCDIRECTION:
    case EMR_SELECTCLIPPATH: {
        const uint32_t v = r.U32();
        if (!r.Ok())
            return false;
        switch (rec.Type) {
        case EMR_SETMAPMODE: P.SetMapMode(v); break;
        case EMR_SETBKMODE: P.SetBkMode(v); break;
        case EMR_SETPOLYFILLMODE: P.SetPolyFillMode(v); break;
        case EMR_SETROP2: P.SetRop2(v); break;
        case EMR_SETTEXTALIGN: P.SetTextAlign(v); break;
        case EMR_SETTEXTCOLOR: P.SetTextColor(v); break;
        case EMR_SETBKCOLOR: P.SetBkColor(v); break;
        case EMR_SETARCDIRECTION: P.SetArcDirection(v); break;
        default: P.SelectClipPath(v); break;
        }
        return true;
    }
    case EMR_SETMITERLIMIT: {
        // Specified as an integer, written as a float by some programs.
        const uint32_t v = r.U32();
        if (!r.Ok())
            return false;
        float f;
        std::memcpy(&f, &v, sizeof f);
        // An integer limit is small, while a float written in its place has bits above 0xFFFF. For
        // example, 10.0f is stored as 0x41200000 and gives 10.0, and a plain integer 10 stays 10.
        P.SetMiterLimit(v > 0xFFFF && std::isfinite(f) ? double(f) : double(v));
        return true;
    }
    case EMR_EXCLUDECLIPRECT:
    case EMR_INTERSECTCLIPRECT:
    case EMR_ELLIPSE:
    case EMR_RECTANGLE:
    case EMR_ROUNDRECT: {
        const double l = r.I32(), t = r.I32(), rt = r.I32(), b = r.I32();
        if (!r.Ok())
            return false;
        switch (rec.Type) {
        case EMR_EXCLUDECLIPRECT: P.ExcludeClipRect(l, t, rt, b); break;
        case EMR_INTERSECTCLIPRECT: P.IntersectClipRect(l, t, rt, b); break;
        case EMR_ELLIPSE: P.Ellipse(l, t, rt, b); break;
        case EMR_RECTANGLE: P.Rectangle(l, t, rt, b); break;
        default: {
            // Only EMR_ROUNDRECT carries the corner size after the rectangle, so it alone reads
            // further and checks again.
            const QPointF corner = ReadPointL(r);
            if (!r.Ok())
                return false;
            P.RoundRect(l, t, rt, b, corner.x(), corner.y());
            break;
        }
        }
        return true;
    }
    case EMR_ARC:
    case EMR_CHORD:
    case EMR_PIE:
    case EMR_ARCTO: {
        const double l = r.I32(), t = r.I32(), rt = r.I32(), b = r.I32();
        const QPointF s = ReadPointL(r), e = ReadPointL(r);
        if (!r.Ok())
            return false;
        // The four arc records share one layout: a bounding box, then start and end points. Only
        // the kind passed to ArcShape differs.
        const auto kind = rec.Type == EMR_ARC ? TMetaPlayer::TArcKind::Arc
            : rec.Type == EMR_CHORD           ? TMetaPlayer::TArcKind::Chord
            : rec.Type == EMR_PIE             ? TMetaPlayer::TArcKind::Pie
                                              : TMetaPlayer::TArcKind::ArcTo;
        P.ArcShape(kind, l, t, rt, b, s, e);
        return true;
    }
    case EMR_ANGLEARC: {
        const QPointF c = ReadPointL(r);
        // The radius is read as an unsigned 32-bit value, and the start and sweep angles as
        // floats.
        const double radius = r.U32();
        const double start = r.F32(), sweep = r.F32();
        if (r.Ok())
            P.AngleArc(c, radius, start, sweep);
        return r.Ok();
    }
    case EMR_SCALEVIEWPORTEXTEX:
    case EMR_SCALEWINDOWEXTEX: {
        // Each axis comes as a numerator followed by a denominator, x first, and the player
        // receives them in that order.
        const double xn = r.I32(), xd = r.I32(), yn = r.I32(), yd = r.I32();
        if (!r.Ok())
            return false;
        if (rec.Type == EMR_SCALEWINDOWEXTEX)
            P.ScaleWindowExt(xn, xd, yn, yd);
        else
            P.ScaleViewportExt(xn, xd, yn, yd);
        return true;
    }
    case EMR_SAVEDC: P.SaveDC(); return true;
    case EMR_RESTOREDC: {
        const int32_t n = r.I32();
        if (r.Ok())
            P.RestoreDC(n);
        return r.Ok();
    }
    case EMR_SETWORLDTRANSFORM: {
        const QTransform t = ReadXForm(r);
        if (r.Ok())
            P.SetWorldTransform(t);
        return r.Ok();
    }
    case EMR_MODIFYWORLDTRANSFORM: {
        const QTransform t = ReadXForm(r);
        const uint32_t mode = r.U32();
        if (r.Ok())
            P.ModifyWorldTransform(t, mode);
        return r.Ok();
    }
    case EMR_SELECTOBJECT:
    case EMR_SELECTPALETTE: {
        const uint32_t i = r.U32();
        if (!r.Ok())
            return false;
        if (i & StockFlag) {
            P.SelectStockObject(i & ~StockFlag);
            // Stock numbers 10 through 17 reset CharSet to 0, so later 8-bit text is not decoded
            // with the character set of a font that is no longer selected.
            if ((i & ~StockFlag) >= 10 && (i & ~StockFlag) <= 17)
                CharSet = 0;
        } else {
            // A palette selection whose index holds no palette is dropped without a call, while
            // EMR_SELECTOBJECT always forwards the index.
            if (rec.Type == EMR_SELECTPALETTE && !Get<TMetaPalette>(i))
                return true;
            P.SelectObject(i);
            // Selecting a font picks up its character set for DecodeAnsiText. Selecting a pen or
            // brush leaves CharSet unchanged.
            if (auto f = Get<TMetaFont>(i))
                CharSet = f->CharSet;
        }
        return true;
    }
    case EMR_DELETEOBJECT: {
        const uint32_t i = r.U32();
        // Stock objects cannot be deleted, so indexes with the stock flag are read and ignored.
        if (r.Ok() && !(i & StockFlag))
            P.DeleteObject(i);
        return r.Ok();
    }
    case EMR_CREATEPEN: return Pen(r, false);
    case EMR_EXTCREATEPEN: return Pen(r, true);
    case EMR_CREATEBRUSHINDIRECT: {
        // The first field of every create record is the object table index that the new object is
        // stored under with PutObject.
        const uint32_t ih = r.U32();
        auto brush = std::make_shared<TMetaBrush>();
        brush->Style = r.U32();
        brush->Color = r.U32();
        brush->Hatch = r.U32();
        if (!r.Ok())
            return false;
        // Any brush style other than solid or hatched is stored as a null brush.
        if (brush->Style != BS_SOLID && brush->Style != BS_HATCHED)
            brush->Style = BS_NULL;
        P.PutObject(ih, std::shared_ptr<const TMetaBrush>(std::move(brush)));
        return true;
    }
    case EMR_CREATEMONOBRUSH: return PatternBrush(rec, r, true);
    case EMR_CREATEDIBPATTERNBRUSHPT: return PatternBrush(rec, r, false);
    case EMR_EXTCREATEFONTINDIRECTW: return Font(r);
    case EMR_CREATEPALETTE: {
        const uint32_t ih = r.U32();
        // Each palette entry takes 4 bytes. The first three become red, green and blue, and the
        // fourth is not used. The Has check covers all n entries before any Take.
        r.Skip(2); // version
        const size_t n = r.U16();
        if (!r.Ok() || !r.Has(n * 4))
            return false;
        auto pal = std::make_shared<TMetaPalette>();
        pal->Entries.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* e = r.Take(4);
            pal->Entries[i] = qRgb(e[0], e[1], e[2]);
        }
        P.PutObject(ih, std::shared_ptr<const TMetaPalette>(std::move(pal)));
        return true;
    }
    case EMR_BEGINPATH: P.BeginPath(); return true;
    case EMR_ENDPATH: P.EndPath(); return true;
    case EMR_CLOSEFIGURE: P.CloseFigure(); return true;
    case EMR_FILLPATH: P.FillPath(); return true;
    case EMR_STROKEANDFILLPATH: P.StrokeAndFillPath(); return true;
    case EMR_STROKEPATH: P.StrokePath(); return true;
    case EMR_WIDENPATH: P.WidenPath(); return true;
    case EMR_ABORTPATH: P.AbortPath(); return true;
    case EMR_FLATTENPATH: return true; // curves stay curves: the rasteriser flattens them
    case EMR_FILLRGN:
    case EMR_FRAMERGN:
    case EMR_INVERTRGN:
    case EMR_PAINTRGN:
    case EMR_EXTSELECTCLIPRGN: return RegionRecord(rec, r);
    case EMR_EXTTEXTOUTA:
    case EMR_EXTTEXTOUTW: {
        r.Skip(16); // bounds
        // The graphics mode decides whether the player treats the text as advanced. Text then
        // reads the text block that follows, starting at the reader's current position.
        const bool advanced = r.U32() == GM_ADVANCED;
        r.Skip(8); // scales
        if (!r.Ok())
            return false;
        return Text(rec, r, rec.Type == EMR_EXTTEXTOUTW, advanced);
    }
    case EMR_POLYTEXTOUTA:
    case EMR_POLYTEXTOUTW: {
        r.Skip(16);
        const bool advanced = r.U32() == GM_ADVANCED;
        r.Skip(8);
        const uint32_t n = r.U32();
        // Each entry of a poly text record is a 40-byte text block read in turn by Text. Their
        // string and spacing offsets still count from the start of the whole record, so all
        // entries share one record.
        if (!r.Ok() || !r.Has(uint64_t(n) * 40))
            return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!Text(rec, r, rec.Type == EMR_POLYTEXTOUTW, advanced))
                return false;
        return true;
    }
    case EMR_BITBLT:
    case EMR_STRETCHBLT:
    case EMR_STRETCHDIBITS:
    case EMR_SETDIBITSTODEVICE: return Blit(rec, r);
    case EMR_GDICOMMENT: return true; // EMF+ and other comments: the GDI records that follow draw
    // Record types not listed here, including ones this table does not name, draw nothing and do
    // not stop playback.
    default: return true;
    }
}

// Handles the five single-figure poly records after a 16-byte bounds field and a point count. The
// small flag selects 16-bit coordinates for the records ending in 16.
bool TEmfPlayback::Poly(const TMetaRecord& rec, TByteReader& r, bool small)
{
    r.Skip(16); // bounds
    const uint32_t n = r.U32();
    std::vector<QPointF> pts;
    if (!r.Ok() || !ReadPoints(r, n, small, pts))
        return false;
    switch (rec.Type) {
    case EMR_POLYBEZIER:
    case EMR_POLYBEZIER16: P.PolyBezier(pts); break;
    case EMR_POLYGON:
    case EMR_POLYGON16: P.Polygon(pts); break;
    case EMR_POLYLINE:
    case EMR_POLYLINE16: P.Polyline(pts); break;
    case EMR_POLYBEZIERTO:
    case EMR_POLYBEZIERTO16: P.PolyBezierTo(pts); break;
    default: P.PolylineTo(pts); break;
    }
    return true;
}

// Reads the number of figures and the total point count, then one count per figure, then every
// figure's points in a row.
bool TEmfPlayback::PolyPoly(const TMetaRecord& rec, TByteReader& r, bool small)
{
    r.Skip(16);
    const uint32_t polys = r.U32(), total = r.U32();
    // The check covers the count array and all total points together, in 64 bits, before anything
    // is allocated. Since sum must stay within total, each later ReadPoints call is within the
    // bytes already checked.
    if (!r.Ok() || !r.Has(uint64_t(polys) * 4 + uint64_t(total) * (small ? 4 : 8)))
        return false;
    std::vector<uint32_t> counts(polys);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < polys; ++i)
        sum += counts[i] = r.U32();
    // Example: counts 3 and 4 with total 6 fail here, because 7 points would be read where only 6
    // were checked.
    if (sum > total)
        return false;
    std::vector<std::vector<QPointF>> figures(polys);
    for (uint32_t i = 0; i < polys; ++i)
        ReadPoints(r, counts[i], small, figures[i]);
    if (rec.Type == EMR_POLYPOLYGON || rec.Type == EMR_POLYPOLYGON16)
        P.PolyPolygon(figures);
    else
        P.PolyPolyline(figures);
    return true;
}

// Reads n points followed by n type bytes, one byte per point, and hands both to the player.
bool TEmfPlayback::PolyDraw(TByteReader& r, bool small)
{
    r.Skip(16);
    const uint32_t n = r.U32();
    std::vector<QPointF> pts;
    if (!r.Ok() || !ReadPoints(r, n, small, pts) || !r.Has(n))
        return false;
    const uint8_t* t = r.Take(n);
    P.PolyDraw(pts, std::vector<uint8_t>(t, t + n));
    return true;
}

// Parses one text block: reference point, character count, string offset, options, rectangle,
// spacing offset. The string and spacing arrays are located with At using offsets from the start
// of the record, not from the reader.
bool TEmfPlayback::Text(const TMetaRecord& rec, TByteReader& r, bool wide, bool advanced)
{
    TMetaText t;
    t.Advanced = advanced;
    t.Ref = ReadPointL(r);
    const uint32_t chars = r.U32(), offString = r.U32();
    t.Options = r.U32();
    const double l = r.I32(), tp = r.I32(), rt = r.I32(), b = r.I32();
    const uint32_t offDx = r.U32();
    if (!r.Ok())
        return false;
    // The rectangle is read in every case but kept only when the options ask for opaque filling or
    // clipping.
    if (t.Options & (ETO_OPAQUE | ETO_CLIPPED)) {
        t.HasRect = true;
        t.Rect = QRectF(QPointF(l, tp), QPointF(rt, b));
    }
    if (chars > 0) {
        // The byte count is compared with the record size before it is narrowed to 32 bits for At,
        // so a huge character count cannot wrap into a small length.
        const uint64_t bytes = uint64_t(chars) * (wide ? 2 : 1);
        if (bytes > rec.Size)
            return false;
        const uint8_t* s = At(rec, offString, uint32_t(bytes));
        if (!s)
            return false;
        // Wide text is taken as little-endian UTF-16 code units with no conversion. Narrow text is
        // decoded through the selected font's character set.
        if (wide) {
            t.Text.resize(qsizetype(chars));
            for (uint32_t i = 0; i < chars; ++i)
                t.Text[qsizetype(i)] = QChar(Le16(s + 2 * i));
        } else {
            t.Text = DecodeAnsiText(s, chars, CharSet);
        }
        if (offDx) {
            const bool pdy = t.Options & ETO_PDY;
            // With ETO_PDY the spacing array holds dx and dy pairs, 8 bytes per character.
            // Example: with 3 characters it is 24 bytes, Dx[1] is read at d + 8 and Dy[1] at d +
            // 12.
            const uint64_t dxBytes = uint64_t(chars) * 4 * (pdy ? 2 : 1);
            const uint8_t* d = dxBytes <= rec.Size ? At(rec, offDx, uint32_t(dxBytes)) : nullptr;
            if (!d)
                return false;
            t.Dx.resize(chars);
            if (pdy)
                t.Dy.resize(chars);
            for (uint32_t i = 0; i < chars; ++i) {
                t.Dx[i] = int32_t(Le32(d + 4 * i * (pdy ? 2 : 1)));
                if (pdy)
                    t.Dy[i] = int32_t(Le32(d + 8 * i + 4));
            }
        }
    }
    P.TextOut(t);
    return true;
}

// Reads a region data block of size bytes at the reader and adds its non-empty rectangles to out.
bool TEmfPlayback::Region(TByteReader& r, uint32_t size, TMetaRegion& out)
{
    // A region data header (size, type, count, byte size, bounds), then the rectangles.
    if (size < 32 || !r.Has(size))
        return false;
    const size_t start = r.Pos();
    r.Skip(8);
    const uint32_t count = r.U32();
    r.Skip(4 + 16);
    // The 32-byte header must be followed by at least count rectangles of 16 bytes each. Example:
    // size 64 allows at most 2.
    if (!r.Ok() || uint64_t(count) * 16 > size - 32)
        return false;
    out.Rects.reserve(count);
    // Coordinates far beyond any picture are pulled in, so that no rectangle edge overflows.
    static constexpr int32_t Limit = 1 << 24;
    // With every edge inside plus or minus 2^24, a width such as rt - l is at most 2^25 and fits
    // in an int.
    auto clamp = [](int32_t v) { return std::clamp(v, -Limit, Limit); };
    for (uint32_t i = 0; i < count; ++i) {
        const int l = clamp(r.I32()), t = clamp(r.I32()), rt = clamp(r.I32()), b = clamp(r.I32());
        // Empty or inverted rectangles are dropped instead of being stored with zero or negative
        // size.
        if (rt > l && b > t)
            out.Rects.emplace_back(l, t, rt - l, b - t);
    }
    // Seeking to the declared end skips any bytes the rectangles did not use, so the reader stays
    // lined up with the block's size.
    r.Seek(start + size);
    return r.Ok();
}

// Handles the region records. The clip selection record has its own layout of size, mode and
// region data. The others carry bounds, a region size, a brush index for fill and frame, and a
// frame width and height for frame.
bool TEmfPlayback::RegionRecord(const TMetaRecord& rec, TByteReader& r)
{
    TMetaRegion region;
    if (rec.Type == EMR_EXTSELECTCLIPRGN) {
        const uint32_t size = r.U32(), mode = r.U32();
        if (!r.Ok())
            return false;
        // No data with RGN_COPY sets the default (no) clipping.
        if (size == 0) {
            P.SelectClipRegion(nullptr, mode, false);
            return true;
        }
        if (!Region(r, size, region))
            return false;
        P.SelectClipRegion(&region, mode, false);
        return true;
    }
    // Defaults of brush 0 and a 1 by 1 frame apply to records that do not carry those fields.
    r.Skip(16); // bounds
    const uint32_t size = r.U32();
    uint32_t brush = 0;
    double w = 1, h = 1;
    if (rec.Type == EMR_FILLRGN || rec.Type == EMR_FRAMERGN)
        brush = r.U32();
    if (rec.Type == EMR_FRAMERGN) {
        w = r.I32();
        h = r.I32();
    }
    if (!r.Ok() || !Region(r, size, region))
        return false;
    // Fill and frame with an index that holds no brush draw nothing. Paint passes no brush at all,
    // and invert needs none.
    std::shared_ptr<const TMetaBrush> b = Get<TMetaBrush>(brush);
    switch (rec.Type) {
    case EMR_FILLRGN:
        if (b)
            P.FillRegion(region, b.get());
        break;
    case EMR_FRAMERGN:
        if (b)
            P.FrameRegion(region, b.get(), w, h);
        break;
    case EMR_PAINTRGN: P.FillRegion(region, nullptr); break;
    default: P.InvertRegion(region); break;
    }
    return true;
}

// Decodes the three bitmap record layouts into one TMetaBlit. Field order differs per record, so
// each branch reads its own sequence before the shared check and bitmap decoding.
bool TEmfPlayback::Blit(const TMetaRecord& rec, TByteReader& r)
{
    r.Skip(16); // bounds
    TMetaBlit b;
    uint32_t offBmi = 0, cbBmi = 0, offBits = 0, cbBits = 0, usage = 0;
    double srcX = 0, srcY = 0, srcW = 0, srcH = 0;
    bool dibOrigin = false; // source rectangle counted from the bottom of a bottom-up DIB
    uint32_t startScan = 0, scans = 0;
    if (rec.Type == EMR_BITBLT || rec.Type == EMR_STRETCHBLT) {
        const double x = r.I32(), y = r.I32(), w = r.I32(), h = r.I32();
        b.Rop = r.U32();
        srcX = r.I32();
        srcY = r.I32();
        r.Skip(24 + 4); // source transform, source background colour
        usage = r.U32();
        offBmi = r.U32();
        cbBmi = r.U32();
        offBits = r.U32();
        cbBits = r.U32();
        srcW = w;
        srcH = h;
        // A plain BitBlt copies a source of the destination's size. Only the stretch variant gives
        // its own source width and height.
        if (rec.Type == EMR_STRETCHBLT) {
            srcW = r.I32();
            srcH = r.I32();
        }
        b.Dest = QRectF(x, y, w, h);
    } else if (rec.Type == EMR_STRETCHDIBITS) {
        const double x = r.I32(), y = r.I32();
        srcX = r.I32();
        srcY = r.I32();
        srcW = r.I32();
        srcH = r.I32();
        offBmi = r.U32();
        cbBmi = r.U32();
        offBits = r.U32();
        cbBits = r.U32();
        usage = r.U32();
        b.Rop = r.U32();
        const double w = r.I32(), h = r.I32();
        b.Dest = QRectF(x, y, w, h);
        dibOrigin = true;
    } else { // EMR_SETDIBITSTODEVICE
        const double x = r.I32(), y = r.I32();
        srcX = r.I32();
        srcY = r.I32();
        srcW = r.I32();
        srcH = r.I32();
        offBmi = r.U32();
        cbBmi = r.U32();
        offBits = r.U32();
        cbBits = r.U32();
        usage = r.U32();
        startScan = r.U32();
        scans = r.U32();
        // This layout has no separate destination size, so the destination takes the source width
        // and height.
        b.Dest = QRectF(x, y, srcW, srcH);
        dibOrigin = true;
    }
    if (!r.Ok())
        return false;
    QImage image;
    // A record with no bitmap header still reaches the player. In that case b.Source stays unset
    // and only the destination and raster operation are passed on.
    if (cbBmi > 0) {
        const uint8_t* info = At(rec, offBmi, cbBmi);
        const uint8_t* bits = cbBits ? At(rec, offBits, cbBits) : nullptr;
        if (!info || (cbBits && !bits))
            return false;
        bool bottomUp = false;
        // A bitmap that DecodeDib rejects is not counted as a record error. Playback goes on and
        // only this image is missing.
        if (!DecodeDib(info, cbBmi, bits, cbBits, usage, P, image, bottomUp))
            return true; // a bitmap we cannot read is left out
        // A band of scan lines counts its source rows from its own first line.
        if (rec.Type == EMR_SETDIBITSTODEVICE && scans > 0 && uint32_t(image.height()) == scans)
            srcY -= startScan;
        // Source points to the local image, so it is valid only during the P.Blit call below.
        b.Source = &image;
        b.Src = dibOrigin ? DibSourceRect(srcX, srcY, srcW, srcH, image.height(), bottomUp)
                          : QRectF(srcX, srcY, srcW, srcH);
    }
    P.Blit(b);
    return true;
}

// Stores a bitmap brush under its index. The header and bits must lie inside the record, or the
// record fails.
bool TEmfPlayback::PatternBrush(const TMetaRecord& rec, TByteReader& r, bool mono)
{
    const uint32_t ih = r.U32(), usage = r.U32(), offBmi = r.U32(), cbBmi = r.U32(), offBits = r.U32(),
                   cbBits = r.U32();
    if (!r.Ok())
        return false;
    const uint8_t* info = At(rec, offBmi, cbBmi);
    const uint8_t* bits = cbBits ? At(rec, offBits, cbBits) : nullptr;
    if (!info || (cbBits && !bits))
        return false;
    auto brush = std::make_shared<TMetaBrush>();
    brush->Style = BS_DIBPATTERNPT;
    bool bottomUp = false;
    // A monochrome brush always decodes with DIB_RGB_COLORS, ignoring the usage field read from
    // the record.
    if (!DecodeDib(info, cbBmi, bits, cbBits, mono ? DIB_RGB_COLORS : usage, P, brush->Pattern, bottomUp)) {
        // A pattern that cannot be decoded is still stored, as a null brush, so later selections
        // and deletions of its index find an object.
        brush->Style = BS_NULL;
    } else if (mono) {
        // Only the bit values count: dark pixels take the text colour, light ones the background.
        brush->Monochrome = true;
        for (int y = 0; y < brush->Pattern.height(); ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(brush->Pattern.scanLine(y));
            for (int x = 0; x < brush->Pattern.width(); ++x)
                row[x] = qGray(row[x]) > 127 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
        }
    }
    P.PutObject(ih, std::shared_ptr<const TMetaBrush>(std::move(brush)));
    return true;
}

// Builds a pen from either the short or the extended pen layout and stores it under its index.
bool TEmfPlayback::Pen(TByteReader& r, bool extended)
{
    const uint32_t ih = r.U32();
    auto pen = std::make_shared<TMetaPen>();
    if (!extended) {
        pen->Style = r.U32();
        pen->Width = r.I32();
        // Skips the unused second half of the pen's width field.
        r.Skip(4);
        pen->Color = r.U32();
        if (!r.Ok())
            return false;
        // A short-form pen wider than one unit becomes geometric, and dashed and dotted styles
        // lose their style bits.
        if (pen->Width > 1) {
            pen->Style |= PS_GEOMETRIC;
            const uint32_t style = pen->Style & PS_STYLE_MASK;
            if (style >= PS_DASH && style <= PS_DASHDOTDOT)
                pen->Style &= ~PS_STYLE_MASK;
        }
    } else {
        r.Skip(16); // bitmap offsets and sizes of a pattern pen
        pen->Style = r.U32();
        pen->Width = r.U32();
        const uint32_t brushStyle = r.U32();
        pen->Color = r.U32();
        r.Skip(4); // hatch
        // The style entry count is checked against the record in full, but only the first 16
        // entries are kept.
        const uint32_t entries = r.U32();
        if (!r.Ok() || !r.Has(uint64_t(entries) * 4))
            return false;
        for (uint32_t i = 0; i < entries && i < 16; ++i)
            pen->UserStyle.push_back(r.U32());
        // A pen whose brush style is null draws nothing whatever its own style.
        if (brushStyle == BS_NULL)
            pen->Style = (pen->Style & ~PS_STYLE_MASK) | PS_NULL;
    }
    P.PutObject(ih, std::shared_ptr<const TMetaPen>(std::move(pen)));
    return true;
}

// Reads the logical font fields, then a face name of at most 32 UTF-16 units that ends at the
// first zero.
bool TEmfPlayback::Font(TByteReader& r)
{
    const uint32_t ih = r.U32();
    auto font = std::make_shared<TMetaFont>();
    font->Height = r.I32();
    font->Width = r.I32();
    font->Escapement = r.I32();
    font->Orientation = r.I32();
    font->Weight = r.I32();
    font->Italic = r.U8();
    font->Underline = r.U8();
    font->StrikeOut = r.U8();
    font->CharSet = r.U8();
    // The two single-byte fields skipped here and the one skipped after Quality are not kept.
    r.Skip(2);
    font->Quality = r.U8();
    r.Skip(1);
    if (!r.Ok())
        return false;
    // The name length is limited by the bytes left in the record, so a short record gives a
    // shorter name instead of a failure.
    const size_t n = std::min<size_t>(r.Remaining() / 2, 32);
    const uint8_t* face = r.Take(n * 2);
    for (size_t i = 0; i < n && face; ++i) {
        const char16_t c = Le16(face + 2 * i);
        if (!c)
            break;
        font->Face.append(QChar(c));
    }
    P.PutObject(ih, std::shared_ptr<const TMetaFont>(std::move(font)));
    return true;
}

} // namespace

// Checks the size first, so the reads at bytes 0 and 40 stay inside the buffer.
bool IsEnhancedMetafile(const uint8_t* data, size_t size)
{
    return size >= MinHeaderSize && Le32(data) == EMR_HEADER && Le32(data + 40) == EmfSignature;
}

// Splits an enhanced metafile into its header and a list of records. Each record's Params points
// into data, so data must outlive doc. The header record is not stored as a record, and parsing
// stops at the end record without storing it.
bool EmfParse(const uint8_t* data, size_t size, TMetaDoc& doc, TIEStatus& status)
{
    // doc is reset before any check, so on failure the caller never sees records from an earlier
    // parse.
    doc = TMetaDoc();
    doc.Enhanced = true;
    if (!IsEnhancedMetafile(data, size)) {
        status.Set(TIEFailure::NotThisFormat, "not an EMF file: no header record with the EMF signature");
        return false;
    }
    const uint32_t headerSize = Le32(data + 4);
    if (headerSize < MinHeaderSize) {
        status.Set(TIEFailure::Corrupt, "EMF: header record of " + std::to_string(headerSize)
                + " bytes is shorter than " + std::to_string(MinHeaderSize));
        return false;
    }
    if (headerSize > size) {
        status.Set(TIEFailure::Truncated, "EMF: the file ends inside its header");
        return false;
    }
    // The reader is limited to the header record, so header fields can never read into the records
    // that follow.
    TByteReader r(data, headerSize);
    r.Skip(8);
    TEmfHeader& h = doc.Emf;
    for (int32_t& v : h.Bounds)
        v = r.I32();
    for (int32_t& v : h.Frame)
        v = r.I32();
    // Handles gives the size of the object table that EmfPlay sets up before playback.
    r.Skip(4 + 4 + 4 + 4); // signature, version, bytes, records
    h.Handles = r.U16();
    r.Skip(2); // reserved
    const uint32_t descriptionChars = r.U32(), descriptionOffset = r.U32();
    r.Skip(4); // palette entries
    h.DeviceW = r.I32();
    h.DeviceH = r.I32();
    h.MillimetresW = r.I32();
    h.MillimetresH = r.I32();
    // Writers of the short header put the description (or the pixel format) straight after it,
    // inside the header record: those bytes are no micrometre size.
    auto clearOfHeader = [&](uint32_t count, uint32_t offset, uint32_t end) { return count == 0 || offset >= end; };
    const bool hasPixelFormat = headerSize >= 100 && clearOfHeader(descriptionChars, descriptionOffset, 100);
    const bool hasMicrometres = hasPixelFormat && headerSize >= 108
        && clearOfHeader(descriptionChars, descriptionOffset, 108)
        && clearOfHeader(Le32(data + 88), Le32(data + 92), 108);
    if (hasMicrometres) {
        // The micrometre size is the more precise one when a writer gives it.
        r.Seek(100);
        const int32_t umW = r.I32(), umH = r.I32();
        if (r.Ok() && umW > 0 && umH > 0) {
            h.MillimetresW = umW / 1000.0;
            h.MillimetresH = umH / 1000.0;
        }
    }
    if (!r.Ok()) {
        status.Set(TIEFailure::Corrupt, "EMF: header record of " + std::to_string(headerSize)
                + " bytes is shorter than its fields");
        return false;
    }

    // The loop keeps pos <= size, because a record longer than the bytes left is rejected before
    // pos moves past it.
    size_t pos = headerSize;
    while (true) {
        // Reaching the end of the data without an end record counts as truncation, even when all
        // the records before it were well formed.
        if (size - pos < 8) {
            status.Set(TIEFailure::Truncated, "EMF: the file ends before its end record");
            return false;
        }
        const uint32_t type = Le32(data + pos), length = Le32(data + pos + 4);
        const std::string name = RecordName(doc.Records.size(), type);
        if (length < 8) {
            status.Set(TIEFailure::Corrupt,
                "EMF: " + name + " of " + std::to_string(length) + " bytes is shorter than its header");
            return false;
        }
        if (length > size - pos) {
            status.Set(TIEFailure::Truncated,
                "EMF: " + name + " of " + std::to_string(length) + " bytes runs past the end of the file");
            return false;
        }
        // Anything after the end record is ignored.
        if (type == EMR_EOF)
            return true;
        doc.Records.push_back({ type, data + pos + 8, size_t(length) - 8 });
        pos += length;
    }
}

// Plays the parsed records in order into player. It stops at the first record that Play rejects,
// or when the abort flag is found set.
bool EmfPlay(const TMetaDoc& doc, TMetaPlayer& player, const bool* abortFlag, TIEStatus& status)
{
    // The object table and reference device come from the header and must be set before any record
    // creates or selects objects.
    player.ResizeObjectTable(doc.Emf.Handles);
    player.SetReferenceDevice(doc.Emf.DeviceW, doc.Emf.DeviceH, doc.Emf.MillimetresW, doc.Emf.MillimetresH);
    TEmfPlayback playback(player);
    for (size_t i = 0; i < doc.Records.size(); ++i) {
        // The abort flag is polled only every 256 records, starting with the first, so a request
        // takes effect within 256 records.
        if ((i & 255) == 0 && abortFlag && *abortFlag)
            return false;
        if (!playback.Play(doc.Records[i])) {
            status.Set(TIEFailure::Corrupt,
                "EMF: " + RecordName(i, doc.Records[i].Type) + " does not hold what its fields declare");
            return false;
        }
    }
    return true;
}

namespace {

// Lists the record types that put pixels down, including some that Play does not handle.
// EmfDrawsOnlyInEmfPlus uses it to tell whether the plain records draw anything.
bool GdiDraws(uint32_t type)
{
    switch (type) {
    case EMR_POLYBEZIER:
    case EMR_POLYGON:
    case EMR_POLYLINE:
    case EMR_POLYBEZIERTO:
    case EMR_POLYLINETO:
    case EMR_POLYPOLYLINE:
    case EMR_POLYPOLYGON:
    case EMR_SETPIXELV:
    case EMR_ANGLEARC:
    case EMR_ELLIPSE:
    case EMR_RECTANGLE:
    case EMR_ROUNDRECT:
    case EMR_ARC:
    case EMR_CHORD:
    case EMR_PIE:
    case EMR_LINETO:
    case EMR_ARCTO:
    case EMR_POLYDRAW:
    case EMR_FILLPATH:
    case EMR_STROKEANDFILLPATH:
    case EMR_STROKEPATH:
    case EMR_FILLRGN:
    case EMR_FRAMERGN:
    case EMR_INVERTRGN:
    case EMR_PAINTRGN:
    case EMR_BITBLT:
    case EMR_STRETCHBLT:
    case 78: // mask blit
    case 79: // parallelogram blit
    case EMR_SETDIBITSTODEVICE:
    case EMR_STRETCHDIBITS:
    case EMR_EXTTEXTOUTA:
    case EMR_EXTTEXTOUTW:
    case EMR_POLYBEZIER16:
    case EMR_POLYGON16:
    case EMR_POLYLINE16:
    case EMR_POLYBEZIERTO16:
    case EMR_POLYLINETO16:
    case EMR_POLYPOLYLINE16:
    case EMR_POLYPOLYGON16:
    case EMR_POLYDRAW16:
    case EMR_POLYTEXTOUTA:
    case EMR_POLYTEXTOUTW:
    case 108: // small text
    case 114: // alpha blend
    case 116: // transparent blit
    case 118: // gradient fill
        return true;
    default: return false;
    }
}

// An EMF+ comment: its data size, "EMF+", then records of a 12-byte header (type, flags, size,
// data size). Clear (0x4009) up to DrawString (0x401C) and DrawDriverString (0x4036) put pixels down.
bool EmfPlusDraws(const TMetaRecord& rec)
{
    constexpr uint32_t EmfPlusId = 0x2B464D45;
    if (rec.Type != EMR_GDICOMMENT || rec.Size < 8 || Le32(rec.Params + 4) != EmfPlusId)
        return false;
    // The first Params field is the comment's data size. Adding 4 covers that size field itself,
    // and the record size caps the total, so a size that is too large cannot read past the record.
    const size_t end = std::min<size_t>(rec.Size, size_t(Le32(rec.Params)) + 4);
    // EMF+ records start at byte 8, after the size and the identifier. The loop runs only while a
    // whole 12-byte record header fits before end.
    for (size_t pos = 8; end >= 12 && pos <= end - 12;) {
        // Only the low 16 bits of the first header field hold the EMF+ record type.
        const uint32_t type = uint32_t(rec.Params[pos]) | uint32_t(rec.Params[pos + 1]) << 8;
        if ((type >= 0x4009 && type <= 0x401C) || type == 0x4036)
            return true;
        const uint32_t size = Le32(rec.Params + pos + 4);
        // A record size under 12 would leave pos where it is or move it back, so the scan gives up
        // instead of looping.
        if (size < 12)
            return false;
        pos += size;
    }
    return false;
}

} // namespace

// Returns true only for an enhanced metafile in which no record is of a drawing type and at least
// one EMF+ comment draws. A single drawing record gives false at once.
bool EmfDrawsOnlyInEmfPlus(const TMetaDoc& doc)
{
    if (!doc.Enhanced)
        return false;
    bool plus = false;
    for (const TMetaRecord& rec : doc.Records) {
        if (GdiDraws(rec.Type))
            return false;
        plus = plus || EmfPlusDraws(rec);
    }
    return plus;
}

// Builds the name used in error messages. The index is shown counting from 1 and the type as at
// least four hex digits. Example: index 0 and type 0x51 give "record 1 (type 0x0051)".
std::string RecordName(size_t index, uint32_t type)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", unsigned(type));
    return "record " + std::to_string(index + 1) + " (type " + hex + ")";
}

} // namespace pixmill::metafile
