// Draws every bitmap and icon of the utility: the program's own bitmaps by
// resource number (res/bmp/<n>.png), its icons (res/icon/<n>.png) and the
// skin folder's window pieces (res/Skin/*.bmp). One palette, one hand:
// silver-blue glossy buttons, navy frames, flat badge icons.
//
//   zukagui_make_bitmaps <res folder>
//
// The results are committed; the program never runs this tool.
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <QFile>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// Prefix for every path the tool writes. main sets it from the command line before the first
// drawing function runs, because save, the icon writer and writeQrc all build their paths from it.
QString g_root;
// Filled as a side effect of saving: save adds each file that is not a .bmp, and the icon writer
// adds its own. writeQrc turns it into the resource list, so it is complete only after all the
// drawing functions have run.
QStringList g_resources; // files embedded into the program (bmp/, icon/)

// ---- palette ----------------------------------------------------------
const QColor kNavy(0x1B, 0x3A, 0x5C);
const QColor kBlue(0x2F, 0x6D, 0xA8);
const QColor kSky(0x55, 0xA5, 0xE1);
const QColor kInk(0x20, 0x2A, 0x36);
const QColor kGreen(0x3C, 0xA5, 0x5C);
const QColor kAmber(0xF0, 0xA0, 0x30);
const QColor kRed(0xD0, 0x40, 0x40);
const QColor kSilver(0xB8, 0xC2, 0xCC);

// The order differs from the number order in ButtonSet, where pressed comes before hover.
// makeButton therefore pairs the two through its own table and never uses a State as an index.
enum State { Normal, Hover, Pressed, Disabled };

// The gradient runs from top to bottom, border is the outline pen, and glyph is the one colour
// handed to the glyph function. look and titleLook fill these by position, so changing the field
// order means changing each of their return lines.
struct ButtonLook {
    QColor top, bottom, border, glyph;
};

// Normal leaves the switch and takes the return at the end, so that line also serves as the
// fallback for any other value. The pressed look has the darker colour on top, the reverse of the
// normal one, which makes the face appear sunken.
ButtonLook look(State s)
{
    switch (s) {
    case Hover: return {QColor(0xFF, 0xFF, 0xFF), QColor(0xD4, 0xE8, 0xFA), QColor(0x3D, 0x7B, 0xC0), kBlue.lighter(115)};
    case Pressed: return {QColor(0xA4, 0xC4, 0xE4), QColor(0xD0, 0xE2, 0xF3), QColor(0x24, 0x58, 0x8A), kNavy};
    case Disabled: return {QColor(0xEE, 0xEE, 0xEE), QColor(0xD4, 0xD6, 0xD8), QColor(0xA0, 0xA4, 0xA8), QColor(0xA8, 0xAC, 0xB0)};
    case Normal: break;
    }
    return {QColor(0xF6, 0xF9, 0xFC), QColor(0xC6, 0xDA, 0xEE), QColor(0x5C, 0x88, 0xB4), kBlue};
}

// Round buttons on the navy title strip.
ButtonLook titleLook(State s, bool close)
{
    switch (s) {
    case Hover: return {close ? QColor(0xF0, 0x70, 0x70) : QColor(0x7D, 0xB8, 0xEA), close ? kRed : kBlue, QColor(0xE0, 0xEC, 0xF8), Qt::white};
    case Pressed: return {kNavy, QColor(0x24, 0x58, 0x8A), QColor(0xA4, 0xC4, 0xE4), QColor(0xD8, 0xE4, 0xF0)};
    case Disabled: return {QColor(0x8E, 0x97, 0x9F), QColor(0x6E, 0x77, 0x7F), QColor(0xB0, 0xB6, 0xBC), QColor(0xC8, 0xCC, 0xD0)};
    case Normal: break;
    }
    return {QColor(0x4A, 0x86, 0xC0), QColor(0x2A, 0x5E, 0x94), QColor(0xA9, 0xC8, 0xE6), Qt::white};
}

// ---- image helpers ----------------------------------------------------
QImage canvas(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32);
    // A QImage of a given size starts with undefined pixels, so the fill is needed. Full
    // transparency is also what flatten, maskOf and avoidColour rely on to tell background from
    // picture by alpha.
    img.fill(Qt::transparent);
    return img;
}

// Puts a drawing on a solid background colour with hard edges: a pixel is
// the drawing's (unblended) colour when it is at least half covered, else
// exactly the background, so that a mask colour never bleeds into the picture.
QImage flatten(const QImage& argb, QColor bg)
{
    QImage out(argb.size(), QImage::Format_RGB32);
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x) {
            QColor c = argb.pixelColor(x, y);
            // The canvas is not premultiplied, so an edge pixel still holds its own colour next to
            // its alpha. With alpha 128 a red edge pixel becomes fully red, and with alpha 127 it
            // becomes exactly bg. No mixed colour can come out.
            if (c.alpha() >= 128) {
                c.setAlpha(255);
                out.setPixelColor(x, y, c);
            } else {
                out.setPixelColor(x, y, bg);
            }
        }
    return out;
}

// Black where the shape covers at least half a pixel, white elsewhere.
QImage maskOf(const QImage& shape)
{
    QImage out(shape.size(), QImage::Format_RGB32);
    for (int y = 0; y < shape.height(); ++y)
        for (int x = 0; x < shape.width(); ++x)
            out.setPixel(x, y, qAlpha(shape.pixel(x, y)) >= 128 ? 0xFF000000u : 0xFFFFFFFFu);
    return out;
}

// A picture may use a mask colour of its own only on the background.
QImage avoidColour(QImage img, QRgb forbidden, QRgb instead, const QImage& shape)
{
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(shape.pixel(x, y)) >= 128 && (img.pixel(x, y) & 0xFFFFFF) == (forbidden & 0xFFFFFF))
                img.setPixel(x, y, instead);
    return img;
}

