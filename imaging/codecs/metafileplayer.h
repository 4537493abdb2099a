#pragma once
// The drawing state machine both metafile kinds play into: a device context in the manner of the
// Windows graphics interface (mapping modes, window and viewport, world transform, saved states,
// selected pens, brushes and fonts, clipping, paths) drawn with QPainter on a QImage, without
// anti-aliasing so that edges land on the pixels the original rasteriser picks.
//
// Coordinates passed in are logical; everything kept (paths, clip) is in output pixels. A player
// made without a target image only measures: it collects the bounds of what would be drawn.

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QString>
#include <QTransform>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace pixmill::metafile {

// Values of the Windows graphics interface that the records carry.
enum : uint32_t {
    MM_TEXT = 1,
    MM_LOMETRIC = 2,
    MM_HIMETRIC = 3,
    MM_LOENGLISH = 4,
    MM_HIENGLISH = 5,
    MM_TWIPS = 6,
    MM_ISOTROPIC = 7,
    MM_ANISOTROPIC = 8,
    TRANSPARENT = 1,
    OPAQUE = 2,
    ALTERNATE = 1,
    WINDING = 2,
    R2_BLACK = 1,
    R2_NOP = 11,
    R2_COPYPEN = 13,
    R2_WHITE = 16,
    AD_COUNTERCLOCKWISE = 1,
    AD_CLOCKWISE = 2,
    TA_UPDATECP = 1,
    TA_RIGHT = 2,
    TA_CENTER = 6,
    TA_BOTTOM = 8,
    TA_BASELINE = 24,
    ETO_OPAQUE = 0x2,
    ETO_CLIPPED = 0x4,
    ETO_GLYPH_INDEX = 0x10,
    ETO_PDY = 0x2000,
    PS_SOLID = 0,
    PS_DASH = 1,
    PS_DOT = 2,
    PS_DASHDOT = 3,
    PS_DASHDOTDOT = 4,
    PS_NULL = 5,
    PS_INSIDEFRAME = 6,
    PS_USERSTYLE = 7,
    PS_ALTERNATE = 8,
    PS_STYLE_MASK = 0xF,
    PS_ENDCAP_ROUND = 0,
    PS_ENDCAP_SQUARE = 0x100,
    PS_ENDCAP_FLAT = 0x200,
    PS_ENDCAP_MASK = 0xF00,
    PS_JOIN_ROUND = 0,
    PS_JOIN_BEVEL = 0x1000,
    PS_JOIN_MITER = 0x2000,
    PS_JOIN_MASK = 0xF000,
    PS_GEOMETRIC = 0x10000,
    BS_SOLID = 0,
    BS_NULL = 1,
    BS_HATCHED = 2,
    BS_PATTERN = 3,
    BS_DIBPATTERN = 5,
    BS_DIBPATTERNPT = 6,
    HS_HORIZONTAL = 0,
    HS_VERTICAL = 1,
    HS_FDIAGONAL = 2,
    HS_BDIAGONAL = 3,
    HS_CROSS = 4,
    HS_DIAGCROSS = 5,
    RGN_AND = 1,
    RGN_OR = 2,
    RGN_XOR = 3,
    RGN_DIFF = 4,
    RGN_COPY = 5,
    MWT_IDENTITY = 1,
    MWT_LEFTMULTIPLY = 2,
    MWT_RIGHTMULTIPLY = 3,
    MWT_SET = 4,
    GM_ADVANCED = 2,
    DIB_RGB_COLORS = 0,
    DIB_PAL_COLORS = 1,
    PT_CLOSEFIGURE = 1,
    PT_LINETO = 2,
    PT_BEZIERTO = 4,
    PT_MOVETO = 6,
};

