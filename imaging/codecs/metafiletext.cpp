// Text output of the metafile player: the selected font at the mapped size, alignment to the
// reference point, escapement, background boxes, clipping rectangles and character advances.
#include "metafileplayer.h"

#include <QFont>
#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

namespace pixmill::metafile {

namespace {

QFont MakeFont(const TMetaFont& f, double heightPixels, bool cellHeight, double widthPixels, double maxPixels)
{
    QFont font(f.Face.isEmpty() ? QStringLiteral("Sans Serif") : f.Face);
    font.setStyleStrategy(f.Quality == 4 || f.Quality == 5 ? QFont::PreferAntialias : QFont::NoAntialias);
    font.setWeight(QFont::Weight(std::clamp(f.Weight <= 0 ? 400 : f.Weight, 1, 1000)));
    font.setItalic(f.Italic);
    font.setUnderline(f.Underline);
    font.setStrikeOut(f.StrikeOut);
    font.setKerning(false);
    const int px = int(std::clamp(std::round(heightPixels), 1.0, maxPixels));
    font.setPixelSize(px);
    if (cellHeight) {
        // A positive height is the character cell (ascent plus descent), not the em size.
        const QFontMetricsF m(font);
        const double cell = m.ascent() + m.descent();
        if (cell > 0)
            font.setPixelSize(int(std::clamp(std::round(heightPixels * px / cell), 1.0, maxPixels)));
    }
    if (widthPixels > 0) {
        const QFontMetricsF m(font);
        const double natural = m.averageCharWidth();
        if (natural > 0)
            font.setStretch(int(std::clamp(std::round(100 * widthPixels / natural), 1.0, 4000.0)));
    }
    return font;
}

} // namespace

QString DecodeAnsiText(const uint8_t* bytes, size_t count, uint8_t charSet)
{
    // Windows-1252 differs from Latin-1 only in 0x80..0x9F; other character sets are read as
    // Latin-1, which keeps ASCII right.
    static const char16_t Cp1252High[32] = { 0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6,
        0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013,
        0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178 };
    const bool western = charSet == 0 || charSet == 1;
    QString s;
    s.reserve(qsizetype(count));
    for (size_t i = 0; i < count; ++i) {
        const uint8_t c = bytes[i];
        s.append(QChar(western && c >= 0x80 && c < 0xA0 ? Cp1252High[c - 0x80] : char16_t(c)));
    }
    return s;
}

void TMetaPlayer::TextOut(const TMetaText& t)
{
    static const TMetaFont defaultFont;
    const TMetaFont& f = State.Font ? *State.Font : defaultFont;
    const bool updateCp = State.TextAlign & TA_UPDATECP;
    const QPointF refLogical = updateCp ? State.CurPos : t.Ref;
    const QPointF ref = Dev(refLogical);
    const double sx = ScaleX(), sy = ScaleY();

    // The opaque rectangle is drawn whatever the font or the text.
    if ((t.Options & ETO_OPAQUE) && t.HasRect) {
        TMetaBrush bk;
        bk.Color = State.BkColor;
        QPainterPath p;
        const QRegion r = DeviceRect(t.Rect.left(), t.Rect.top(), t.Rect.right(), t.Rect.bottom());
        p.addRegion(r);
        if (!Painter) {
            AddBounds(r.boundingRect());
        } else if (BeginPaint(R2_COPYPEN)) {
            Painter->fillPath(p, QColor::fromRgb(ColorRef(State.BkColor)));
            EndPaint();
        }
    }
    // Glyph indexes refer to the writer's font, which we do not have.
    if (t.Text.isEmpty() || (t.Options & ETO_GLYPH_INDEX) || !FontsUsable)
        return;

    double height = 12; // a font of height 0 gets the default size
    bool cell = false;
    if (f.Height < 0)
        height = -double(f.Height) * sy;
    else if (f.Height > 0) {
        height = double(f.Height) * sy;
        cell = true;
    }
    // Glyphs far larger than the picture show nothing more, and cost a lot to draw.
    const double maxPixels = Target ? std::max(64.0, 2.0 * std::max(Target->width(), Target->height())) : 16384;
    const QFont font = MakeFont(f, height, cell, f.Width ? std::fabs(double(f.Width)) * sx : 0, maxPixels);
    const QFontMetricsF metrics(font);
    const double extra = State.CharExtra * sx;

    // Positions of the characters along the baseline, in output pixels.
    const int n = int(t.Text.size());
    std::vector<double> xs, ys;
    double total = 0, totalY = 0;
    const bool explicitAdvances = !t.Dx.empty();
    if (explicitAdvances) {
        xs.resize(size_t(n));
        ys.resize(size_t(n));
        for (int i = 0; i < n; ++i) {
            xs[size_t(i)] = total;
            ys[size_t(i)] = totalY;
            total += (size_t(i) < t.Dx.size() ? t.Dx[size_t(i)] : 0) * sx;
            totalY += (size_t(i) < t.Dy.size() ? t.Dy[size_t(i)] : 0) * sy;
        }
    } else {
        total = metrics.horizontalAdvance(t.Text) + extra * n;
    }

    double x0 = 0;
    if ((State.TextAlign & TA_CENTER) == TA_CENTER)
        x0 = -total / 2;
    else if (State.TextAlign & TA_RIGHT)
        x0 = -total;
    double baseline = metrics.ascent();
    if ((State.TextAlign & TA_BASELINE) == TA_BASELINE)
        baseline = 0;
    else if (State.TextAlign & TA_BOTTOM)
        baseline = -metrics.descent();

    // Text space: the baseline runs along x from the reference point, turned by the escapement.
    // In the compatible graphics mode text stays upright whatever the mapping mirrors; in the
    // advanced mode it follows the world transform.
    QTransform orient;
    if (t.Advanced && sx > 0 && sy > 0)
        orient = QTransform(M.m11() / sx, M.m12() / sx, M.m21() / sy, M.m22() / sy, 0, 0);
    QTransform toDevice;
    toDevice.rotate(-f.Escapement / 10.0);
    toDevice = toDevice * orient * QTransform::fromTranslate(ref.x(), ref.y());

    const QRectF box(x0, baseline - metrics.ascent(), total, metrics.ascent() + metrics.descent());
    auto outline = [&] {
        QPainterPath p;
        if (explicitAdvances) {
            for (int i = 0; i < n; ++i)
                p.addText(QPointF(x0 + xs[size_t(i)], baseline - ys[size_t(i)]), font, t.Text.mid(i, 1));
        } else {
            QFont spaced = font;
            spaced.setLetterSpacing(QFont::AbsoluteSpacing, extra);
            p.addText(QPointF(x0, baseline), spaced, t.Text);
        }
        return p;
    };
    if (State.Recording) {
        State.Path.addPath(toDevice.map(outline()));
    } else if (!Painter) {
        AddBounds(toDevice.mapRect(box));
    } else if (BeginPaint(R2_COPYPEN)) {
        if ((t.Options & ETO_CLIPPED) && t.HasRect) {
            const QRegion clip = DeviceRect(t.Rect.left(), t.Rect.top(), t.Rect.right(), t.Rect.bottom());
            Painter->setClipRegion(State.HasClip ? State.Clip & clip : clip);
        }
        Painter->setTransform(toDevice);
        if (State.BkMode == OPAQUE)
            Painter->fillRect(box, QColor::fromRgb(ColorRef(State.BkColor)));
        const QColor ink = QColor::fromRgb(ColorRef(State.TextColor));
        // Ordinary sizes go through the glyph cache, hinted like the original's text; large or
        // much widened glyphs are filled as outlines, which costs no cache memory.
        if (font.pixelSize() > 64 || font.stretch() > 200) {
            Painter->fillPath(outline(), ink);
        } else if (explicitAdvances) {
            Painter->setFont(font);
            Painter->setPen(ink);
            for (int i = 0; i < n; ++i)
                Painter->drawText(QPointF(x0 + xs[size_t(i)], baseline - ys[size_t(i)]), t.Text.mid(i, 1));
        } else {
            QFont spaced = font;
            spaced.setLetterSpacing(QFont::AbsoluteSpacing, extra);
            Painter->setFont(spaced);
            Painter->setPen(ink);
            Painter->drawText(QPointF(x0, baseline), t.Text);
        }
        Painter->resetTransform();
        EndPaint();
    }

    if (updateCp) {
        // The current position moves past the text for left alignment, before it for right alignment.
        double advance = 0;
        if ((State.TextAlign & TA_CENTER) != TA_CENTER)
            advance = (State.TextAlign & TA_RIGHT) ? -total : total;
        const QPointF endDevice = toDevice.map(QPointF(advance, 0)) - toDevice.map(QPointF(0, 0)) + ref;
        bool invertible = false;
        const QTransform inv = M.inverted(&invertible);
        if (invertible)
            State.CurPos = inv.map(endDevice);
    }
}

} // namespace pixmill::metafile