// Writes one image below g_root and creates missing folders on the way. The ending of rel decides
// everything: .bmp gives a 24-bit BMP that stays out of the resource list, anything else gives a
// PNG that is added to it. Neither target format has an alpha channel, so callers flatten their
// drawings first. A failed write ends the tool with code 1, which leaves the files written before
// it in place and the resource list untouched.
void save(const QImage& img, const QString& rel)
{
    const QString path = g_root + "/" + rel;
    QDir().mkpath(QFileInfo(path).path());
    const bool bmp = rel.endsWith(".bmp");
    QImage out = img.convertToFormat(bmp ? QImage::Format_RGB888 : QImage::Format_RGB32);
    if (!bmp)
        g_resources << rel;
    if (!out.save(path, bmp ? "BMP" : "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

// Despite the name this writes a PNG, for example bmp/150.png for id 150, so the file also goes
// into the resource list.
void saveBmp(int id, const QImage& img) { save(img, QString("bmp/%1.png").arg(id)); }

// The caller owns the painter and must delete it before it reads, flattens or returns the image,
// since deleting is what ends the painting. The image has to outlive the painter.
QPainter* begin(QImage& img)
{
    auto* p = new QPainter(&img);
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::TextAntialiasing);
    return p;
}

// The size is in pixels, not points, so the text keeps its proportion to the bitmap whatever
// resolution the platform reports.
QFont sans(int px, bool bold = true)
{
    QFont f("Liberation Sans");
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

// ---- glyphs (drawn into a box, in one colour) --------------------------
using Glyph = std::function<void(QPainter&, const QRectF&, QColor)>;

// Also clears the brush. A glyph that mixes lines and filled shapes must set its brush again after
// this call, as glyphGauge and glyphNetwork do before their dots.
void penOf(QPainter& p, QColor c, qreal w)
{
    QPen pen(c, w);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
}

void glyphDisks(QPainter& p, const QRectF& r, QColor c)
{
    // three stacked drive bodies
    const qreal h = r.height() / 3.6;
    for (int i = 0; i < 3; ++i) {
        // Three bodies at a step of 1.25 h take 3.5 h, which fits the box height of 3.6 h. In the
        // 36-pixel box of a tab, h is 10, the tops lie at 0, 12.5 and 25, and the last body ends
        // at 35.
        QRectF d(r.left(), r.top() + i * h * 1.25, r.width(), h);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(d, h * 0.3, h * 0.3);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(d.right() - h * 0.6, d.center().y()), h * 0.16, h * 0.16);
    }
}

void glyphCheck(QPainter& p, const QRectF& r, QColor c)
{
    // a heart-beat line through a circle
    penOf(p, c, r.width() / 11);
    p.drawEllipse(r.adjusted(r.width() * 0.06, r.height() * 0.06, -r.width() * 0.06, -r.height() * 0.06));
    QPainterPath path;
    const qreal y = r.center().y();
    // The line starts and ends 16 % in from the sides while the circle is inset by only 6 %, so a
    // gap remains between the line and the ring.
    path.moveTo(r.left() + r.width() * 0.16, y);
    path.lineTo(r.left() + r.width() * 0.38, y);
    path.lineTo(r.left() + r.width() * 0.47, r.top() + r.height() * 0.26);
    path.lineTo(r.left() + r.width() * 0.58, r.bottom() - r.height() * 0.24);
    path.lineTo(r.left() + r.width() * 0.66, y);
    path.lineTo(r.right() - r.width() * 0.16, y);
    p.drawPath(path);
}

void glyphGauge(QPainter& p, const QRectF& r, QColor c)
{
    penOf(p, c, r.width() / 10);
    // The rectangle reaches 35 % below the box, which puts its centre at 73.5 % of the box height.
    // Only the upper part of the ellipse is drawn, so the dial fills the box and the needle turns
    // on a point low in it.
    QRectF arc = r.adjusted(0, r.height() * 0.12, 0, r.height() * 0.35);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. The arc
    // runs from 20 to 160 degrees, evenly on both sides of the top.
    p.drawArc(arc, 20 * 16, 140 * 16);
    const QPointF centre(arc.center());
    p.drawLine(centre, QPointF(centre.x() + r.width() * 0.28, centre.y() - r.height() * 0.32));
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    p.drawEllipse(centre, r.width() * 0.09, r.width() * 0.09);
}

void glyphLog(QPainter& p, const QRectF& r, QColor c)
{
    QRectF page = r.adjusted(r.width() * 0.14, 0, -r.width() * 0.14, 0);
    penOf(p, c, r.width() / 12);
    p.drawRoundedRect(page, r.width() * 0.06, r.width() * 0.06);
    for (int i = 0; i < 4; ++i) {
        const qreal y = page.top() + page.height() * (0.24 + 0.18 * i);
        // The fourth line stops 40 % before the right edge instead of 20 %, so that it looks like
        // the short last line of a text.
        p.drawLine(QPointF(page.left() + page.width() * 0.2, y), QPointF(page.right() - page.width() * (i == 3 ? 0.4 : 0.2), y));
    }
}

void glyphNetwork(QPainter& p, const QRectF& r, QColor c)
{
    penOf(p, c, r.width() / 12);
    QRectF screen(r.left() + r.width() * 0.08, r.top() + r.height() * 0.05, r.width() * 0.62, r.height() * 0.46);
    p.drawRoundedRect(screen, 2, 2);
    p.drawLine(QPointF(screen.center().x(), screen.bottom()), QPointF(screen.center().x(), r.bottom() - r.height() * 0.1));
    p.drawLine(QPointF(r.left() + r.width() * 0.05, r.bottom() - r.height() * 0.1), QPointF(r.right() - r.width() * 0.05, r.bottom() - r.height() * 0.1));
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(r.right() - r.width() * 0.16, r.center().y() + r.height() * 0.1), r.width() * 0.12, r.width() * 0.12);
}

void glyphMinus(QPainter& p, const QRectF& r, QColor c)
{
    penOf(p, c, r.width() / 6);
    p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
}

void glyphCross(QPainter& p, const QRectF& r, QColor c)
{
    penOf(p, c, r.width() / 6);
    p.drawLine(r.topLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomLeft());
}

void glyphLetter(QPainter& p, const QRectF& r, QColor c, const QString& s, qreal scale = 1.2)
{
    p.setPen(c);
    p.setFont(sans(int(r.height() * scale)));
    p.drawText(r.adjusted(-4, -4, 4, 4), Qt::AlignCenter, s);
}

void glyphRefresh(QPainter& p, const QRectF& r, QColor c)
{
    penOf(p, c, r.width() / 7);
    // Starts at 60 degrees and spans 280, which leaves a gap of 60 degrees at the right for the
    // arrow head.
    p.drawArc(r, 60 * 16, 280 * 16);
    const qreal a = 60 * M_PI / 180;
    // The point where the arc begins, at 60 degrees on the ellipse. The sine is subtracted because
    // y grows downwards in an image. In a box 14 wide and high it lies 3.5 right of the centre and
    // about 6.1 above it.
    const QPointF tip(r.center().x() + r.width() / 2 * std::cos(a), r.center().y() - r.height() / 2 * std::sin(a));
    QPainterPath head;
    head.moveTo(tip + QPointF(-r.width() * 0.05, -r.height() * 0.28));
    head.lineTo(tip + QPointF(r.width() * 0.26, r.height() * 0.02));
    head.lineTo(tip + QPointF(-r.width() * 0.12, r.height() * 0.14));
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(head);
}

void glyphLayout(QPainter& p, const QRectF& r, QColor c)
{
    // a disk space bar: three segments
    p.setPen(Qt::NoPen);
    const qreal h = r.height() * 0.3;
    for (int row = 0; row < 2; ++row) {
        const qreal y = r.top() + r.height() * (0.12 + row * 0.46);
        p.setBrush(c);
        p.drawRect(QRectF(r.left(), y, r.width() * (row ? 0.35 : 0.55), h));
        p.setBrush(c.lighter(160));
        // Each row leaves a gap of 3 % and ends at the right edge: 58 + 42 in the first row, 38 +
        // 62 in the second. Change a start and its width together.
        p.drawRect(QRectF(r.left() + r.width() * (row ? 0.38 : 0.58), y, r.width() * (row ? 0.62 : 0.42), h));
    }
}

void glyphChevronLeft(QPainter& p, const QRectF& r, QColor c)
{
    penOf(p, c, r.width() / 4);
    for (int i = 0; i < 2; ++i) {
        const qreal x = r.left() + r.width() * (0.25 + 0.45 * i);
        // The vertical reach is taken from the width, not the height, so the angle of the chevrons
        // does not change in a tall box. The tips lie at 25 % and 70 % of the width and the arms
        // reach 30 % to the right, so the second one ends at the box edge.
        p.drawLine(QPointF(x + r.width() * 0.3, r.center().y() - r.width() * 0.35), QPointF(x, r.center().y()));
        p.drawLine(QPointF(x, r.center().y()), QPointF(x + r.width() * 0.3, r.center().y() + r.width() * 0.35));
    }
}

void glyphTree(QPainter& p, const QRectF& r, QColor c)
{
    penOf(p, c, r.width() / 10);
    const qreal x0 = r.left() + r.width() * 0.2;
    p.drawLine(QPointF(x0, r.top() + r.height() * 0.2), QPointF(x0, r.bottom() - r.height() * 0.15));
    for (int i = 0; i < 2; ++i) {
        // The branches lie at 45 % and 85 % of the height. The child boxes below start at 33 % and
        // 73 % and are 24 % high, so each branch meets the middle of its box. The trunk ends at 85
        // %, level with the last branch.
        const qreal y = r.top() + r.height() * (0.45 + 0.4 * i);
        p.drawLine(QPointF(x0, y), QPointF(r.left() + r.width() * 0.5, y));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRect(QRectF(r.left(), r.top(), r.width() * 0.42, r.height() * 0.28));
    for (int i = 0; i < 2; ++i)
        p.drawRect(QRectF(r.left() + r.width() * 0.55, r.top() + r.height() * (0.33 + 0.4 * i), r.width() * 0.45, r.height() * 0.24));
}

void glyphArray(QPainter& p, const QRectF& r, QColor c)
{
    // two drives joined by a bracket
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (int i = 0; i < 2; ++i)
        p.drawRoundedRect(QRectF(r.left() + r.width() * 0.3, r.top() + r.height() * (0.08 + 0.5 * i), r.width() * 0.7, r.height() * 0.36), 2, 2);
    penOf(p, c, r.width() / 10);
    // The arms of the bracket lie at 26 % and 76 % of the height, which are the middles of the two
    // drives: they start at 8 % and 58 % and are 36 % high.
    p.drawLine(QPointF(r.left() + r.width() * 0.08, r.top() + r.height() * 0.26), QPointF(r.left() + r.width() * 0.08, r.bottom() - r.height() * 0.24));
    p.drawLine(QPointF(r.left() + r.width() * 0.08, r.top() + r.height() * 0.26), QPointF(r.left() + r.width() * 0.22, r.top() + r.height() * 0.26));
    p.drawLine(QPointF(r.left() + r.width() * 0.08, r.bottom() - r.height() * 0.24), QPointF(r.left() + r.width() * 0.22, r.bottom() - r.height() * 0.24));
}

// ---- buttons ----------------------------------------------------------
// One set: normal, pressed, hover, disabled bitmaps and the mask, drawn from
// one outline; the glyph (if any) sits in glyphBox.
struct ButtonSet {
    int normal, pressed, hover, disabled, mask; // 0: not written
};

// Leaves the painter with the pen and brush of its last step, so callers set their own before
// drawing on. l has to be the look of s: the colours come from l, while s only decides about the
// gloss, which pressed and disabled faces do without so that they look flat.
void pillFace(QPainter& p, const QRectF& r, qreal radius, const ButtonLook& l, State s)
{
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, l.top);
    g.setColorAt(1, l.bottom);
    p.setPen(QPen(l.border, 1.2));
    p.setBrush(g);
    p.drawRoundedRect(r, radius, radius);
    if (s != Pressed && s != Disabled) {
        // gloss on the upper half
        QRectF gloss = r.adjusted(2, 1.5, -2, -r.height() / 2);
        QLinearGradient gg(gloss.topLeft(), gloss.bottomLeft());
        gg.setColorAt(0, QColor(255, 255, 255, 170));
        gg.setColorAt(1, QColor(255, 255, 255, 30));
        p.setPen(Qt::NoPen);
        p.setBrush(gg);
        p.drawRoundedRect(gloss, radius * 0.7, radius * 0.7);
    }
}

// Draws one outline for the mask and then a face for each state whose number is not 0. Round title
// buttons use an ellipse and ignore radius. An empty glyph gives a bare face for a caption, and
// glyphBox is then unused. Buttons of equal size and radius have equal outlines, so a set can pass
// 0 as its mask number and share the mask of another set.
void makeButton(const ButtonSet& set, int w, int h, qreal radius, const Glyph& glyph, const QRectF& glyphBox,
                bool titleStyle = false, bool close = false)
{
    // The outline, shared by every state and the mask.
    QImage shape = canvas(w, h);
    {
        QPainter* p = begin(shape);
        p->setPen(Qt::NoPen);
        p->setBrush(Qt::black);
        if (titleStyle)
            p->drawEllipse(QRectF(0.5, 0.5, w - 1, h - 1));
        else
            p->drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), radius, radius);
        delete p;
    }
    // Same order as the fields copied into ids on the next line: the two arrays are read with one
    // index, so they must be changed together.
    const State states[4] = {Normal, Pressed, Hover, Disabled};
    const int ids[4] = {set.normal, set.pressed, set.hover, set.disabled};
    for (int i = 0; i < 4; ++i) {
        if (!ids[i])
            continue;
        const State s = states[i];
        const ButtonLook l = titleStyle ? titleLook(s, close) : look(s);
        QImage img = canvas(w, h);
        QPainter* p = begin(img);
        // Half a pixel of inset puts the border line on the middle of the outermost pixels. On the
        // edge itself, half of the pen would fall outside the image.
        const QRectF r(0.5, 0.5, w - 1, h - 1);
        if (titleStyle) {
            // The centre of the gradient lies a fifth of the height above the middle, so the light
            // colour sits high on the button as if lit from above.
            QRadialGradient g(r.center() - QPointF(0, h * 0.2), w * 0.7);
            g.setColorAt(0, l.top);
            g.setColorAt(1, l.bottom);
            p->setPen(QPen(l.border, 1.2));
            p->setBrush(g);
            p->drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
        } else {
            pillFace(*p, r, radius, l, s);
        }
        if (glyph) {
            QRectF box = glyphBox;
            if (s == Pressed)
                box.translate(1, 1);
            glyph(*p, box, l.glyph);
        }
        // Ends the painting before flatten reads the pixels on the next line.
        delete p;
        saveBmp(ids[i], flatten(img, Qt::white));
    }
    if (set.mask)
        saveBmp(set.mask, maskOf(shape));
}