// Raster operations of the bitmap records.
enum : uint32_t {
    SRCCOPY = 0x00CC0020,
    SRCPAINT = 0x00EE0086,
    SRCAND = 0x008800C6,
    SRCINVERT = 0x00660046,
    SRCERASE = 0x00440328,
    NOTSRCCOPY = 0x00330008,
    NOTSRCERASE = 0x001100A6,
    MERGECOPY = 0x00C000CA,
    MERGEPAINT = 0x00BB0226,
    PATCOPY = 0x00F00021,
    PATPAINT = 0x00FB0A09,
    PATINVERT = 0x005A0049,
    DSTINVERT = 0x00550009,
    BLACKNESS = 0x00000042,
    WHITENESS = 0x00FF0062,
    DSTCOPY = 0x00AA0029,
};

struct TMetaPen {
    uint32_t Style = PS_SOLID; // style, end cap, join and PS_GEOMETRIC bits
    double Width = 0; // logical units (geometric pens); cosmetic pens are one pixel
    uint32_t Color = 0; // colour reference
    std::vector<double> UserStyle; // PS_USERSTYLE dash and gap lengths
};

struct TMetaBrush {
    uint32_t Style = BS_SOLID;
    uint32_t Color = 0; // colour reference (solid and hatched brushes)
    uint32_t Hatch = 0;
    QImage Pattern; // BS_PATTERN / BS_DIBPATTERN, RGB32, top row first
    bool Monochrome = false; // Pattern white = background colour, black = text colour
};

struct TMetaFont {
    int32_t Height = 0, Width = 0, Escapement = 0, Orientation = 0, Weight = 0; // logical units, 0.1 degree
    bool Italic = false, Underline = false, StrikeOut = false;
    uint8_t CharSet = 0, Quality = 0;
    QString Face;
};

struct TMetaPalette {
    std::vector<QRgb> Entries;
};

// A region as its records give it: rectangles in logical units (or reference-device pixels for the
// clipping records of enhanced metafiles).
struct TMetaRegion {
    std::vector<QRect> Rects;
};

using TMetaObject = std::variant<std::monostate, std::shared_ptr<const TMetaPen>, std::shared_ptr<const TMetaBrush>,
    std::shared_ptr<const TMetaFont>, std::shared_ptr<const TMetaPalette>, std::shared_ptr<const TMetaRegion>>;

struct TMetaText {
    QPointF Ref; // logical reference point
    QString Text;
    uint32_t Options = 0; // ETO_* bits
    bool HasRect = false;
    QRectF Rect; // logical (left, top, right, bottom) as a rectangle
    std::vector<double> Dx; // logical advances, one per character (empty: the font's own)
    std::vector<double> Dy; // with ETO_PDY
    bool Advanced = false; // GM_ADVANCED: text follows the world transform completely
};

struct TMetaBlit {
    QRectF Dest; // logical x, y, width, height (negative sizes mirror)
    const QImage* Source = nullptr; // RGB32, top row first; null for pattern-only operations
    QRectF Src; // source pixels x, y, width, height, top-left origin
    uint32_t Rop = SRCCOPY;
};

// Text of the single-byte records in the font's character set (Windows-1252 for the western ones).
QString DecodeAnsiText(const uint8_t* bytes, size_t count, uint8_t charSet);

class TMetaPlayer {
public:
    // target may be null: then nothing is drawn and MeasuredBounds() collects the device bounds.
    explicit TMetaPlayer(QImage* target);
    ~TMetaPlayer();
    TMetaPlayer(const TMetaPlayer&) = delete;
    TMetaPlayer& operator=(const TMetaPlayer&) = delete;

    // Set-up by the caller before the records play.
    void SetReferenceDevice(int pixelsW, int pixelsH, double millimetresW, double millimetresH);
    void SetPlayback(const QTransform& t); // reference-device pixels to output pixels
    // Placeable WMF: the window maps onto this output rectangle whatever the file sets for the
    // viewport and the mapping mode.
    void FixViewport(const QPointF& org, const QPointF& ext);
    QRectF MeasuredBounds() const { return Bounds; }

