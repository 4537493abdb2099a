// Figures, paths, pens and brushes of the metafile player.
#include "metafileplayer.h"

#include <QPainterPathStroker>
#include <algorithm>
#include <cmath>

namespace pixmill::metafile {

namespace {

// Upper bound for a geometric pen's width in output pixels; a huge width from a large scale would
// otherwise stroke an enormous outline.
constexpr double MaxPenWidth = 65536;

// Maps a binary raster operation to a Qt composition mode. Copy, black, white and unlisted values
// draw normally: black and white are produced by swapping the pen or brush colour in FillDevice
// and StrokeDevice, and R2_NOP is refused by BeginPaint.
QPainter::CompositionMode ModeForRop2(uint32_t rop2)
{
    switch (rop2) {
    case 2: return QPainter::RasterOp_NotSourceAndNotDestination; // R2_NOTMERGEPEN
    case 3: return QPainter::RasterOp_NotSourceAndDestination; // R2_MASKNOTPEN
    case 4: return QPainter::RasterOp_NotSource; // R2_NOTCOPYPEN
    case 5: return QPainter::RasterOp_SourceAndNotDestination; // R2_MASKPENNOT
    case 6: return QPainter::RasterOp_NotDestination; // R2_NOT
    case 7: return QPainter::RasterOp_SourceXorDestination; // R2_XORPEN
    case 8: return QPainter::RasterOp_NotSourceOrNotDestination; // R2_NOTMASKPEN
    case 9: return QPainter::RasterOp_SourceAndDestination; // R2_MASKPEN
    case 10: return QPainter::RasterOp_NotSourceXorDestination; // R2_NOTXORPEN
    case 12: return QPainter::RasterOp_NotSourceOrDestination; // R2_MERGENOTPEN
    case 14: return QPainter::RasterOp_SourceOrNotDestination; // R2_MERGEPENNOT
    case 15: return QPainter::RasterOp_SourceOrDestination; // R2_MERGEPEN
    default: return QPainter::CompositionMode_SourceOver; // copy, black, white
    }
}

// Does a hatch pattern set pixel (x, y) of its 8 x 8 cell?
bool HatchBit(uint32_t hatch, int x, int y)
{
    switch (hatch) {
    case HS_HORIZONTAL: return y == 7;
    case HS_VERTICAL: return x == 7;
    case HS_FDIAGONAL: return x == y;
    case HS_BDIAGONAL: return x + y == 7;
    case HS_CROSS: return x == 7 || y == 7;
    case HS_DIAGCROSS: return x == y || x + y == 7;
    default: return false;
    }
}

// Sweep from one angle to another in the given direction: (0, 360] counter-clockwise, [-360, 0)
// clockwise; equal angles give the full ellipse.
double Sweep(double from, double to, bool counterClockwise)
{
    // Example: from 350 to 10 counter-clockwise, fmod gives -340, moved into range gives 20;
    // clockwise it stays -340. From 30 to 30 gives 360 or -360.
    double d = std::fmod(to - from, 360.0);
    if (counterClockwise) {
        if (d <= 0)
            d += 360;
    } else {
        if (d >= 0)
            d -= 360;
    }
    return d;
}

// The parametric angle (degrees) at which the line from the centre of box towards p meets the ellipse.
double EllipseAngle(const QRectF& box, const QPointF& p)
{
    const QPointF c = box.center();
    // Dividing by the radii makes the angle parametric rather than geometric; a tiny floor keeps a
    // flat box from dividing by zero.
    const double rx = std::max(box.width() / 2, 1e-9), ry = std::max(box.height() / 2, 1e-9);
    // Device y grows downwards, so dy is negated to make angles count counter-clockwise. Example:
    // box 0,0 to 200,100 and p at (200, 0): dx = 1, dy = 1, angle 45, although the line itself
    // rises at about 26.6 degrees.
    const double dx = (p.x() - c.x()) / rx, dy = (c.y() - p.y()) / ry;
    if (dx == 0 && dy == 0)
        return 0;
    return std::atan2(dy, dx) * 180 / M_PI;
}

QPointF EllipsePoint(const QRectF& box, double deg)
{
    const double a = deg * M_PI / 180;
    // Inverse of EllipseAngle: the point on the ellipse at parametric angle deg, with y negated
    // for device coordinates.
    return QPointF(box.center().x() + box.width() / 2 * std::cos(a), box.center().y() - box.height() / 2 * std::sin(a));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Pens and brushes

double TMetaPlayer::PenDeviceWidth(const TMetaPen& pen) const
{
    // Cosmetic pens are always one pixel wide, whatever the mapping.
    if (!(pen.Style & PS_GEOMETRIC))
        return 1;
    // The square root of the determinant is the mean linear scale of the mapping: scales 2 and 3
    // give a width factor of about 2.45.
    const double w = pen.Width * std::sqrt(std::fabs(M.determinant()));
    if (!std::isfinite(w))
        return 1;
    // A geometric pen never draws thinner than one pixel nor wider than MaxPenWidth.
    return std::clamp(w, 1.0, MaxPenWidth);
}

QPen TMetaPlayer::MakePen(const TMetaPen& pen, bool& visible) const
{
    const uint32_t style = pen.Style & PS_STYLE_MASK;
    visible = style != PS_NULL;
    const QColor color = QColor::fromRgb(ColorRef(pen.Color));
    const double w = PenDeviceWidth(pen);
    auto userStyle = [&](double unit) {
        QList<qreal> d;
        // At most 16 user style entries are used, each clamped so that a zero or huge length
        // cannot stall the dasher.
        for (size_t i = 0; i < pen.UserStyle.size() && i < 16; ++i)
            d << std::clamp(pen.UserStyle[i] * unit, 0.01, 1e4);
        // Qt needs dash and gap pairs: an odd list is repeated, e.g. {5, 2, 3} becomes {5, 2, 3,
        // 5, 2, 3}, so the dash and gap roles alternate on each pass as the style requires.
        if (d.size() % 2)
            d << d;
        return d;
    };
    if (w < 1.5) {
        // One-pixel lines leave out their last pixel, as the original rasteriser does.
        QPen p(color, 0);
        p.setCapStyle(Qt::FlatCap);
        p.setJoinStyle(Qt::MiterJoin);
        switch (style) {
        // Fixed dash lengths in pixels for one-pixel pens.
        case PS_DASH: p.setDashPattern({ 18, 6 }); break;
        case PS_DOT: p.setDashPattern({ 3, 3 }); break;
        case PS_DASHDOT: p.setDashPattern({ 9, 6, 3, 6 }); break;
        case PS_DASHDOTDOT: p.setDashPattern({ 9, 3, 3, 3, 3, 3 }); break;
        case PS_ALTERNATE: p.setDashPattern({ 1, 1 }); break;
        case PS_USERSTYLE: {
            // Cosmetic pens count their style in pixels, geometric ones in logical units.
            const QList<qreal> d = userStyle((pen.Style & PS_GEOMETRIC) ? ScaleX() : 1.0);
            if (!d.isEmpty())
                p.setDashPattern(d);
            break;
        }
        default: break;
        }
        return p;
    }
    QPen p(color, w);
    switch (pen.Style & PS_ENDCAP_MASK) {
    case PS_ENDCAP_SQUARE: p.setCapStyle(Qt::SquareCap); break;
    case PS_ENDCAP_FLAT: p.setCapStyle(Qt::FlatCap); break;
    default: p.setCapStyle(Qt::RoundCap); break;
    }
    switch (pen.Style & PS_JOIN_MASK) {
    case PS_JOIN_BEVEL: p.setJoinStyle(Qt::BevelJoin); break;
    case PS_JOIN_MITER:
        p.setJoinStyle(Qt::MiterJoin);
        // The miter limit from the state is clamped to 1 to 100 so a degenerate value cannot give
        // no miters or endless spikes.
        p.setMiterLimit(std::clamp(State.MiterLimit, 1.0, 100.0));
        break;
    default: p.setJoinStyle(Qt::RoundJoin); break;
    }
    switch (style) {
    // Qt counts a wide pen's dashes in multiples of its width, so these patterns scale with the
    // pen.
    case PS_DASH: p.setDashPattern({ 3, 1 }); break;
    case PS_DOT: p.setDashPattern({ 1, 1 }); break;
    case PS_DASHDOT: p.setDashPattern({ 3, 1, 1, 1 }); break;
    case PS_DASHDOTDOT: p.setDashPattern({ 3, 1, 1, 1, 1, 1 }); break;
    case PS_USERSTYLE: {
        // User style lengths are logical units: ScaleX turns them into pixels and dividing by w
        // into pen widths.
        const QList<qreal> d = userStyle(ScaleX() / w);
        if (!d.isEmpty())
            p.setDashPattern(d);
        break;
    }
    default: break;
    }
    return p;
}

// Turns a metafile brush into a Qt brush; unknown and null styles give Qt::NoBrush, which callers
// treat as nothing to paint.
QBrush TMetaPlayer::MakeBrush(const TMetaBrush& brush) const
{
    switch (brush.Style) {
    case BS_SOLID: return QBrush(QColor::fromRgb(ColorRef(brush.Color)));
    case BS_HATCHED: {
        // The gaps take the background colour only in opaque background mode.
        QImage cell(8, 8, QImage::Format_ARGB32_Premultiplied);
        const QRgb fg = ColorRef(brush.Color);
        const QRgb bg = State.BkMode == OPAQUE ? ColorRef(State.BkColor) : qRgba(0, 0, 0, 0);
        for (int y = 0; y < 8; ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(cell.scanLine(y));
            for (int x = 0; x < 8; ++x)
                row[x] = HatchBit(brush.Hatch, x, y) ? fg : bg;
        }
        return QBrush(cell);
    }
    case BS_PATTERN:
    case BS_DIBPATTERN:
    case BS_DIBPATTERNPT: {
        // A pattern brush whose image could not be decoded falls back to its solid colour.
        if (brush.Pattern.isNull())
            return QBrush(QColor::fromRgb(ColorRef(brush.Color)));
        if (!brush.Monochrome)
            return QBrush(brush.Pattern);
        // A monochrome pattern paints its black pixels in the text colour, white ones in the background colour.
        QImage cell = brush.Pattern.convertToFormat(QImage::Format_RGB32);
        const QRgb fg = ColorRef(State.TextColor), bg = ColorRef(State.BkColor);
        for (int y = 0; y < cell.height(); ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(cell.scanLine(y));
            for (int x = 0; x < cell.width(); ++x)
                row[x] = (row[x] & 0xFFFFFF) ? bg : fg;
        }
        return QBrush(cell);
    }
    default: return QBrush(Qt::NoBrush);
    }
}

// ---------------------------------------------------------------------------------------------
// Painting

void TMetaPlayer::AddBounds(const QRectF& r)
{
    // The first rectangle replaces the null starting value instead of being united with it.
    Bounds = Bounds.isNull() ? r : Bounds.united(r);
}

// Prepares the painter for one drawing step: the composition mode for rop2 and the current clip
// (or none). False in the measuring pass or for R2_NOP; callers draw only on true and then call
// EndPaint.
bool TMetaPlayer::BeginPaint(uint32_t rop2)
{
    if (!Painter || rop2 == R2_NOP)
        return false;
    Painter->setCompositionMode(ModeForRop2(rop2));
    if (State.HasClip)
        Painter->setClipRegion(State.Clip);
    else
        Painter->setClipping(false);
    return true;
}

void TMetaPlayer::EndPaint()
{
    // The clip is not restored here; each BeginPaint sets it again.
    Painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void TMetaPlayer::FillDevice(const QPainterPath& device, const TMetaBrush& brush)
{
    if (brush.Style == BS_NULL)
        return;
    QBrush b = MakeBrush(brush);
    // R2_BLACK and R2_WHITE map to normal drawing in ModeForRop2; the colour is forced through the
    // brush instead.
    if (State.Rop2 == R2_BLACK)
        b = QBrush(Qt::black);
    else if (State.Rop2 == R2_WHITE)
        b = QBrush(Qt::white);
    QPainterPath p = device;
    // The polygon fill mode picks the rule for every fill, including paths filled after recording.
    p.setFillRule(State.PolyFillMode == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
    Painter->setBrushOrigin(Playback.map(State.BrushOrg));
    Painter->fillPath(p, b);
}

// Strokes a device path with the current pen under the current binary raster operation; BeginPaint
// must already have run.
void TMetaPlayer::StrokeDevice(const QPainterPath& device)
{
    bool visible = false;
    QPen pen = MakePen(CurrentPen(), visible);
    if (!visible)
        return;
    if (State.Rop2 == R2_BLACK)
        pen.setColor(Qt::black);
    else if (State.Rop2 == R2_WHITE)
        pen.setColor(Qt::white);
    // Only cosmetic dashed pens get gap filling; wide dashed pens leave their gaps clear.
    if (pen.style() == Qt::CustomDashLine && pen.widthF() == 0 && State.BkMode == OPAQUE) {
        // The gaps of a styled one-pixel line take the background colour in opaque mode.
        QPen gaps = pen;
        gaps.setStyle(Qt::SolidLine);
        gaps.setColor(QColor::fromRgb(ColorRef(State.BkColor)));
        // The solid background stroke goes first so the dashes are drawn over it.
        Painter->strokePath(device, gaps);
    }
    Painter->strokePath(device, pen);
}

// Draws a finished device path, or in the measuring pass only adds its extent to the bounds.
void TMetaPlayer::PaintPath(const QPainterPath& device, bool fill, bool stroke)
{
    if (!Painter) {
        // A one-pixel line at x lights pixel x; a fill ends before its right edge.
        const double w = stroke ? PenDeviceWidth(CurrentPen()) : 0;
        const double after = stroke ? w / 2 + 0.5 : 0;
        // Example: a one-pixel line from x 10 to x 20 adds 9.5 to 21; a fill without stroke adds
        // its control points' box unchanged.
        AddBounds(device.controlPointRect().adjusted(-w / 2, -w / 2, after, after));
        return;
    }
    if (!BeginPaint(State.Rop2))
        return;
    if (fill)
        FillDevice(device, CurrentBrush());
    if (stroke)
        StrokeDevice(device);
    EndPaint();
}

// Fills a device region with a given brush, or measures it when there is no painter.
void TMetaPlayer::FillRegionDevice(const QRegion& region, const TMetaBrush& brush)
{
    QPainterPath p;
    p.addRegion(region);
    if (!Painter) {
        AddBounds(p.boundingRect());
        return;
    }
    if (!BeginPaint(State.Rop2))
        return;
    FillDevice(p, brush);
    EndPaint();
}

// While a path is being recorded the figure only joins the path, unpainted; otherwise it is filled
// and outlined.
void TMetaPlayer::ClosedFigure(const QPainterPath& device, bool fill)
{
    if (State.Recording) {
        AppendToPath(device, false);
        return;
    }
    PaintPath(device, fill, true);
}

// Same as ClosedFigure without the fill.
void TMetaPlayer::OpenFigure(const QPainterPath& device)
{
    if (State.Recording) {
        AppendToPath(device, false);
        return;
    }
    PaintPath(device, false, true);
}

// connect joins the new piece to the path's current point with a line; otherwise it starts a
// subpath of its own.
void TMetaPlayer::AppendToPath(const QPainterPath& device, bool connect)
{
    if (connect && State.Path.elementCount() > 0)
        State.Path.connectPath(device);
    else
        State.Path.addPath(device);
}

// Maps a logical box to whole output pixels and normalises it. Outside path recording the right
// and bottom edges are excluded, e.g. 0,0 to 10,10 at scale 1 gives 0,0 to 9,9, and an
// inside-frame pen pulls the box in by (width - 1) / 2, at most half the box. False when the box
// has no pixels left.
bool TMetaPlayer::ShapeBox(double l, double t, double r, double b, QRectF& box) const
{
    const QPointF a = DevRound(QPointF(l, t)), c = DevRound(QPointF(r, b));
    double x1 = std::min(a.x(), c.x()), x2 = std::max(a.x(), c.x());
    double y1 = std::min(a.y(), c.y()), y2 = std::max(a.y(), c.y());
    if (!State.Recording) {
        // The box excludes its right and bottom edges: the outline runs on the last pixels inside.
        x2 -= 1;
        y2 -= 1;
        if (x2 < x1 || y2 < y1)
            return false;
        const TMetaPen& pen = CurrentPen();
        if ((pen.Style & PS_STYLE_MASK) == PS_INSIDEFRAME) {
            const double inset = std::min({ (PenDeviceWidth(pen) - 1) / 2, (x2 - x1) / 2, (y2 - y1) / 2 });
            x1 += inset;
            x2 -= inset;
            y1 += inset;
            y2 -= inset;
        }
    }
    box = QRectF(QPointF(x1, y1), QPointF(x2, y2));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Figures

void TMetaPlayer::LineTo(const QPointF& p)
{
    QPainterPath path;
    path.moveTo(DevRound(State.CurPos));
    path.lineTo(DevRound(p));
    if (State.Recording) {
        // A new subpath starts only when the path is empty or does not already end at the current
        // position, so consecutive lines join into one figure.
        if (State.Path.elementCount() == 0 || State.Path.currentPosition() != DevRound(State.CurPos))
            State.Path.moveTo(DevRound(State.CurPos));
        State.Path.lineTo(DevRound(p));
    } else {
        OpenFigure(path);
    }
    // The current position stays in logical units; every use maps it again.
    State.CurPos = p;
}

void TMetaPlayer::Polyline(const std::vector<QPointF>& pts)
{
    // Fewer than two points draw nothing, and the current position is never moved.
    if (pts.size() < 2)
        return;
    QPainterPath path;
    path.moveTo(DevRound(pts[0]));
    for (size_t i = 1; i < pts.size(); ++i)
        path.lineTo(DevRound(pts[i]));
    OpenFigure(path);
}

void TMetaPlayer::PolylineTo(const std::vector<QPointF>& pts)
{
    // The line starts at the current position and leaves it on the last point.
    if (pts.empty())
        return;
    if (State.Recording) {
        if (State.Path.elementCount() == 0 || State.Path.currentPosition() != DevRound(State.CurPos))
            State.Path.moveTo(DevRound(State.CurPos));
        for (const QPointF& p : pts)
            State.Path.lineTo(DevRound(p));
    } else {
        QPainterPath path;
        path.moveTo(DevRound(State.CurPos));
        for (const QPointF& p : pts)
            path.lineTo(DevRound(p));
        PaintPath(path, false, true);
    }
    State.CurPos = pts.back();
}

void TMetaPlayer::Polygon(const std::vector<QPointF>& pts)
{
    // Two points are accepted; they close into a degenerate polygon that only the pen can show.
    if (pts.size() < 2)
        return;
    QPolygonF poly;
    for (const QPointF& p : pts)
        poly << DevRound(p);
    QPainterPath path;
    path.addPolygon(poly);
    path.closeSubpath();
    ClosedFigure(path, true);
}

void TMetaPlayer::PolyPolygon(const std::vector<std::vector<QPointF>>& polys)
{
    // All polygons go into one path, so the fill rule decides how they overlap and where holes
    // appear.
    QPainterPath path;
    for (const auto& pts : polys) {
        if (pts.size() < 2)
            continue;
        QPolygonF poly;
        for (const QPointF& p : pts)
            poly << DevRound(p);
        path.addPolygon(poly);
        path.closeSubpath();
    }
    if (!path.isEmpty())
        ClosedFigure(path, true);
}

void TMetaPlayer::PolyPolyline(const std::vector<std::vector<QPointF>>& polys)
{
    // Each polyline is drawn on its own; they do not share a fill or a join.
    for (const auto& pts : polys)
        Polyline(pts);
}

void TMetaPlayer::PolyBezier(const std::vector<QPointF>& pts)
{
    // Needs a start point plus three per curve; leftover points are ignored, e.g. 6 points give
    // one curve from points 0 to 3.
    if (pts.size() < 4)
        return;
    QPainterPath path;
    path.moveTo(DevRound(pts[0]));
    for (size_t i = 1; i + 2 < pts.size(); i += 3)
        path.cubicTo(DevRound(pts[i]), DevRound(pts[i + 1]), DevRound(pts[i + 2]));
    OpenFigure(path);
}

void TMetaPlayer::PolyBezierTo(const std::vector<QPointF>& pts)
{
    // Every curve takes three points, starting from the current position.
    if (pts.size() < 3)
        return;
    QPainterPath path;
    path.moveTo(DevRound(State.CurPos));
    size_t i = 0;
    for (; i + 2 < pts.size(); i += 3)
        path.cubicTo(DevRound(pts[i]), DevRound(pts[i + 1]), DevRound(pts[i + 2]));
    if (State.Recording) {
        if (State.Path.elementCount() == 0 || State.Path.currentPosition() != DevRound(State.CurPos))
            State.Path.moveTo(DevRound(State.CurPos));
        State.Path.connectPath(path);
    } else {
        PaintPath(path, false, true);
    }
    // The current position moves to the last point that ended a curve: with 5 points i stops at 3
    // and it becomes point 2.
    State.CurPos = pts[i - 1];
}

// Plays a mixed point list from the current position; entries of unknown type, and a Bezier
// without its two following points, are skipped.
void TMetaPlayer::PolyDraw(const std::vector<QPointF>& pts, const std::vector<uint8_t>& types)
{
    QPainterPath path;
    path.moveTo(DevRound(State.CurPos));
    QPointF figureStart = State.CurPos;
    for (size_t i = 0; i < pts.size() && i < types.size(); ++i) {
        const uint8_t t = types[i] & ~PT_CLOSEFIGURE;
        if (t == PT_MOVETO) {
            path.moveTo(DevRound(pts[i]));
            figureStart = pts[i];
        } else if (t == PT_LINETO) {
            path.lineTo(DevRound(pts[i]));
        } else if (t == PT_BEZIERTO && i + 2 < pts.size()) {
            path.cubicTo(DevRound(pts[i]), DevRound(pts[i + 1]), DevRound(pts[i + 2]));
            i += 2;
        } else {
            continue;
        }
        State.CurPos = pts[i];
        // The close flag is read from the last point used, and the current position returns to the
        // figure's start.
        if (types[i] & PT_CLOSEFIGURE) {
            path.closeSubpath();
            State.CurPos = figureStart;
        }
    }
    OpenFigure(path);
}

void TMetaPlayer::Rectangle(double l, double t, double r, double b)
{
    QPainterPath path;
    QRectF box;
    // On an axis-aligned mapping the box is snapped to pixels; under rotation or shear the four
    // corners are mapped unrounded, with no edge exclusion.
    if (AxisAligned()) {
        if (!ShapeBox(l, t, r, b, box))
            return;
        path.addRect(box);
    } else {
        QPolygonF poly;
        poly << Dev(QPointF(l, t)) << Dev(QPointF(r, t)) << Dev(QPointF(r, b)) << Dev(QPointF(l, b));
        path.addPolygon(poly);
        path.closeSubpath();
    }
    ClosedFigure(path, true);
}

void TMetaPlayer::RoundRect(double l, double t, double r, double b, double w, double h)
{
    QPainterPath path;
    QRectF box;
    if (AxisAligned()) {
        if (!ShapeBox(l, t, r, b, box))
            return;
        // The corner sizes are full ellipse width and height: halved for radii and never more than
        // half the box.
        const double rx = std::min(std::fabs(w * ScaleX()) / 2, box.width() / 2);
        const double ry = std::min(std::fabs(h * ScaleY()) / 2, box.height() / 2);
        path.addRoundedRect(box, rx, ry);
    } else {
        QPainterPath logical;
        const QRectF lbox = QRectF(QPointF(l, t), QPointF(r, b)).normalized();
        logical.addRoundedRect(
            lbox, std::min(std::fabs(w) / 2, lbox.width() / 2), std::min(std::fabs(h) / 2, lbox.height() / 2));
        // Under rotation or shear the shape is built in logical units and mapped as a whole.
        path = MapPath(logical);
    }
    ClosedFigure(path, true);
}

void TMetaPlayer::Ellipse(double l, double t, double r, double b)
{
    QPainterPath path;
    QRectF box;
    if (AxisAligned()) {
        if (!ShapeBox(l, t, r, b, box))
            return;
        path.addEllipse(box);
    } else {
        QPainterPath logical;
        logical.addEllipse(QRectF(QPointF(l, t), QPointF(r, b)).normalized());
        path = MapPath(logical);
    }
    ClosedFigure(path, true);
}

// Builds the outline of an arc, chord or pie on the ellipse inside the box, from the ray towards
// start to the ray towards end in the current arc direction. endLogical receives the arc's end
// point in logical units. An empty path when the box has no pixels.
QPainterPath TMetaPlayer::ArcPath(TArcKind kind, double l, double t, double r, double b, const QPointF& start,
    const QPointF& end, QPointF* endLogical) const
{
    // The direction counts on the output, so a mapping that mirrors the picture keeps it.
    const bool ccw = State.ArcDirection != AD_CLOCKWISE;
    QPainterPath path;
    QRectF box;
    const bool device = AxisAligned();
    QPointF s, e;
    bool dirCcw = ccw;
    if (device) {
        if (!ShapeBox(l, t, r, b, box))
            return path;
        s = Dev(start);
        e = Dev(end);
    } else {
        box = QRectF(QPointF(l, t), QPointF(r, b)).normalized();
        s = start;
        e = end;
        // Built in logical units under a mirroring mapping, the direction must be reversed so it
        // still holds on the output.
        if (M.determinant() < 0)
            dirCcw = !ccw;
    }
    const double a0 = EllipseAngle(box, s);
    const double sweep = Sweep(a0, EllipseAngle(box, e), dirCcw);
    if (kind == TArcKind::Pie) {
        path.moveTo(box.center());
        path.arcTo(box, a0, sweep);
        path.closeSubpath();
    } else {
        path.arcMoveTo(box, a0);
        path.arcTo(box, a0, sweep);
        if (kind == TArcKind::Chord)
            path.closeSubpath();
    }
    const QPointF endPoint = EllipsePoint(box, a0 + sweep);
    if (endLogical)
        *endLogical = device ? M.inverted().map(endPoint) : endPoint;
    return device ? path : MapPath(path);
}

void TMetaPlayer::ArcShape(
    TArcKind kind, double l, double t, double r, double b, const QPointF& start, const QPointF& end)
{
    QPointF endLogical = State.CurPos;
    const QPainterPath arc = ArcPath(kind, l, t, r, b, start, end, &endLogical);
    if (arc.isEmpty())
        return;
    switch (kind) {
    case TArcKind::Arc: OpenFigure(arc); break;
    case TArcKind::ArcTo: {
        QPainterPath path;
        // ArcTo draws a line from the current position to the arc's start and leaves the current
        // position on the arc's end.
        path.moveTo(DevRound(State.CurPos));
        path.connectPath(arc);
        if (State.Recording) {
            if (State.Path.elementCount() == 0 || State.Path.currentPosition() != DevRound(State.CurPos))
                State.Path.moveTo(DevRound(State.CurPos));
            State.Path.connectPath(arc);
        } else {
            PaintPath(path, false, true);
        }
        State.CurPos = endLogical;
        break;
    }
    case TArcKind::Chord:
    case TArcKind::Pie: ClosedFigure(arc, true); break;
    }
}

void TMetaPlayer::AngleArc(const QPointF& centre, double radius, double startDeg, double sweepDeg)
{
    // Non-finite angles and a negative radius draw nothing and leave the current position.
    if (!std::isfinite(startDeg) || !std::isfinite(sweepDeg) || radius < 0)
        return;
    // Up to ten full turns either way; more would only add path segments.
    sweepDeg = std::clamp(sweepDeg, -3600.0, 3600.0);
    const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    QPainterPath logical;
    logical.moveTo(State.CurPos);
    // A line runs from the current position to the arc's start, then the arc.
    logical.lineTo(EllipsePoint(box, startDeg));
    logical.arcTo(box, startDeg, sweepDeg);
    const QPainterPath device = MapPath(logical);
    if (State.Recording)
        AppendToPath(device, true);
    else
        PaintPath(device, false, true);
    State.CurPos = EllipsePoint(box, startDeg + sweepDeg);
}

// Draws one output pixel in the given colour, ignoring the binary raster operation.
void TMetaPlayer::SetPixel(const QPointF& p, uint32_t color)
{
    const QPointF d = DevRound(p);
    const QRect px(int(d.x()), int(d.y()), 1, 1);
    if (!Painter) {
        AddBounds(px);
        return;
    }
    if (!BeginPaint(R2_COPYPEN))
        return;
    Painter->fillRect(px, QColor::fromRgb(ColorRef(color)));
    EndPaint();
}

// ---------------------------------------------------------------------------------------------
// Paths

void TMetaPlayer::BeginPath()
{
    // Any previous path is discarded when recording starts.
    State.Recording = true;
    State.Path = QPainterPath();
}

void TMetaPlayer::EndPath()
{
    // The recorded path is kept for a later fill, stroke, widen or clip selection.
    State.Recording = false;
}

void TMetaPlayer::CloseFigure()
{
    if (State.Recording)
        State.Path.closeSubpath();
}

void TMetaPlayer::AbortPath()
{
    State.Recording = false;
    State.Path = QPainterPath();
}

void TMetaPlayer::FillPath()
{
    // The path is used once: it is cleared before painting whatever the outcome.
    State.Recording = false;
    const QPainterPath p = State.Path;
    State.Path = QPainterPath();
    PaintPath(p, true, false);
}

void TMetaPlayer::StrokePath()
{
    State.Recording = false;
    const QPainterPath p = State.Path;
    State.Path = QPainterPath();
    PaintPath(p, false, true);
}

void TMetaPlayer::StrokeAndFillPath()
{
    State.Recording = false;
    const QPainterPath p = State.Path;
    State.Path = QPainterPath();
    PaintPath(p, true, true);
}

// Replaces the recorded path by the outline its current pen would stroke, at least one pixel wide;
// recording is left as it was.
void TMetaPlayer::WidenPath()
{
    bool visible = false;
    const QPen pen = MakePen(CurrentPen(), visible);
    QPainterPathStroker stroker(pen);
    stroker.setWidth(std::max(1.0, pen.widthF()));
    State.Path = stroker.createStroke(State.Path);
}

void TMetaPlayer::SelectClipPath(uint32_t mode)
{
    State.Recording = false;
    QPainterPath p = State.Path;
    State.Path = QPainterPath();
    // The clip uses the polygon fill mode; curves are flattened and the points rounded to whole
    // pixels before the region is built.
    p.setFillRule(State.PolyFillMode == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
    const QRegion r(p.toFillPolygon().toPolygon(), p.fillRule());
    CombineClip(r, mode);
}

// ---------------------------------------------------------------------------------------------
// Regions

void TMetaPlayer::FillRegion(const TMetaRegion& region, const TMetaBrush* brush)
{
    // Without a brush of its own the region takes the current brush.
    FillRegionDevice(RegionToDevice(region, true), brush ? *brush : CurrentBrush());
}

void TMetaPlayer::FrameRegion(const TMetaRegion& region, const TMetaBrush* brush, double w, double h)
{
    const QRegion r = RegionToDevice(region, true);
    // The frame width comes from logical units, at least one pixel.
    const int dx = std::clamp(int(std::lround(std::fabs(w * ScaleX()))), 1, 65536);
    const int dy = std::clamp(int(std::lround(std::fabs(h * ScaleY()))), 1, 65536);
    // The region eroded by dx and dy: a point stays only when it lies dx and dy inside in every
    // direction. Example: a region 0 to 100 wide with dx 2 keeps 2 to 98 inside, leaving a 2-pixel
    // frame at each side.
    const QRegion inner = r & r.translated(dx, 0) & r.translated(-dx, 0) & r.translated(0, dy) & r.translated(0, -dy);
    FillRegionDevice(r - inner, brush ? *brush : CurrentBrush());
}

void TMetaPlayer::InvertRegion(const TMetaRegion& region)
{
    const QRegion r = RegionToDevice(region, true);
    if (!Painter) {
        AddBounds(r.boundingRect());
        return;
    }
    // R2_NOT inverts the destination; the black fill only provides coverage.
    if (!BeginPaint(6)) // R2_NOT
        return;
    QPainterPath p;
    p.addRegion(r);
    Painter->fillPath(p, Qt::black);
    EndPaint();
}

} // namespace pixmill::metafile