// ---- tree, list and badge icons ----------------------------------------
void driveBody(QPainter& p, const QRectF& r, QColor body, bool dashed = false)
{
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, body.lighter(130));
    g.setColorAt(1, body.darker(115));
    if (dashed) {
        QPen pen(QColor(0x80, 0x88, 0x90), 1.3, Qt::DashLine);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
    } else {
        p.setPen(QPen(body.darker(170), 1));
        p.setBrush(g);
    }
    p.drawRoundedRect(r, 2.5, 2.5);
    if (!dashed) {
        p.setPen(Qt::NoPen);
        p.setBrush(kGreen);
        p.drawEllipse(QPointF(r.right() - 3.5, r.bottom() - 3), 1.4, 1.4);
        p.setPen(QPen(body.darker(150), 1));
        p.drawLine(QPointF(r.left() + 3, r.bottom() - 3), QPointF(r.right() - 7, r.bottom() - 3));
    }
}

enum Badge { NoBadge, BadgeBroken, BadgeWarning, BadgeReboot, BadgeSync, BadgeFailed, BadgePair };

// Drawn after the icon it belongs to, so that it covers the corner of it. Broken and failed look
// the same. Sizes follow r, which lets the same code serve the 24-pixel tree icons and the
// 32-pixel program icons.
void badge(QPainter& p, Badge b, const QRectF& r)
{
    switch (b) {
    case NoBadge: return;
    case BadgeBroken:
    case BadgeFailed:
        p.setPen(QPen(Qt::white, 1));
        p.setBrush(kRed);
        p.drawEllipse(r);
        glyphCross(p, r.adjusted(r.width() * 0.3, r.height() * 0.3, -r.width() * 0.3, -r.height() * 0.3), Qt::white);
        return;
    case BadgeWarning: {
        QPainterPath tri;
        tri.moveTo(r.center().x(), r.top());
        tri.lineTo(r.right(), r.bottom());
        tri.lineTo(r.left(), r.bottom());
        tri.closeSubpath();
        p.setPen(QPen(QColor(0x80, 0x50, 0x10), 0.8));
        p.setBrush(kAmber);
        p.drawPath(tri);
        // The letter's box begins a quarter of the height lower, because the triangle is too
        // narrow near its tip to hold it.
        glyphLetter(p, r.adjusted(0, r.height() * 0.25, 0, 0), kInk, "!", 0.95);
        return;
    }
    case BadgeReboot:
        p.setPen(QPen(Qt::white, 1));
        p.setBrush(kBlue);
        p.drawEllipse(r);
        glyphRefresh(p, r.adjusted(r.width() * 0.25, r.height() * 0.25, -r.width() * 0.25, -r.height() * 0.25), Qt::white);
        return;
    case BadgeSync:
        p.setPen(QPen(Qt::white, 1));
        p.setBrush(kAmber);
        p.drawEllipse(r);
        glyphLetter(p, r, Qt::white, QString::fromUtf8("\u21C5"), 0.8);
        return;
    case BadgePair:
        p.setPen(QPen(Qt::white, 1));
        p.setBrush(kSky.darker(120));
        p.drawEllipse(r);
        glyphLetter(p, r, Qt::white, QString::fromUtf8("\u21C4"), 0.8);
        return;
    }
}