    // Object table.
    void ResizeObjectTable(size_t n);
    bool PutObject(size_t index, TMetaObject object); // false when the index is outside the table
    int AddObject(TMetaObject object); // lowest free slot (WMF); -1 when full
    void SelectObject(size_t index);
    void SelectStockObject(uint32_t id);
    void DeleteObject(size_t index);
    const TMetaObject* Object(size_t index) const;

    // Device context state.
    void SaveDC();
    void RestoreDC(int relative);
    void SetMapMode(uint32_t mode);
    void SetWindowOrg(double x, double y);
    void SetWindowExt(double x, double y);
    void SetViewportOrg(double x, double y);
    void SetViewportExt(double x, double y);
    void OffsetWindowOrg(double dx, double dy);
    void OffsetViewportOrg(double dx, double dy);
    void ScaleWindowExt(double xNum, double xDenom, double yNum, double yDenom);
    void ScaleViewportExt(double xNum, double xDenom, double yNum, double yDenom);
    void SetWorldTransform(const QTransform& t);
    void ModifyWorldTransform(const QTransform& t, uint32_t mode);
    void SetTextColor(uint32_t c) { State.TextColor = c; }
    void SetBkColor(uint32_t c) { State.BkColor = c; }
    void SetBkMode(uint32_t m) { State.BkMode = m; }
    void SetPolyFillMode(uint32_t m) { State.PolyFillMode = m; }
    void SetRop2(uint32_t r) { State.Rop2 = r; }
    void SetTextAlign(uint32_t a) { State.TextAlign = a; }
    void SetCharExtra(double e) { State.CharExtra = e; }
    void SetArcDirection(uint32_t d) { State.ArcDirection = d; }
    void SetMiterLimit(double m) { State.MiterLimit = m; }
    void SetBrushOrg(double x, double y) { State.BrushOrg = QPointF(x, y); }
    void MoveTo(const QPointF& p);

    // Figures.
    void LineTo(const QPointF& p);
    void Polyline(const std::vector<QPointF>& pts);
    void PolylineTo(const std::vector<QPointF>& pts);
    void Polygon(const std::vector<QPointF>& pts);
    void PolyPolygon(const std::vector<std::vector<QPointF>>& polys);
    void PolyPolyline(const std::vector<std::vector<QPointF>>& polys);
    void PolyBezier(const std::vector<QPointF>& pts);
    void PolyBezierTo(const std::vector<QPointF>& pts);
    void PolyDraw(const std::vector<QPointF>& pts, const std::vector<uint8_t>& types);
    void Rectangle(double l, double t, double r, double b);
    void RoundRect(double l, double t, double r, double b, double w, double h);
    void Ellipse(double l, double t, double r, double b);
    enum class TArcKind { Arc, ArcTo, Chord, Pie };
    void ArcShape(TArcKind kind, double l, double t, double r, double b, const QPointF& start, const QPointF& end);
    void AngleArc(const QPointF& centre, double radius, double startDeg, double sweepDeg);
    void SetPixel(const QPointF& p, uint32_t color);

    // Paths.
    void BeginPath();
    void EndPath();
    void CloseFigure();
    void AbortPath();
    void FillPath();
    void StrokePath();
    void StrokeAndFillPath();
    void WidenPath();
    void SelectClipPath(uint32_t mode);

    // Clipping. Device regions are in reference-device pixels (EMF) or logical units (WMF).
    void IntersectClipRect(double l, double t, double r, double b);
    void ExcludeClipRect(double l, double t, double r, double b);
    void OffsetClipRgn(double dx, double dy);
    void SelectClipRegion(const TMetaRegion* region, uint32_t mode, bool logicalUnits);
    void FillRegion(const TMetaRegion& region, const TMetaBrush* brush);
    void FrameRegion(const TMetaRegion& region, const TMetaBrush* brush, double w, double h);
    void InvertRegion(const TMetaRegion& region);

    // Text and bitmaps.
    void TextOut(const TMetaText& text);
    void Blit(const TMetaBlit& blit);

