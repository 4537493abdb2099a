// Writes the enhanced metafiles the metafile tests read, with libEMF, a writer that emulates the
// Windows graphics calls. Usage: metafile_fixtures <folder>.
//
// Every picture has a frame of 6250 x 3125 hundredths of a millimetre, which is 200 x 100 pixels of
// libEMF's reference device (1024 x 768 pixels on 320 x 240 mm): rendered at 200 x 100, one logical
// unit of the default mapping is one output pixel.

// The Windows headers of libEMF define min and max as macros unless told not to.
#define NOMINMAX
#include <cstdio>
#include <cstring>
#include <libEMF/emf.h>
#include <string>
#include <vector>

namespace {

std::string Folder;

class TPicture {
public:
    explicit TPicture(const char* name)
    {
        const std::string path = Folder + "/" + name;
        RECT frame = { 0, 0, 6250, 3125 };
        Dc = CreateEnhMetaFileA(0, path.c_str(), &frame, nullptr);
    }
    ~TPicture() { DeleteEnhMetaFile(CloseEnhMetaFile(Dc)); }
    HDC Dc;
};

HBRUSH Solid(COLORREF c)
{
    return CreateSolidBrush(c);
}

void Shapes()
{
    TPicture p("shapes.emf");
    HDC dc = p.Dc;
    SelectObject(dc, Solid(RGB(255, 0, 0)));
    Rectangle(dc, 10, 10, 50, 40);
    SelectObject(dc, Solid(RGB(0, 0, 255)));
    Ellipse(dc, 60, 10, 100, 40);
    SelectObject(dc, Solid(RGB(0, 255, 0)));
    POINT tri[3] = { { 110, 40 }, { 130, 10 }, { 150, 40 } };
    Polygon(dc, tri, 3);
    SelectObject(dc, CreatePen(PS_SOLID, 5, RGB(255, 0, 255)));
    MoveToEx(dc, 10, 60, nullptr);
    LineTo(dc, 60, 60);
    SelectObject(dc, GetStockObject(BLACK_PEN));
    POINT line[3] = { { 70, 55 }, { 100, 55 }, { 100, 80 } };
    Polyline(dc, line, 3);
    SelectObject(dc, CreatePen(PS_SOLID, 1, RGB(0, 0, 255)));
    POINT curve[4] = { { 110, 90 }, { 120, 60 }, { 140, 60 }, { 150, 90 } };
    PolyBezier(dc, curve, 4);
    SelectObject(dc, GetStockObject(BLACK_PEN));
    // Counter-clockwise from the east point to the west point: the upper half.
    Arc(dc, 160, 10, 190, 40, 190, 25, 160, 25);
}

void Fills()
{
    TPicture p("fills.emf");
    HDC dc = p.Dc;
    SelectObject(dc, GetStockObject(NULL_PEN));
    SelectObject(dc, Solid(RGB(255, 0, 0)));
    // Two overlapping squares drawn the same way round: a hole where they overlap in alternate
    // mode, none in winding mode.
    POINT squares[8]
        = { { 10, 10 }, { 50, 10 }, { 50, 50 }, { 10, 50 }, { 30, 30 }, { 70, 30 }, { 70, 70 }, { 30, 70 } };
    INT counts[2] = { 4, 4 };
    SetPolyFillMode(dc, ALTERNATE);
    PolyPolygon(dc, squares, counts, 2);
    for (POINT& pt : squares)
        pt.x += 80;
    SetPolyFillMode(dc, WINDING);
    PolyPolygon(dc, squares, counts, 2);
    // A cross-hatched brush on a transparent and on an opaque background.
    LOGBRUSH hatch = { BS_HATCHED, RGB(0, 0, 255), HS_CROSS };
    SelectObject(dc, CreateBrushIndirect(&hatch));
    SetBkMode(dc, TRANSPARENT);
    Rectangle(dc, 160, 10, 192, 42);
    SetBkMode(dc, OPAQUE);
    SetBkColor(dc, RGB(255, 255, 0));
    Rectangle(dc, 160, 50, 192, 82);
}

void World()
{
    TPicture p("world.emf");
    HDC dc = p.Dc;
    SelectObject(dc, GetStockObject(NULL_PEN));
    SelectObject(dc, Solid(RGB(255, 0, 0)));
    XFORM scale = { 2, 0, 0, 2, 20, 10 };
    SetWorldTransform(dc, &scale);
    Rectangle(dc, 0, 0, 21, 11); // (20,10)-(60,30) on the output, one pixel less with no pen
    SaveDC(dc);
    XFORM shift = { 1, 0, 0, 1, 50, 0 };
    ModifyWorldTransform(dc, &shift, MWT_LEFTMULTIPLY); // shift first, then scale: +100 pixels
    SelectObject(dc, Solid(RGB(0, 0, 255)));
    Rectangle(dc, 0, 0, 21, 11);
    RestoreDC(dc, -1);
    // Back to the saved state: the red brush and the plain scale.
    Rectangle(dc, 0, 20, 21, 31);
    // A rotation by 90 degrees about (150, 70): a tall bar becomes a wide one.
    XFORM rotate = { 0, 1, -1, 0, 150, 70 };
    SetWorldTransform(dc, &rotate);
    SelectObject(dc, Solid(RGB(0, 255, 0)));
    Rectangle(dc, -5, -20, 5, 20);
}

void Mapping()
{
    TPicture p("mapping.emf");
    HDC dc = p.Dc;
    SelectObject(dc, GetStockObject(NULL_PEN));
    SetMapMode(dc, MM_ANISOTROPIC);
    SetWindowOrgEx(dc, 1000, 1000, nullptr);
    SetWindowExtEx(dc, 100, 100, nullptr);
    SetViewportExtEx(dc, 200, 100, nullptr); // 2 pixels across and 1 down per unit
    SelectObject(dc, Solid(RGB(255, 0, 0)));
    Rectangle(dc, 1010, 1010, 1041, 1051); // (20,10)-(82,51)
    SetViewportOrgEx(dc, 100, 0, nullptr);
    SelectObject(dc, Solid(RGB(0, 0, 255)));
    Rectangle(dc, 1010, 1010, 1041, 1051); // 100 pixels further right
}

void Paths()
{
    TPicture p("paths.emf");
    HDC dc = p.Dc;
    SelectObject(dc, Solid(RGB(255, 0, 0)));
    BeginPath(dc);
    MoveToEx(dc, 10, 10, nullptr);
    LineTo(dc, 60, 10);
    LineTo(dc, 60, 60);
    LineTo(dc, 10, 60);
    CloseFigure(dc);
    EndPath(dc);
    FillPath(dc);
    SelectObject(dc, CreatePen(PS_SOLID, 3, RGB(0, 0, 255)));
    SelectObject(dc, Solid(RGB(0, 255, 0)));
    BeginPath(dc);
    Ellipse(dc, 80, 10, 130, 60);
    EndPath(dc);
    StrokeAndFillPath(dc);
    BeginPath(dc);
    MoveToEx(dc, 150, 10, nullptr);
    LineTo(dc, 190, 60);
    EndPath(dc);
    StrokePath(dc);
}

void Text()
{
    TPicture p("text.emf");
    HDC dc = p.Dc;
    HFONT font = CreateFontA(-20, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "DejaVu Sans");
    SelectObject(dc, font);
    SetTextColor(dc, RGB(0, 0, 255));
    SetBkMode(dc, TRANSPARENT);
    TextOutA(dc, 10, 10, "Hello", 5); // top-left aligned
    SetTextAlign(dc, TA_RIGHT | TA_TOP);
    const WCHAR wide[] = { 'R', 'i', 'g', 'h', 't' };
    ExtTextOutW(dc, 190, 10, 0, nullptr, wide, 5, nullptr);
    SetTextAlign(dc, TA_LEFT | TA_TOP);
    SetBkMode(dc, OPAQUE);
    SetBkColor(dc, RGB(255, 255, 0));
    SetTextColor(dc, RGB(255, 0, 0));
    TextOutA(dc, 10, 50, "Box", 3);
    // Vertical text: escapement 90 degrees, reading upwards from (150, 95).
    HFONT up = CreateFontA(-16, 0, 900, 900, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "DejaVu Sans");
    SelectObject(dc, up);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 128, 0));
    TextOutA(dc, 150, 95, "Up", 2);
}