// Takes care of creating and deleting the painter, so the callback only draws. The result keeps
// its transparent background, and the caller chooses the mask colour afterwards.
QImage icon24(const std::function<void(QPainter&)>& draw)
{
    QImage img = canvas(24, 24);
    QPainter* p = begin(img);
    draw(*p);
    delete p;
    return img;
}

// A drive in the tree: body and an optional badge in its lower right.
QImage drive(Badge b, bool absent = false, QColor body = kSilver)
{
    return icon24([&](QPainter& p) {
        driveBody(p, QRectF(2, 5, 19, 13), body, absent);
        if (absent)
            glyphLetter(p, QRectF(6, 7, 11, 9), QColor(0x80, 0x88, 0x90), "?", 1.0);
        badge(p, b, QRectF(12.5, 12.5, 11, 11));
    });
}

// Returned with transparency because both trees use it: image 230 goes on black and image 260 on
// white. The middle is painted grey, not cut out, so the background does not show through it.
QImage opticalDisc()
{
    return icon24([](QPainter& p) {
        QRadialGradient g(QPointF(10, 9), 12);
        g.setColorAt(0, QColor(0xF4, 0xF4, 0xFA));
        g.setColorAt(0.6, QColor(0xC8, 0xD8, 0xF0));
        g.setColorAt(1, QColor(0xD8, 0xC0, 0xE8));
        p.setPen(QPen(QColor(0x70, 0x78, 0x88), 1));
        p.setBrush(g);
        p.drawEllipse(QPointF(12, 12), 10, 10);
        p.setBrush(QColor(0x90, 0x98, 0xA8));
        p.drawEllipse(QPointF(12, 12), 2.6, 2.6);
    });
}