    // Colours: a colour reference with its palette forms resolved.
    QRgb ColorRef(uint32_t ref) const;
    QRgb PaletteColor(unsigned index) const;
    // A monochrome device-dependent bitmap takes the text colour for black and the background colour
    // for white when it is drawn.
    void ColorizeMonochrome(QImage& image) const;

private:
    struct TDcState {
        uint32_t MapMode = MM_TEXT;
        QPointF WinOrg { 0, 0 }, WinExt { 1, 1 }, VpOrg { 0, 0 }, VpExt { 1, 1 };
        QTransform World;
        std::shared_ptr<const TMetaPen> Pen;
        std::shared_ptr<const TMetaBrush> Brush;
        std::shared_ptr<const TMetaFont> Font;
        std::shared_ptr<const TMetaPalette> Palette;
        uint32_t TextColor = 0, BkColor = 0xFFFFFF;
        uint32_t BkMode = OPAQUE, PolyFillMode = ALTERNATE, Rop2 = R2_COPYPEN, TextAlign = 0;
        uint32_t ArcDirection = AD_COUNTERCLOCKWISE;
        double CharExtra = 0, MiterLimit = 10;
        QPointF BrushOrg, CurPos;
        bool HasClip = false;
        QRegion Clip; // output pixels
        bool Recording = false;
        QPainterPath Path; // output pixels
    };

    // Transform helpers (metafileplayer.cpp).
    void UpdateTransform();
    void FixIsotropic();
    QPointF Dev(const QPointF& p) const;
    QPointF DevRound(const QPointF& p) const;
    bool AxisAligned() const;
    double ScaleX() const;
    double ScaleY() const;
    QPainterPath MapPath(const QPainterPath& logical) const;
    QRegion RegionToDevice(const TMetaRegion& region, bool logicalUnits) const;
    QRegion DeviceRect(double l, double t, double r, double b) const;
    void CombineClip(const QRegion& r, uint32_t mode);

    // Painting helpers (metafiledraw.cpp).
    bool ShapeBox(double l, double t, double r, double b, QRectF& box) const;
    void ClosedFigure(const QPainterPath& device, bool fill);
    void OpenFigure(const QPainterPath& device);
    void AppendToPath(const QPainterPath& device, bool connect);
    void PaintPath(const QPainterPath& device, bool fill, bool stroke);
    void FillDevice(const QPainterPath& device, const TMetaBrush& brush);
    void StrokeDevice(const QPainterPath& device);
    void FillRegionDevice(const QRegion& region, const TMetaBrush& brush);
    QBrush MakeBrush(const TMetaBrush& brush) const;
    QPen MakePen(const TMetaPen& pen, bool& visible) const;
    double PenDeviceWidth(const TMetaPen& pen) const;
    bool BeginPaint(uint32_t rop2);
    void EndPaint();
    void AddBounds(const QRectF& r);
    const TMetaBrush& CurrentBrush() const;
    const TMetaPen& CurrentPen() const;
    QPainterPath ArcPath(TArcKind kind, double l, double t, double r, double b, const QPointF& start,
        const QPointF& end, QPointF* endLogical) const;

    // Bitmaps (metafilebitmap.cpp).
    void PatBlt(const QPolygonF& device, uint32_t rop);

    QImage* Target;
    std::unique_ptr<QPainter> Painter;
    bool FontsUsable = false;
    QRectF Bounds;

    TDcState State;
    std::vector<TDcState> Saved;
    std::vector<TMetaObject> Objects;
    size_t FirstFree = 0;

    // Reference device and playback mapping.
    int RefPixelsW = 1024, RefPixelsH = 768;
    double RefMillimetresW = 320, RefMillimetresH = 240;
    QTransform Playback;
    bool ViewportFixed = false;
    QPointF FixedOrg, FixedExt { 1, 1 };

    // Computed: logical to output pixels.
    QTransform M;
    bool MAxisAligned = true;
};

} // namespace pixmill::metafile