void Pens()
{
    TPicture p("pens.emf");
    HDC dc = p.Dc;
    // A null pen leaves the rectangle a pixel smaller; a geometric dashed pen; a dotted cosmetic pen.
    SelectObject(dc, GetStockObject(NULL_PEN));
    SelectObject(dc, Solid(RGB(255, 0, 0)));
    Rectangle(dc, 10, 10, 30, 30);
    LOGBRUSH solid = { BS_SOLID, RGB(0, 0, 255), 0 };
    SelectObject(dc, ExtCreatePen(PS_GEOMETRIC | PS_DASH | PS_ENDCAP_FLAT, 4, &solid, 0, nullptr));
    MoveToEx(dc, 10, 50, nullptr);
    LineTo(dc, 190, 50);
    LOGBRUSH black = { BS_SOLID, RGB(0, 0, 0), 0 };
    SelectObject(dc, ExtCreatePen(PS_COSMETIC | PS_DOT, 1, &black, 0, nullptr));
    SetBkMode(dc, TRANSPARENT);
    MoveToEx(dc, 10, 70, nullptr);
    LineTo(dc, 190, 70);
    SetPixel(dc, 5, 90, RGB(0, 255, 0));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: metafile_fixtures <folder>\n");
        return 2;
    }
    Folder = argv[1];
    Shapes();
    Fills();
    World();
    Mapping();
    Paths();
    Text();
    Pens();
    return 0;
}