// An array in the tree: a coloured tile with its RAID label.
QImage arrayTile(QColor c, const QString& label, Badge b)
{
    return icon24([&](QPainter& p) {
        QRectF r(1.5, 2.5, 19, 17);
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, c.lighter(135));
        g.setColorAt(1, c.darker(110));
        p.setPen(QPen(c.darker(160), 1));
        p.setBrush(g);
        p.drawRoundedRect(r, 3.5, 3.5);
        p.setPen(QPen(QColor(255, 255, 255, 120), 1));
        p.drawLine(QPointF(4, 6.5), QPointF(18, 6.5));
        p.setPen(Qt::white);
        // Labels of two characters, such as 01 or JB, get 9 pixels instead of 11 so that they fit
        // the tile, which is 19 wide.
        p.setFont(sans(label.size() > 1 ? 9 : 11));
        p.drawText(r.adjusted(0, 1, 0, 0), Qt::AlignCenter, label);
        badge(p, b, QRectF(12.5, 12.5, 11, 11));
    });
}

// ---- the program's own bitmaps -----------------------------------------
void makeButtons()
{
    // Tabs of the main window: check-box buttons with a picture, text only as
    // tooltip; all five share mask 149.
    struct Tab {
        ButtonSet set;
        Glyph g;
    } tabs[] = {
        {{150, 146, 147, 148, 149}, glyphDisks},
        {{165, 162, 163, 164, 0}, glyphCheck},
        {{160, 157, 158, 159, 0}, glyphGauge},
        {{169, 166, 167, 168, 0}, glyphLog},
        {{173, 170, 171, 172, 0}, glyphNetwork},
    };
    for (const Tab& t : tabs)
        makeButton(t.set, 96, 60, 9, t.g, QRectF(30, 12, 36, 36));

    // Title-bar buttons: round, 20 x 20.
    makeButton({220, 217, 218, 224, 219}, 20, 20, 0, glyphMinus, QRectF(6, 6, 8, 8), true);
    // The last argument marks the close button, whose face turns red under the mouse.
    makeButton({212, 209, 210, 222, 211}, 20, 20, 0, glyphCross, QRectF(6.5, 6.5, 7, 7), true, true);
    makeButton({216, 213, 214, 223, 215}, 20, 20, 0,
               [](QPainter& p, const QRectF& r, QColor c) { glyphLetter(p, r, c, "?", 1.3); }, QRectF(5, 5, 10, 10), true);
    makeButton({208, 205, 206, 221, 207}, 20, 20, 0,
               [](QPainter& p, const QRectF& r, QColor c) { glyphLetter(p, r, c, "i", 1.3); }, QRectF(5, 5, 10, 10), true);

    // Captioned buttons of the main window: a small picture at the left.
    makeButton({295, 291, 292, 293, 294}, 120, 28, 6, glyphLayout, QRectF(7, 7, 16, 14));
    makeButton({178, 174, 175, 176, 177}, 120, 28, 6, glyphRefresh, QRectF(8, 7, 14, 14));

    // Page buttons (caption only).
    makeButton({156, 153, 151, 154, 155}, 140, 28, 6, nullptr, {});
    // Plain push buttons of the dialogs.
    makeButton({182, 179, 180, 181, 199}, 88, 24, 5, nullptr, {});
    // Save buttons of the settings panes: a check mark at the left.
    makeButton({204, 200, 201, 202, 203}, 120, 26, 6,
               [](QPainter& p, const QRectF& r, QColor c) {
                   penOf(p, c, 2.2);
                   p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.left() + r.width() * 0.38, r.bottom()));
                   p.drawLine(QPointF(r.left() + r.width() * 0.38, r.bottom()), QPointF(r.right(), r.top()));
               },
               QRectF(9, 8, 11, 10));

    // Server-list fold button: a narrow upright strip.
    makeButton({187, 183, 184, 185, 186}, 18, 56, 5, glyphChevronLeft, QRectF(3, 22, 12, 12));
    // Tree switches: square, sharing mask 196.
    makeButton({191, 188, 189, 190, 196}, 28, 28, 6, glyphTree, QRectF(6, 6, 16, 16));
    // Passes 0 as its mask number, so size and radius must stay the same as in the line above,
    // whose outline is the one written as 196.
    makeButton({195, 192, 193, 194, 0}, 28, 28, 6, glyphArray, QRectF(6, 6, 16, 16));
}

