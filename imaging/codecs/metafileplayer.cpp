// The device context of the metafile player: mapping, saved states, the object table and clipping.
#include "metafileplayer.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <algorithm>
#include <cmath>

namespace pixmill::metafile {

namespace {

// Output coordinates are kept well inside the range the rasteriser's fixed-point arithmetic handles;
// anything farther out is off the largest canvas by millions of pixels anyway.
constexpr double CoordLimit = 4194304.0;
// Caps the object table: ResizeObjectTable clamps its size to this and PutObject refuses any index
// at or above it.
constexpr size_t MaxObjects = 65536;
// SaveDC drops pushes past this count, so a later RestoreDC by a save number above 4096 finds
// nothing and is ignored.
constexpr size_t MaxSavedStates = 4096;

// A non-finite value becomes 0, not an end of the range; a finite one is clamped, so 5e6 gives
// 4194304 and -5e6 gives -4194304.
double Safe(double v)
{
    if (!std::isfinite(v))
        return 0;
    return std::clamp(v, -CoordLimit, CoordLimit);
}

// Only the six affine entries are checked; the perspective entries of the QTransform are not
// looked at.
bool Finite(const QTransform& t)
{
    return std::isfinite(t.m11()) && std::isfinite(t.m12()) && std::isfinite(t.m21()) && std::isfinite(t.m22())
        && std::isfinite(t.dx()) && std::isfinite(t.dy());
}

// Extents are whole numbers scaled with truncating division; an extent that comes out as zero
// becomes one.
QPointF ScaledExtent(const QPointF& ext, double xNum, double xDenom, double yNum, double yDenom)
{
    // Zero always becomes +1 whatever its sign: extent 3 scaled by 1/4 is trunc(0.75) = 0 and
    // becomes 1, and -3 scaled by 1/4 gives -0, which also becomes +1.
    auto scale = [](double v, double num, double denom) {
        const double r = std::trunc(v * num / denom);
        return r != 0 ? r : 1.0;
    };
    return QPointF(scale(ext.x(), xNum, xDenom), scale(ext.y(), yNum, yDenom));
}

// The palette a device context starts with: the twenty reserved system colours.
const QRgb DefaultPalette[20] = { qRgb(0, 0, 0), qRgb(128, 0, 0), qRgb(0, 128, 0), qRgb(128, 128, 0), qRgb(0, 0, 128),
    qRgb(128, 0, 128), qRgb(0, 128, 128), qRgb(192, 192, 192), qRgb(192, 220, 192), qRgb(166, 202, 240),
    qRgb(255, 251, 240), qRgb(160, 160, 164), qRgb(128, 128, 128), qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(255, 255, 0),
    qRgb(0, 0, 255), qRgb(255, 0, 255), qRgb(0, 255, 255), qRgb(255, 255, 255) };

} // namespace

// With a null target or a null image no painter is made, but the state is still set up. The stock
// pen, brush and font are selected, and M is computed from the default state before any record is
// played.
TMetaPlayer::TMetaPlayer(QImage* target)
    : Target(target)
{
    // Fonts need the platform's font database, which only a QGuiApplication provides.
    FontsUsable = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
    if (Target && !Target->isNull()) {
        Painter = std::make_unique<QPainter>(Target);
        Painter->setRenderHint(QPainter::Antialiasing, false);
        Painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    }
    SelectStockObject(7); // black pen
    SelectStockObject(0); // white brush
    SelectStockObject(13); // system font
    // Without this, M would not yet reflect the default state and Playback.
    UpdateTransform();
}

TMetaPlayer::~TMetaPlayer()
{
    // Ending the painter here finishes the drawing into Target before the image is used.
    if (Painter)
        Painter->end();
}

void TMetaPlayer::SetReferenceDevice(int pixelsW, int pixelsH, double millimetresW, double millimetresH)
{
    // Values are taken only if all four are positive; otherwise the previous reference stays. This
    // keeps the divisions in FixIsotropic and the fixed-mode extents in SetMapMode away from zero.
    if (pixelsW > 0 && pixelsH > 0 && millimetresW > 0 && millimetresH > 0) {
        RefPixelsW = pixelsW;
        RefPixelsH = pixelsH;
        RefMillimetresW = millimetresW;
        RefMillimetresH = millimetresH;
    }
}

void TMetaPlayer::SetPlayback(const QTransform& t)
{
    // Playback is the last factor of M, so it maps page space to target pixels. RegionToDevice
    // applies it alone to regions given in device units.
    Playback = t;
    UpdateTransform();
}

void TMetaPlayer::FixViewport(const QPointF& org, const QPointF& ext)
{
    // From now on UpdateTransform uses FixedOrg and FixedExt instead of the state's viewport.
    // SetMapMode, SetViewportOrg, SetViewportExt and OffsetViewportOrg are ignored, and
    // SetWindowExt skips FixIsotropic.
    ViewportFixed = true;
    FixedOrg = org;
    FixedExt = ext;
    State.MapMode = MM_ANISOTROPIC;
    UpdateTransform();
}

// ---------------------------------------------------------------------------------------------
// Transforms

void TMetaPlayer::UpdateTransform()
{
    const QPointF vpOrg = ViewportFixed ? FixedOrg : State.VpOrg;
    const QPointF vpExt = ViewportFixed ? FixedExt : State.VpExt;
    // The isotropic mode's equal units are kept in the extents themselves (FixIsotropic).
    const double sx = State.WinExt.x() != 0 ? vpExt.x() / State.WinExt.x() : 1;
    // A zero window extent gives a scale of 1 rather than a division by zero.
    const double sy = State.WinExt.y() != 0 ? vpExt.y() / State.WinExt.y() : 1;
    // x' = vpOrg + (x - winOrg) * sx. For example, with WinOrg (100,0), WinExt (1000,1000), VpExt
    // (500,-500) and VpOrg (0,0), sx = 0.5 and sy = -0.5, so logical (300,200) maps to (100,-100).
    const QTransform page(sx, 0, 0, sy, vpOrg.x() - State.WinOrg.x() * sx, vpOrg.y() - State.WinOrg.y() * sy);
    // In Qt's row-vector order the world transform applies first, then the page, then playback. If
    // the result is not finite the world is dropped, and if it is still not finite identity is
    // used.
    M = State.World * page * Playback;
    if (!Finite(M))
        M = page * Playback;
    if (!Finite(M))
        M = QTransform();
    // Cached for DeviceRect, which takes its rectangle path only when there is no rotation or
    // shear.
    MAxisAligned = std::fabs(M.m12()) < 1e-12 && std::fabs(M.m21()) < 1e-12;
}

QPointF TMetaPlayer::Dev(const QPointF& p) const
{
    const QPointF d = M.map(p);
    // Each coordinate is clamped separately with Safe.
    return QPointF(Safe(d.x()), Safe(d.y()));
}

QPointF TMetaPlayer::DevRound(const QPointF& p) const
{
    const QPointF d = Dev(p);
    // std::round rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    return QPointF(std::round(d.x()), std::round(d.y()));
}

bool TMetaPlayer::AxisAligned() const
{
    return MAxisAligned;
}

double TMetaPlayer::ScaleX() const
{
    // Length of the image of the logical unit x vector, (m11, m12), so rotation does not change
    // it.
    return std::hypot(M.m11(), M.m12());
}

double TMetaPlayer::ScaleY() const
{
    // Length of the image of the logical unit y vector, (m21, m22).
    return std::hypot(M.m21(), M.m22());
}

QPainterPath TMetaPlayer::MapPath(const QPainterPath& logical) const
{
    QPainterPath p = M.map(logical);
    // Clamp every point the way single points are clamped.
    for (int i = 0; i < p.elementCount(); ++i) {
        const QPainterPath::Element e = p.elementAt(i);
        // Only points that are out of range or not finite are rewritten; the others keep their
        // exact, unrounded positions, unlike DevRound.
        if (!std::isfinite(e.x) || !std::isfinite(e.y) || std::fabs(e.x) > CoordLimit || std::fabs(e.y) > CoordLimit)
            p.setElementPositionAt(i, Safe(e.x), Safe(e.y));
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// State

void TMetaPlayer::SaveDC()
{
    // The whole State is copied, including the clip, the path and the shared references to the
    // selected objects.
    if (Saved.size() < MaxSavedStates)
        Saved.push_back(State);
}

// For example, with three saves, -1 gives back = 1 and keep = 2: Saved[2] is restored and two
// saves remain. A value of 2 gives keep = 1: the second save is restored and one save remains.
// Zero, or any value out of range, is ignored.
void TMetaPlayer::RestoreDC(int relative)
{
    // Negative: that many states back; positive: the state of that save number.
    size_t keep;
    if (relative < 0) {
        // Widening to int64_t before negating keeps INT_MIN from overflowing.
        const size_t back = static_cast<size_t>(-static_cast<int64_t>(relative));
        if (back > Saved.size())
            return;
        keep = Saved.size() - back;
    } else {
        if (relative == 0 || static_cast<size_t>(relative) > Saved.size())
            return;
        keep = static_cast<size_t>(relative) - 1;
    }
    State = std::move(Saved[keep]);
    // Drops the restored entry and every later one.
    Saved.resize(keep);
    UpdateTransform();
}

// GDI keeps one logical unit equally long on both axes by shrinking the viewport extent of the
// longer one, measured in millimetres of the device, each time an extent changes; the window and
// viewport extents of the isotropic mode are therefore order dependent, as on Windows.
void TMetaPlayer::FixIsotropic()
{
    // xdim and ydim are millimetres per logical unit on each axis.
    const double mmPerPixelX = RefMillimetresW / RefPixelsW, mmPerPixelY = RefMillimetresH / RefPixelsH;
    const double xdim = std::fabs(State.VpExt.x() * mmPerPixelX / State.WinExt.x());
    const double ydim = std::fabs(State.VpExt.y() * mmPerPixelY / State.WinExt.y());
    // A zero window extent makes these infinite or NaN, and then the extents are left as they are.
    if (!std::isfinite(xdim) || !std::isfinite(ydim) || xdim == ydim)
        return;
    // Never shrunk to nothing: one device unit remains, in the extent's direction.
    auto shrink = [](double ext, double factor) {
        // Rounds half up: 1000 * 0.5 gives 500.
        const double v = std::floor(ext * factor + 0.5);
        return v != 0 ? v : (ext >= 0 ? 1.0 : -1.0);
    };
    // Example: a reference device of 1000x1000 px and 250x250 mm gives 0.25 mm/px. WinExt
    // (100,100) and VpExt (1000,500) give xdim 2.5 and ydim 1.25, so VpExt.x becomes 500 and both
    // axes then measure 1.25 mm per unit.
    if (xdim > ydim)
        State.VpExt.setX(shrink(State.VpExt.x(), ydim / xdim));
    else
        State.VpExt.setY(shrink(State.VpExt.y(), xdim / ydim));
}

void TMetaPlayer::SetMapMode(uint32_t mode)
{
    // Out-of-range modes are dropped, as is any change once the viewport is fixed.
    if (ViewportFixed || mode < MM_TEXT || mode > MM_ANISOTROPIC)
        return;
    // Choosing the scalable mode in force again keeps its extents.
    if (mode == State.MapMode && (mode == MM_ISOTROPIC || mode == MM_ANISOTROPIC))
        return;
    State.MapMode = mode;
    const double dw = RefPixelsW, dh = RefPixelsH;
    const double mw = RefMillimetresW, mh = RefMillimetresH;
    // The window gets the device size in units and the viewport gets the device pixels, with y
    // negated so that y grows upward. For example, MM_LOMETRIC on a device 210 mm and 2480 px wide
    // gives WinExt.x = 2100, so one unit is 0.1 mm.
    auto fixed = [&](double unitsPerMm) {
        State.WinExt = QPointF(mw * unitsPerMm, mh * unitsPerMm);
        State.VpExt = QPointF(dw, -dh);
    };
    switch (mode) {
    case MM_TEXT:
        State.WinExt = QPointF(1, 1);
        State.VpExt = QPointF(1, 1);
        break;
    case MM_LOMETRIC: fixed(10); break;
    case MM_HIMETRIC: fixed(100); break;
    case MM_LOENGLISH: fixed(100 / 25.4); break;
    case MM_HIENGLISH: fixed(1000 / 25.4); break;
    case MM_TWIPS: fixed(1440 / 25.4); break;
    // These extents already give 0.1 mm per unit on both axes, so FixIsotropic is not needed here.
    case MM_ISOTROPIC: fixed(10); break;
    // Because of the early return above, this is reached only when switching from another mode, so
    // that mode's extents carry over.
    default: break; // MM_ANISOTROPIC keeps the extents
    }
    UpdateTransform();
}

void TMetaPlayer::SetWindowOrg(double x, double y)
{
    State.WinOrg = QPointF(x, y);
    UpdateTransform();
}

void TMetaPlayer::SetWindowExt(double x, double y)
{
    // Extents only count in the two scalable modes; zero would divide by nothing.
    if ((State.MapMode != MM_ISOTROPIC && State.MapMode != MM_ANISOTROPIC) || x == 0 || y == 0)
        return;
    State.WinExt = QPointF(x, y);
    // A fixed viewport is not taken from State.VpExt, so there is nothing to correct.
    if (State.MapMode == MM_ISOTROPIC && !ViewportFixed)
        FixIsotropic();
    UpdateTransform();
}

void TMetaPlayer::SetViewportOrg(double x, double y)
{
    if (ViewportFixed)
        return;
    State.VpOrg = QPointF(x, y);
    UpdateTransform();
}

void TMetaPlayer::SetViewportExt(double x, double y)
{
    if (ViewportFixed || (State.MapMode != MM_ISOTROPIC && State.MapMode != MM_ANISOTROPIC) || x == 0 || y == 0)
        return;
    State.VpExt = QPointF(x, y);
    // The correction runs after every viewport change as well, so SetWindowExt then SetViewportExt
    // can give different extents than the reverse order.
    if (State.MapMode == MM_ISOTROPIC)
        FixIsotropic();
    UpdateTransform();
}

void TMetaPlayer::OffsetWindowOrg(double dx, double dy)
{
    State.WinOrg += QPointF(dx, dy);
    UpdateTransform();
}

void TMetaPlayer::OffsetViewportOrg(double dx, double dy)
{
    if (ViewportFixed)
        return;
    State.VpOrg += QPointF(dx, dy);
    UpdateTransform();
}

void TMetaPlayer::ScaleWindowExt(double xNum, double xDenom, double yNum, double yDenom)
{
    if (xNum == 0 || xDenom == 0 || yNum == 0 || yDenom == 0)
        return;
    // Going through SetWindowExt means the call is ignored outside the scalable modes and still
    // gets the isotropic correction. For example, 1000 scaled by 1/3 gives trunc(333.3) = 333.
    const QPointF e = ScaledExtent(State.WinExt, xNum, xDenom, yNum, yDenom);
    SetWindowExt(e.x(), e.y());
}

void TMetaPlayer::ScaleViewportExt(double xNum, double xDenom, double yNum, double yDenom)
{
    if (xNum == 0 || xDenom == 0 || yNum == 0 || yDenom == 0)
        return;
    const QPointF e = ScaledExtent(State.VpExt, xNum, xDenom, yNum, yDenom);
    SetViewportExt(e.x(), e.y());
}

void TMetaPlayer::SetWorldTransform(const QTransform& t)
{
    // A singular or non-finite transform is rejected and the world transform stays unchanged.
    if (!Finite(t) || t.determinant() == 0)
        return;
    State.World = t;
    UpdateTransform();
}

void TMetaPlayer::ModifyWorldTransform(const QTransform& t, uint32_t mode)
{
    QTransform w = State.World;
    switch (mode) {
    case MWT_IDENTITY: w = QTransform(); break;
    // In Qt's row-vector order t * w applies t first, then the existing world transform.
    case MWT_LEFTMULTIPLY: w = t * w; break;
    case MWT_RIGHTMULTIPLY: w = w * t; break;
    case MWT_SET: w = t; break;
    default: return;
    }
    if (!Finite(w) || w.determinant() == 0)
        return;
    State.World = w;
    UpdateTransform();
}

void TMetaPlayer::MoveTo(const QPointF& p)
{
    // CurPos stays in logical units, while a recorded path stores the rounded device point, so
    // later mapping changes do not move what is already recorded.
    State.CurPos = p;
    if (State.Recording)
        State.Path.moveTo(DevRound(p));
}

// ---------------------------------------------------------------------------------------------
// Objects

void TMetaPlayer::ResizeObjectTable(size_t n)
{
    // Shrinking discards the objects past n; FirstFree may then exceed the size, which AddObject's
    // loop handles.
    Objects.resize(std::min(n, MaxObjects));
}

bool TMetaPlayer::PutObject(size_t index, TMetaObject object)
{
    if (index >= MaxObjects)
        return false;
    // Grows the table on demand and overwrites any object already in that slot.
    if (index >= Objects.size())
        Objects.resize(index + 1);
    Objects[index] = std::move(object);
    return true;
}

// The table never grows here; -1 means every slot is taken. For example, with slots 0 and 1 taken
// and 2 empty, this returns 2 and FirstFree becomes 3.
int TMetaPlayer::AddObject(TMetaObject object)
{
    // Slots below FirstFree are all taken, so a long run of creations does not rescan them.
    for (size_t i = FirstFree; i < Objects.size(); ++i) {
        if (std::holds_alternative<std::monostate>(Objects[i])) {
            Objects[i] = std::move(object);
            FirstFree = i + 1;
            return static_cast<int>(i);
        }
    }
    // The next call skips the scan until DeleteObject lowers FirstFree.
    FirstFree = Objects.size();
    return -1;
}

const TMetaObject* TMetaPlayer::Object(size_t index) const
{
    return index < Objects.size() ? &Objects[index] : nullptr;
}

// Empty slots and other kinds of object are ignored. A region replaces the clip in logical units
// instead of being kept as a selection.
void TMetaPlayer::SelectObject(size_t index)
{
    const TMetaObject* o = Object(index);
    if (!o)
        return;
    if (auto p = std::get_if<std::shared_ptr<const TMetaPen>>(o))
        State.Pen = *p;
    else if (auto b = std::get_if<std::shared_ptr<const TMetaBrush>>(o))
        State.Brush = *b;
    else if (auto f = std::get_if<std::shared_ptr<const TMetaFont>>(o))
        State.Font = *f;
    else if (auto pal = std::get_if<std::shared_ptr<const TMetaPalette>>(o))
        State.Palette = *pal;
    else if (auto r = std::get_if<std::shared_ptr<const TMetaRegion>>(o))
        SelectClipRegion(r->get(), RGN_COPY, true);
}

void TMetaPlayer::SelectStockObject(uint32_t id)
{
    // Colours are packed with red in the low byte, as ColorRef reads them; ids not listed, such as
    // 9 or anything above 19, change nothing.
    auto brush = [](uint32_t style, uint32_t color) {
        auto b = std::make_shared<TMetaBrush>();
        b->Style = style;
        b->Color = color;
        return b;
    };
    auto pen = [](uint32_t style, uint32_t color) {
        auto p = std::make_shared<TMetaPen>();
        p->Style = style;
        p->Color = color;
        return p;
    };
    switch (id) {
    case 0: State.Brush = brush(BS_SOLID, 0xFFFFFF); break;
    case 1: State.Brush = brush(BS_SOLID, 0xC0C0C0); break;
    case 2: State.Brush = brush(BS_SOLID, 0x808080); break;
    case 3: State.Brush = brush(BS_SOLID, 0x404040); break;
    case 4: State.Brush = brush(BS_SOLID, 0); break;
    case 5: State.Brush = brush(BS_NULL, 0); break;
    case 6: State.Pen = pen(PS_SOLID, 0xFFFFFF); break;
    case 7: State.Pen = pen(PS_SOLID, 0); break;
    case 8: State.Pen = pen(PS_NULL, 0); break;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 16:
    case 17: State.Font = std::make_shared<TMetaFont>(); break;
    // With no palette selected, PaletteColor falls back to the twenty default colours.
    case 15: State.Palette.reset(); break;
    case 18: State.Brush = brush(BS_SOLID, 0xFFFFFF); break;
    case 19: State.Pen = pen(PS_SOLID, 0); break;
    default: break;
    }
}

void TMetaPlayer::DeleteObject(size_t index)
{
    // A selected object stays in use: the state holds its own reference.
    if (index < Objects.size()) {
        Objects[index] = std::monostate {};
        // Lowering FirstFree lets AddObject reuse the lowest freed slot.
        FirstFree = std::min(FirstFree, index);
    }
}

const TMetaBrush& TMetaPlayer::CurrentBrush() const
{
    static const TMetaBrush none = [] {
        TMetaBrush b;
        b.Style = BS_NULL;
        return b;
    }();
    // With no brush selected, a static null brush is returned, so callers always get a reference.
    return State.Brush ? *State.Brush : none;
}

const TMetaPen& TMetaPlayer::CurrentPen() const
{
    static const TMetaPen none = [] {
        TMetaPen p;
        p.Style = PS_NULL;
        return p;
    }();
    return State.Pen ? *State.Pen : none;
}

QRgb TMetaPlayer::PaletteColor(unsigned index) const
{
    if (State.Palette)
        return index < State.Palette->Entries.size() ? State.Palette->Entries[index] : qRgb(0, 0, 0);
    return index < 20 ? DefaultPalette[index] : qRgb(0, 0, 0);
}

// For example, 0x01000005 reads palette entry 5, while 0x00336699 gives red 0x99, green 0x66 and
// blue 0x33.
QRgb TMetaPlayer::ColorRef(uint32_t ref) const
{
    // High byte 1: an index into the selected palette; otherwise red, green, blue in the low bytes.
    if ((ref >> 24) == 1)
        return PaletteColor(ref & 0xFFFF);
    return qRgb(ref & 0xFF, (ref >> 8) & 0xFF, (ref >> 16) & 0xFF);
}

// ---------------------------------------------------------------------------------------------
// Clipping

QRegion TMetaPlayer::DeviceRect(double l, double t, double r, double b) const
{
    if (AxisAligned()) {
        // The corners are rounded and ordered, and the region covers x1 to x2 - 1, so the right
        // and bottom edges are exclusive. For example, l = 0 and r = 10 under identity give 10
        // pixels, and equal edges give an empty region.
        const QPointF a = DevRound(QPointF(l, t)), c = DevRound(QPointF(r, b));
        const int x1 = int(std::min(a.x(), c.x())), x2 = int(std::max(a.x(), c.x()));
        const int y1 = int(std::min(a.y(), c.y())), y2 = int(std::max(a.y(), c.y()));
        return QRegion(x1, y1, x2 - x1, y2 - y1);
    }
    QPolygonF poly;
    // With rotation or shear, the four mapped corners form a polygon; toPolygon makes the points
    // whole numbers.
    poly << Dev(QPointF(l, t)) << Dev(QPointF(r, t)) << Dev(QPointF(r, b)) << Dev(QPointF(l, b));
    return QRegion(poly.toPolygon());
}

QRegion TMetaPlayer::RegionToDevice(const TMetaRegion& region, bool logicalUnits) const
{
    QRegion out;
    if (logicalUnits) {
        for (const QRect& r : region.Rects)
            out += DeviceRect(r.left(), r.top(), double(r.left()) + r.width(), double(r.top()) + r.height());
        return out;
    }
    // Reference-device pixels: only the playback mapping applies.
    for (const QRect& r : region.Rects) {
        const QRectF m = Playback.mapRect(QRectF(r));
        // QRect(QPoint, QPoint) includes its corner point, hence the -1. For example, (0,0,10,10)
        // under identity gives right() = 10, corner 9 and width 10.
        const QRect d(QPoint(int(std::round(Safe(m.left()))), int(std::round(Safe(m.top())))),
            QPoint(int(std::round(Safe(m.right()))) - 1, int(std::round(Safe(m.bottom()))) - 1));
        out += d;
    }
    return out;
}

void TMetaPlayer::CombineClip(const QRegion& r, uint32_t mode)
{
    // Without a clip region everything is visible: a very large rectangle stands for it.
    const QRegion all(-int(CoordLimit), -int(CoordLimit), 2 * int(CoordLimit), 2 * int(CoordLimit));
    const QRegion current = State.HasClip ? State.Clip : all;
    // An unknown mode leaves both the clip and HasClip untouched.
    switch (mode) {
    case RGN_AND: State.Clip = current & r; break;
    case RGN_OR: State.Clip = current | r; break;
    case RGN_XOR: State.Clip = current ^ r; break;
    case RGN_DIFF: State.Clip = current - r; break;
    case RGN_COPY: State.Clip = r; break;
    default: return;
    }
    // An empty result still counts as a clip and hides everything; that is different from having
    // no clip.
    State.HasClip = true;
}

void TMetaPlayer::IntersectClipRect(double l, double t, double r, double b)
{
    CombineClip(DeviceRect(l, t, r, b), RGN_AND);
}

void TMetaPlayer::ExcludeClipRect(double l, double t, double r, double b)
{
    CombineClip(DeviceRect(l, t, r, b), RGN_DIFF);
}

void TMetaPlayer::OffsetClipRgn(double dx, double dy)
{
    if (!State.HasClip)
        return;
    // Taking the difference of two mapped points removes the translation part, so only scale and
    // rotation apply to the offset.
    const QPointF d = M.map(QPointF(dx, dy)) - M.map(QPointF(0, 0));
    const int ox = int(std::round(Safe(d.x()))), oy = int(std::round(Safe(d.y())));
    // The offset is checked against the region's bounding box, using four times CoordLimit as the
    // bound.
    const QRect b = State.Clip.boundingRect();
    // Moved that far, the region lies outside any picture: keep the coordinates in range instead.
    if (std::abs(int64_t(b.left()) + ox) > 4 * int64_t(CoordLimit)
        || std::abs(int64_t(b.top()) + oy) > 4 * int64_t(CoordLimit))
        State.Clip = QRegion();
    else
        State.Clip.translate(ox, oy);
}

void TMetaPlayer::SelectClipRegion(const TMetaRegion* region, uint32_t mode, bool logicalUnits)
{
    // A region given in device units skips the world and page mapping; see RegionToDevice.
    if (!region) {
        // No region with RGN_COPY removes the clip; the other modes need one.
        if (mode == RGN_COPY) {
            State.HasClip = false;
            State.Clip = QRegion();
        }
        return;
    }
    CombineClip(RegionToDevice(*region, logicalUnits), mode);
}

} // namespace pixmill::metafile