void makeHeaderAndScroll()
{
    // Header pieces: 228 left edge (2 x 15), 227 body (1 x 15), 226 right edge.
    QImage body(1, 15, QImage::Format_RGB32);
    for (int y = 0; y < 15; ++y) {
        // Runs from 0 in the first row to 1 in the last. Red falls from 0.97 to 0.83 but blue only
        // from 0.99 to 0.94, so the header turns bluer towards the bottom.
        const double t = y / 14.0;
        body.setPixelColor(0, y, QColor::fromRgbF(0.97 - 0.14 * t, 0.98 - 0.10 * t, 0.99 - 0.05 * t));
    }
    saveBmp(227, body);
    // Neither image is filled first. That is sound because the loop sets both columns in each of
    // the 15 rows, so a wider edge needs more lines there.
    QImage left(2, 15, QImage::Format_RGB32), right(2, 15, QImage::Format_RGB32);
    for (int y = 0; y < 15; ++y) {
        left.setPixelColor(0, y, QColor(0x8C, 0xAE, 0xCE));
        left.setPixelColor(1, y, Qt::white);
        right.setPixelColor(0, y, QColor(0xA8, 0xC0, 0xD8));
        right.setPixelColor(1, y, QColor(0x6E, 0x94, 0xBA));
    }
    saveBmp(228, left);
    saveBmp(226, right);

    // Scroll bar skin 229: 9 columns by 3 rows of 16-pixel cells.
    const int t = 16;
    QImage skin = canvas(9 * t, 3 * t);
    QPainter* p = begin(skin);
    for (int row = 0; row < 3; ++row) {
        // The rows are the states normal, hover and pressed. There is no disabled row.
        const State s = row == 0 ? Normal : row == 1 ? Hover : Pressed;
        const ButtonLook l = look(s);
        auto cell = [&](int col) { return QRectF(col * t, row * t, t, t); };
        // arrows: up, down, left, right
        const double angles[4] = {0, 180, 270, 90};
        const int cols[4] = {0, 1, 4, 5};
        for (int i = 0; i < 4; ++i) {
            const QRectF c = cell(cols[i]);
            // Fills the square behind the rounded face. Without it the corners would stay
            // transparent and flatten would turn them white.
            p->fillRect(c, QColor(0xE4, 0xEC, 0xF4));
            pillFace(*p, c.adjusted(0.5, 0.5, -0.5, -0.5), 3, l, s);
            // The move and rotation apply to this arrow only. Without the matching restore they
            // would add up and shift each later cell.
            p->save();
            p->translate(c.center());
            p->rotate(angles[i]);
            QPainterPath tri;
            tri.moveTo(0, -3.5);
            tri.lineTo(4, 2.5);
            tri.lineTo(-4, 2.5);
            tri.closeSubpath();
            p->setPen(Qt::NoPen);
            p->setBrush(l.glyph);
            p->drawPath(tri);
            p->restore();
        }
        // tracks: vertical (col 3), horizontal (col 7)
        for (int col : {3, 7}) {
            const QRectF c = cell(col);
            // The shading runs across the bar, not along it, so copies of the cell placed end to
            // end show no seam. It is the same in all three rows.
            QLinearGradient g(c.topLeft(), col == 3 ? c.topRight() : c.bottomLeft());
            g.setColorAt(0, QColor(0xD8, 0xE2, 0xEC));
            g.setColorAt(0.5, QColor(0xEE, 0xF3, 0xF8));
            g.setColorAt(1, QColor(0xD8, 0xE2, 0xEC));
            p->fillRect(c, g);
        }
        // thumbs: vertical (col 2), horizontal (col 6); ends are the first and
        // last 3 pixels of the cell along the bar, the middle tiles.
        for (int col : {2, 6}) {
            const QRectF c = cell(col);
            p->fillRect(c, QColor(0xD8, 0xE2, 0xEC));
            const QRectF face = col == 2 ? c.adjusted(2, 0.5, -2, -0.5) : c.adjusted(0.5, 2, -0.5, -2);
            QLinearGradient g(face.topLeft(), col == 2 ? face.topRight() : face.bottomLeft());
            g.setColorAt(0, l.top);
            // A pressed thumb ends in sky blue, while the other two states darken their own lower
            // colour by a little, so a thumb being dragged stands out.
            g.setColorAt(1, s == Pressed ? kSky : l.bottom.darker(108));
            p->setPen(QPen(l.border, 1));
            p->setBrush(g);
            p->drawRoundedRect(face, 2.5, 2.5);
            // grip lines in the middle
            p->setPen(QPen(l.border.lighter(120), 1));
            for (int k = -1; k <= 1; ++k) {
                if (col == 2)
                    p->drawLine(QPointF(c.left() + 5, c.center().y() + 2 * k), QPointF(c.right() - 5, c.center().y() + 2 * k));
                else
                    p->drawLine(QPointF(c.center().x() + 2 * k, c.top() + 5), QPointF(c.center().x() + 2 * k, c.bottom() - 5));
            }
        }
        // corner square (col 8)
        const QRectF c = cell(8);
        p->fillRect(c, row == 1 ? QColor(0xD0, 0xDC, 0xE8) : QColor(0xE4, 0xEC, 0xF4));
        p->setPen(QPen(QColor(0xA0, 0xB8, 0xD0), 1));
        for (int k = 0; k < 3; ++k)
            p->drawLine(QPointF(c.right() - 3 - 4 * k, c.bottom() - 2), QPointF(c.right() - 2, c.bottom() - 3 - 4 * k));
    }
    delete p;
    saveBmp(229, flatten(skin, Qt::white));
}

void makeTreeImages()
{
    // 230..255: the array tree's images, black as the mask colour.
    const QColor raid0(0x2F, 0x6D, 0xA8), raid1(0x1F, 0x9A, 0x8A), raid01(0x7A, 0x4F, 0xB0), span(0xB0, 0x6A, 0x2A),
        raid5(0x3C, 0x4F, 0xB8), simple(0x60, 0x78, 0x90);
    // The order matters: flatten puts pure black behind the drawing, then avoidColour changes pure
    // black inside the drawing to the near-black 101418. Otherwise those pixels would count as
    // background and become holes. The unflattened img goes in as the shape.
    auto blackMasked = [](int id, const QImage& img) {
        saveBmp(id, avoidColour(flatten(img, Qt::black), 0x000000, 0xFF101418, img));
    };
    blackMasked(230, opticalDisc());
    const struct {
        int first;
        QColor c;
        const char* label;
    } arrays[] = {{231, simple, "S"}, {234, raid0, "0"}, {237, raid1, "1"}, {240, raid01, "01"}, {243, span, "JB"}, {253, raid5, "5"}};
    for (const auto& a : arrays) {
        // normal, broken, warning
        blackMasked(a.first, arrayTile(a.c, a.label, NoBadge));
        blackMasked(a.first + 1, arrayTile(a.c, a.label, BadgeBroken));
        blackMasked(a.first + 2, arrayTile(a.c, a.label, BadgeWarning));
    }
    // 246 the stripe set of a RAID 0+1 array
    blackMasked(246, icon24([&](QPainter& p) {
                    for (int i = 0; i < 2; ++i)
                        driveBody(p, QRectF(2 + i * 4, 3 + i * 7, 16, 10), raid01.lighter(150));
                }));
    blackMasked(247, drive(NoBadge));
    blackMasked(248, drive(BadgeReboot));
    blackMasked(249, drive(BadgeSync));
    blackMasked(250, drive(BadgeFailed));
    blackMasked(251, drive(NoBadge, true));
    blackMasked(252, drive(BadgeWarning));

    // 256..262: the controller tree's images, white as the mask colour.
    auto whiteMasked = [](int id, const QImage& img) {
        saveBmp(id, avoidColour(flatten(img, Qt::white), 0xFFFFFF, 0xFFF4F8FC, img));
    };
    whiteMasked(256, icon24([](QPainter& p) { // controller card
                    p.setPen(QPen(QColor(0x1E, 0x60, 0x38), 1));
                    p.setBrush(QColor(0x3C, 0xA5, 0x5C));
                    p.drawRoundedRect(QRectF(1.5, 5.5, 21, 12), 1.5, 1.5);
                    p.setBrush(QColor(0xE8, 0xC0, 0x50));
                    p.setPen(Qt::NoPen);
                    for (int i = 0; i < 6; ++i)
                        p.drawRect(QRectF(4 + 3 * i, 17.5, 2, 3));
                    p.setBrush(kInk);
                    p.drawRect(QRectF(8, 8, 8, 7));
                }));
    whiteMasked(257, icon24([](QPainter& p) { // channel: cable and plug
                    p.setPen(QPen(kInk, 2.4, Qt::SolidLine, Qt::RoundCap));
                    p.drawLine(QPointF(3, 12), QPointF(11, 12));
                    p.setPen(QPen(kBlue.darker(130), 1));
                    p.setBrush(kBlue);
                    p.drawRoundedRect(QRectF(10.5, 6.5, 9, 11), 2, 2);
                    p.setPen(QPen(kSilver, 1.6));
                    p.drawLine(QPointF(19.5, 9), QPointF(22.5, 9));
                    p.drawLine(QPointF(19.5, 15), QPointF(22.5, 15));
                }));
    whiteMasked(258, drive(NoBadge));
    whiteMasked(259, drive(BadgePair));
    whiteMasked(260, opticalDisc());
    whiteMasked(261, icon24([](QPainter& p) { // empty position
                    // Calls driveBody directly and not drive with absent set, so an empty position
                    // lacks the question mark that 251 shows.
                    driveBody(p, QRectF(2, 5, 19, 13), kSilver, true);
                }));
    whiteMasked(262, icon24([](QPainter& p) { // device hub
                    p.setPen(QPen(kNavy, 1));
                    p.setBrush(kSky);
                    p.drawRoundedRect(QRectF(1.5, 7.5, 21, 10), 2, 2);
                    p.setBrush(kNavy);
                    p.setPen(Qt::NoPen);
                    for (int i = 0; i < 4; ++i)
                        p.drawRect(QRectF(4 + 4.5 * i, 10.5, 3, 4));
                }));

    // 263..265: disks of the check lists (normal, risk of data loss, failed), black mask.
    blackMasked(263, drive(NoBadge));
    blackMasked(264, drive(BadgeWarning));
    blackMasked(265, drive(BadgeFailed));

    // 266..268: event levels 16 x 16 (error, information, warning), white mask.
    auto event16 = [&](int id, QColor c, const QString& s, bool triangle) {
        QImage img = canvas(16, 16);
        QPainter* p = begin(img);
        if (triangle) {
            QPainterPath tri;
            tri.moveTo(8, 1);
            tri.lineTo(15, 14.5);
            tri.lineTo(1, 14.5);
            tri.closeSubpath();
            p->setPen(QPen(c.darker(150), 1));
            p->setBrush(c);
            p->drawPath(tri);
            glyphLetter(*p, QRectF(4, 5, 8, 9), kInk, s, 1.1);
        } else {
            p->setPen(QPen(c.darker(150), 1));
            p->setBrush(c);
            p->drawEllipse(QRectF(1, 1, 14, 14));
            if (s == "x")
                glyphCross(*p, QRectF(5, 5, 6, 6), QColor(0xF8, 0xF8, 0xF8));
            else
                glyphLetter(*p, QRectF(4, 3, 8, 10), QColor(0xF8, 0xF8, 0xF8), s, 1.1);
        }
        delete p;
        whiteMasked(id, img);
    };
    event16(266, kRed, "x", false);
    event16(267, kBlue, "i", false);
    event16(268, kAmber, "!", true);

    // 269: a server of the login dialog's list.
    whiteMasked(269, icon24([](QPainter& p) {
                    QRectF r(5.5, 1.5, 13, 21);
                    QLinearGradient g(r.topLeft(), r.topRight());
                    g.setColorAt(0, QColor(0x50, 0x60, 0x70));
                    g.setColorAt(1, QColor(0x30, 0x3A, 0x46));
                    p.setPen(QPen(QColor(0x20, 0x28, 0x30), 1));
                    p.setBrush(g);
                    p.drawRoundedRect(r, 2, 2);
                    p.setPen(QPen(kSky, 1.4));
                    for (int i = 0; i < 3; ++i)
                        p.drawLine(QPointF(8, 5.5 + 4 * i), QPointF(16, 5.5 + 4 * i));
                    p.setPen(Qt::NoPen);
                    p.setBrush(kGreen.lighter(130));
                    p.drawEllipse(QPointF(12, 19), 1.6, 1.6);
                }));
}

// ---- icons ------------------------------------------------------------
void makeIcons()
{
    // 128 the application, 288 its alternate (the tray blinks between them
    // while all is well), 287 degraded.
    auto logo = [](QColor ring, QColor core, Badge b) {
        QImage img = canvas(32, 32);
        QPainter* p = begin(img);
        QRadialGradient g(QPointF(12, 10), 20);
        g.setColorAt(0, core.lighter(150));
        g.setColorAt(1, core);
        p->setPen(QPen(ring, 2));
        p->setBrush(g);
        p->drawRoundedRect(QRectF(2, 2, 28, 28), 7, 7);
        glyphDisks(*p, QRectF(8, 7, 16, 18), Qt::white);
        badge(*p, b, QRectF(17, 17, 14, 14));
        delete p;
        return img;
    };
    // Does not go through save, which would drop the alpha channel. For that reason it creates the
    // folder and adds the file to the resource list itself.
    auto saveIcon = [](int id, const QImage& img) {
        const QString path = g_root + QString("/icon/%1.png").arg(id);
        QDir().mkpath(g_root + "/icon");
        img.save(path, "PNG");
        g_resources << QString("icon/%1.png").arg(id);
    };
    saveIcon(128, logo(kNavy, kBlue, NoBadge));
    saveIcon(288, logo(kNavy, kSky, NoBadge));
    saveIcon(287, logo(kNavy, kBlue, BadgeWarning));
}

// ---- skin folder --------------------------------------------------------
QImage gradientStrip(int w, int h, QColor a, QColor b, bool vertical, bool logo)
{
    QImage img = canvas(w, h);
    QPainter* p = begin(img);
    QLinearGradient g(0, 0, vertical ? 0 : w, vertical ? h : 0);
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    p->fillRect(img.rect(), g);
    if (logo) {
        // a soft highlight band and the mark in front of the title text
        QLinearGradient hl(0, 0, 0, h);
        hl.setColorAt(0, QColor(255, 255, 255, 60));
        hl.setColorAt(0.5, QColor(255, 255, 255, 0));
        p->fillRect(QRectF(0, 0, w, h / 2.0), hl);
        p->setPen(QPen(QColor(255, 255, 255, 200), 1.2));
        p->setBrush(QColor(0x55, 0xA5, 0xE1));
        p->drawRoundedRect(QRectF(9, h / 2.0 - 10, 20, 20), 5, 5);
        // Centred on the mark: 13.5 plus half of 11 gives 19, as does 9 plus half of 20.
        // Vertically both are centred on h / 2, so the logo stays in the middle at any strip
        // height.
        glyphDisks(*p, QRectF(13.5, h / 2.0 - 6.5, 11, 13), Qt::white);
    }
    delete p;
    return flatten(img, Qt::black);
}

// The side strips mirror each other so that the dark colour is always on the outer edge: left ones
// go from dark to navy, right ones from navy to dark, and the bottom one darkens downwards. Keep
// the pairs opposite when changing colours.
void makeSkin()
{
    const QColor navy = kNavy, blue = kBlue;
    const QColor edgeDark = QColor(0x15, 0x2E, 0x4A);
    save(gradientStrip(680, 44, navy, blue, false, true), "Skin/main_title.bmp");
    save(gradientStrip(7, 480, edgeDark, navy, false, false), "Skin/main_left.bmp");
    save(gradientStrip(7, 480, navy, edgeDark, false, false), "Skin/main_right.bmp");
    save(gradientStrip(680, 7, navy, edgeDark, true, false), "Skin/main_bottom.bmp");
    save(gradientStrip(680, 2, QColor(0x8C, 0xAE, 0xCE), QColor(0xE8, 0xF0, 0xF8), true, false), "Skin/sub_bottom.bmp");
    // progress dialogs
    save(gradientStrip(420, 36, navy, blue, false, true), "Skin/s_sub_title.bmp");
    save(gradientStrip(7, 320, edgeDark, navy, false, false), "Skin/small_left.bmp");
    save(gradientStrip(7, 320, navy, edgeDark, false, false), "Skin/small_right.bmp");
    // page title strip: light, with a blue accent on the left
    {
        QImage img = canvas(660, 30);
        QPainter* p = begin(img);
        QLinearGradient g(0, 0, 0, 30);
        g.setColorAt(0, QColor(0xF4, 0xF8, 0xFC));
        g.setColorAt(1, QColor(0xD2, 0xE2, 0xF2));
        p->fillRect(img.rect(), g);
        p->fillRect(QRectF(0, 0, 5, 30), kSky);
        p->setPen(QPen(QColor(0x8C, 0xAE, 0xCE), 1));
        // At 29.5 a line one pixel wide covers exactly the last of the 30 rows. At a whole number
        // it would be smeared over two.
        p->drawLine(QPointF(0, 29.5), QPointF(660, 29.5));
        delete p;
        save(flatten(img, Qt::white), "Skin/sub_title.bmp");
    }
    // wizards (drawn at their own size)
    save(gradientStrip(560, 40, navy, blue, false, true), "Skin/sub_dlg_title.bmp");
    save(gradientStrip(8, 440, edgeDark, navy, false, false), "Skin/large_left.bmp");
    save(gradientStrip(8, 440, navy, edgeDark, false, false), "Skin/large_right.bmp");
}

// The resource list of the program's own bitmaps and icons.
void writeQrc()
{
    // Makes the list depend only on the file names, so reordering the drawing code does not change
    // the committed file. The sort is by text, not by number.
    g_resources.sort();
    QFile f(g_root + "/zukagui_res.qrc");
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write the resource list\n");
        std::exit(1);
    }
    // Declared after f, so it is destroyed first and writes its buffered text while the file is
    // still open. The file closes after it, and no explicit close is needed.
    QTextStream out(&f);
    out << "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/\">\n";
    for (const QString& r : g_resources)
        out << "    <file>" << r << "</file>\n";
    out << "</qresource>\n</RCC>\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <res folder>\n", argv[0]);
        return 2;
    }
    // Has to come before the QGuiApplication, which picks its platform plugin while it is
    // constructed. The offscreen one lets the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never used by name, but it must exist while the tool draws, because Qt's font handling needs
    // a QGuiApplication.
    QGuiApplication app(argc, argv);
    g_root = QString::fromLocal8Bit(argv[1]);
    makeButtons();
    makeHeaderAndScroll();
    makeTreeImages();
    makeIcons();
    makeSkin();
    writeQrc();
    return 0;
}
