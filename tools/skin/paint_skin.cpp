// brevarn-skin: paints the launcher's skin images and writes them as PNG
// files into one folder (the repository's skin/ folder).
//
//   brevarn-skin <folder>
//
// Every picture is painted here with QPainter from shapes, gradients and a
// seeded random generator, so the same program always paints the same art and
// a change to the art is a change to this file. The names and pixel sizes are
// the ones the window and its buttons load; the window relies on a few
// properties of each picture that are noted where it is painted (the
// one-pixel border of the buttons and the sunken frame, the 17-pixel title
// band of the dialog frame, rows that stay the same colour across a tile).
// Exit code 0 when all ten files were written, 1 otherwise.

#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "skin/skin_images.h"

namespace {

// A small xorshift generator: the art must not change between runs or
// machines, which rand() does not promise.
class TRandom {
public:
    explicit TRandom(uint32_t seed) : state_(seed ? seed : 0x9e3779b9u) {}
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // Uniform in [0, 1).
    double unit() { return (next() >> 8) / 16777216.0; }
    double range(double low, double high) { return low + (high - low) * unit(); }

private:
    uint32_t state_;
};

QImage NewImage(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

// A mountain ridge by midpoint displacement: `count` heights across the
// width, starting around `base` and varying by `roughness`.
std::vector<double> Ridge(TRandom& random, int count, double base, double roughness) {
    std::vector<double> heights(count, base);
    heights.front() = base + random.range(-roughness, roughness);
    heights.back() = base + random.range(-roughness, roughness);
    double spread = roughness;
    for (int step = (count - 1) / 2; step >= 1; step /= 2) {
        for (int i = step; i < count - 1; i += 2 * step) {
            const int left = i - step;
            const int right = std::min(i + step, count - 1);
            heights[i] = (heights[left] + heights[right]) / 2 + random.range(-spread, spread);
        }
        spread *= 0.55;
    }
    return heights;
}

void FillRidge(QPainter& painter, const std::vector<double>& heights, int width, int height,
               const QBrush& brush) {
    QPainterPath path;
    path.moveTo(0, height);
    const double step = double(width) / (heights.size() - 1);
    for (size_t i = 0; i < heights.size(); ++i) {
        path.lineTo(i * step, heights[i]);
    }
    path.lineTo(width, height);
    path.closeSubpath();
    painter.fillPath(path, brush);
}

// Adds the closed polygon through `points` to `path`.
void AddPolygon(QPainterPath& path, std::initializer_list<QPointF> points) {
    path.moveTo(*points.begin());
    for (auto point = points.begin() + 1; point != points.end(); ++point) {
        path.lineTo(*point);
    }
    path.closeSubpath();
}

// A pine: stacked triangles, dark against the sky.
void Pine(QPainter& painter, double x, double ground, double size, const QColor& colour) {
    QPainterPath path;
    const int tiers = 4;
    for (int t = 0; t < tiers; ++t) {
        const double top = ground - size * (1.0 - t * 0.2);
        const double bottom = ground - size * (0.45 - t * 0.15);
        const double half = size * (0.12 + t * 0.06);
        AddPolygon(path, {{x, top}, {x + half, bottom}, {x - half, bottom}});
    }
    path.addRect(QRectF(x - size * 0.025, ground - size * 0.2, size * 0.05, size * 0.2));
    painter.fillPath(path, colour);
}

// A soft round light: `colour` at the centre fading out at `radius`.
void Glow(QPainter& painter, const QPointF& centre, double radius, const QColor& colour) {
    QColor outer = colour;
    outer.setAlpha(0);
    QRadialGradient glow(centre, radius);
    glow.setColorAt(0.0, colour);
    glow.setColorAt(1.0, outer);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(centre, radius, radius);
}

// The keep on the crag: walls, towers with pointed roofs, lit windows.
void Keep(QPainter& painter, TRandom& random, double x, double ground) {
    const QColor stone(14, 15, 24);
    struct TTower { double dx, width, height, roof; };
    const TTower towers[] = {
        {-120, 46, 190, 70}, {-60, 70, 130, 0}, {0, 60, 260, 110}, {62, 90, 150, 0},
        {150, 40, 210, 80},  {200, 60, 110, 0},
    };
    QPainterPath path;
    for (const TTower& tower : towers) {
        const double left = x + tower.dx;
        const double top = ground - tower.height;
        path.addRect(QRectF(left, top, tower.width, tower.height + 4));
        if (tower.roof > 0) {
            AddPolygon(path, {{left - 6, top}, {left + tower.width / 2, top - tower.roof},
                              {left + tower.width + 6, top}});
        } else {
            // Battlements.
            for (double b = left; b + 8 <= left + tower.width; b += 14) {
                path.addRect(QRectF(b, top - 9, 8, 10));
            }
        }
    }
    painter.fillPath(path, stone);
    // A flag on the highest spire.
    painter.setPen(QPen(stone, 3));
    painter.drawLine(QPointF(x + 30, ground - 370), QPointF(x + 30, ground - 410));
    QPainterPath flag;
    flag.moveTo(x + 31, ground - 410);
    flag.cubicTo(x + 50, ground - 414, x + 58, ground - 400, x + 78, ground - 404);
    flag.lineTo(x + 70, ground - 394);
    flag.cubicTo(x + 56, ground - 390, x + 46, ground - 400, x + 31, ground - 394);
    painter.fillPath(flag, QColor(120, 24, 28));

    // Warm windows with a soft glow around each.
    for (int i = 0; i < 26; ++i) {
        const TTower& tower = towers[random.next() % 6];
        const double left = x + tower.dx + 8 + random.unit() * (tower.width - 20);
        const double top = ground - tower.height + 20 + random.unit() * (tower.height - 50);
        Glow(painter, QPointF(left + 3, top + 5), 22, QColor(255, 170, 70, 90));
        painter.fillRect(QRectF(left, top, 6, 10), QColor(255, 196, 96));
    }
}

QImage PaintBackground() {
    const int W = 1920;
    const int H = 1080;
    QImage image = NewImage(W, H);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    TRandom random(1907);

    // Night sky: deep violet overhead, a cold teal glow at the horizon.
    QLinearGradient sky(0, 0, 0, 720);
    sky.setColorAt(0.0, QColor(8, 8, 22));
    sky.setColorAt(0.45, QColor(22, 24, 56));
    sky.setColorAt(0.8, QColor(40, 66, 96));
    sky.setColorAt(1.0, QColor(92, 122, 138));
    painter.fillRect(0, 0, W, H, sky);

    // Stars, denser and brighter high up.
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 1400; ++i) {
        const double y = std::pow(random.unit(), 1.7) * 650;
        const double x = random.unit() * W;
        const int alpha = int(60 + 195 * (1.0 - y / 650) * random.unit());
        const double r = random.unit() < 0.04 ? 1.6 : 0.7;
        painter.setBrush(QColor(220, 226, 255, alpha));
        painter.drawEllipse(QPointF(x, y), r, r);
    }

    // The moon and its halo, left of the middle so the crop keeps it.
    const QPointF moon(700, 250);
    QRadialGradient halo(moon, 420);
    halo.setColorAt(0.0, QColor(190, 210, 255, 120));
    halo.setColorAt(0.25, QColor(120, 150, 220, 50));
    halo.setColorAt(1.0, QColor(60, 80, 160, 0));
    painter.setBrush(halo);
    painter.drawEllipse(moon, 420, 420);
    QRadialGradient disc(moon - QPointF(18, 18), 90);
    disc.setColorAt(0.0, QColor(255, 253, 240));
    disc.setColorAt(1.0, QColor(214, 220, 236));
    painter.setBrush(disc);
    painter.drawEllipse(moon, 70, 70);
    painter.setBrush(QColor(170, 178, 200, 90));
    painter.drawEllipse(moon + QPointF(-22, -10), 16, 13);
    painter.drawEllipse(moon + QPointF(18, 22), 11, 10);
    painter.drawEllipse(moon + QPointF(26, -26), 7, 7);

    // Drifting cloud bands lit from below by the moon.
    for (int i = 0; i < 9; ++i) {
        const double cy = 120 + i * 55 + random.range(-20, 20);
        const double cx = random.unit() * W;
        QRadialGradient cloud(QPointF(cx, cy), 1.0);
        cloud.setCoordinateMode(QGradient::ObjectMode);
        cloud.setCenter(0.5, 0.5);
        cloud.setFocalPoint(0.5, 0.5);
        cloud.setRadius(0.5);
        cloud.setColorAt(0.0, QColor(120, 130, 170, 46));
        cloud.setColorAt(1.0, QColor(120, 130, 170, 0));
        painter.setBrush(cloud);
        // Drawn in named steps: the order in which a call's arguments are
        // evaluated differs between compilers, and so would the art.
        const double ry = random.range(18, 40);
        const double rx = random.range(300, 600);
        painter.drawEllipse(QPointF(cx, cy), rx, ry);
    }

    // Ridges from far to near: each nearer one darker and less hazy.
    struct TLayer { double base, rough; QColor top, bottom; };
    const TLayer layers[] = {
        {560, 130, QColor(58, 74, 104), QColor(70, 92, 116)},
        {640, 110, QColor(36, 46, 74), QColor(46, 62, 86)},
        {720, 90, QColor(20, 26, 44), QColor(28, 36, 54)},
    };
    for (const TLayer& layer : layers) {
        std::vector<double> ridge = Ridge(random, 257, layer.base, layer.rough);
        QLinearGradient fill(0, layer.base - layer.rough, 0, H);
        fill.setColorAt(0.0, layer.top);
        fill.setColorAt(0.4, layer.bottom);
        fill.setColorAt(1.0, layer.bottom.darker(160));
        FillRidge(painter, ridge, W, H, fill);
        // Mist at the foot of the ridge.
        QLinearGradient mist(0, layer.base - 10, 0, layer.base + 140);
        mist.setColorAt(0.0, QColor(140, 170, 190, 0));
        mist.setColorAt(0.5, QColor(140, 170, 190, 46));
        mist.setColorAt(1.0, QColor(140, 170, 190, 0));
        painter.fillRect(QRectF(0, layer.base - 10, W, 150), mist);
    }

    // A still lake that mirrors the moon.
    QLinearGradient lake(0, 860, 0, H);
    lake.setColorAt(0.0, QColor(26, 34, 56));
    lake.setColorAt(1.0, QColor(6, 8, 16));
    painter.fillRect(QRectF(0, 860, W, H - 860), lake);
    for (int i = 0; i < 70; ++i) {
        const double y = 866 + std::pow(random.unit(), 1.3) * 200;
        const double spread = 40 + (y - 860) * 0.7;
        const double x = moon.x() + random.range(-spread, spread);
        const int alpha = int(40 + 140 * (1.0 - (y - 860) / 220) * random.unit());
        painter.fillRect(QRectF(x, y, random.range(12, 60), 2), QColor(210, 220, 255, alpha));
    }

    // The crag with the keep, right of the middle.
    QPainterPath crag;
    crag.moveTo(1060, H);
    crag.cubicTo(1140, 900, 1200, 820, 1270, 780);
    crag.lineTo(1560, 770);
    crag.cubicTo(1620, 820, 1680, 930, 1760, H);
    crag.closeSubpath();
    painter.fillPath(crag, QColor(12, 13, 22));
    Keep(painter, random, 1400, 782);

    // Near shore and pines, almost black, framing both sides.
    const std::vector<double> shore = Ridge(random, 129, 930, 40);
    QPainterPath shorePath;
    shorePath.moveTo(0, H);
    for (size_t i = 0; i < shore.size(); ++i) {
        const double x = i * (double(W) / (shore.size() - 1));
        // The shore dips under the lake in the middle and rises at the edges.
        const double dip = 120 * std::sin(M_PI * x / W);
        shorePath.lineTo(x, shore[i] + dip);
    }
    shorePath.lineTo(W, H);
    shorePath.closeSubpath();
    painter.fillPath(shorePath, QColor(6, 7, 12));
    for (int i = 0; i < 40; ++i) {
        const bool left = i % 2 == 0;
        const double x = left ? random.range(-20, 420) : random.range(1640, 1940);
        const double ground = 930 + random.range(-10, 60);
        Pine(painter, x, ground, random.range(160, 420), QColor(5, 6, 11));
    }

    // Vignette: the corners fall off into darkness.
    QRadialGradient vignette(QPointF(W / 2.0, H / 2.0), W * 0.65);
    vignette.setColorAt(0.55, QColor(0, 0, 0, 0));
    vignette.setColorAt(1.0, QColor(0, 0, 0, 170));
    painter.fillRect(0, 0, W, H, vignette);
    painter.end();
    return image.convertToFormat(QImage::Format_RGB32);
}

// Shown instead of the background when it is missing: a dark woven texture
// whose pattern repeats every 96 pixels in both directions.
QImage PaintDarkTile() {
    QImage image = NewImage(96, 96);
    TRandom random(96);
    for (int y = 0; y < 96; ++y) {
        for (int x = 0; x < 96; ++x) {
            const bool weave = ((x / 6) + (y / 6)) % 2 == 0;
            const int grain = int(random.unit() * 6);
            const int v = 20 + (weave ? 4 : 0) + grain;
            image.setPixel(x, y, qRgb(v, v, v + 3));
        }
    }
    return image;
}

// The dialog: a 4-pixel bevelled border and a 17-pixel title band at the top.
// The edges are tiled by the window, so every row of the left and right edge
// and every column of the top band and bottom edge is the same along its
// length; the centre is a translucent dark glass over the background.
QImage PaintFrame() {
    const int W = 104;
    const int H = 117;
    const int L = 4;
    const int T = 17;
    QImage image = NewImage(W, H);
    QPainter painter(&image);

    // Glass in the middle.
    painter.fillRect(QRect(L, T, W - 2 * L, H - T - L), QColor(10, 12, 20, 150));

    // Border columns from outside in: dark rim, bright bevel, metal, shadow.
    const QColor rim(8, 8, 10);
    const QColor bevel(132, 128, 118);
    const QColor metal(74, 72, 68);
    const QColor shadow(24, 24, 28);
    const QColor ring[L] = {rim, bevel, metal, shadow};
    for (int i = 0; i < L; ++i) {
        // Light comes from the upper left: the right and bottom edges are
        // the left edge's colours a shade darker.
        const QColor dim = i == 0 ? rim : ring[i].darker(130);
        painter.fillRect(QRect(i, i, 1, H - 2 * i), ring[i]);
        painter.fillRect(QRect(W - 1 - i, i, 1, H - 2 * i), dim);
        painter.fillRect(QRect(i, H - 1 - i, W - 2 * i, 1), dim);
    }

    // Title band: brushed metal, light at the top, a gold rule below it.
    QLinearGradient band(0, 0, 0, T);
    band.setColorAt(0.0, QColor(96, 92, 84));
    band.setColorAt(0.15, QColor(70, 67, 62));
    band.setColorAt(0.85, QColor(38, 37, 36));
    band.setColorAt(1.0, QColor(30, 29, 28));
    painter.fillRect(QRect(1, 1, W - 2, T - 2), band);
    painter.fillRect(QRect(0, 0, W, 1), rim);
    painter.fillRect(QRect(1, 1, W - 2, 1), QColor(150, 144, 130));
    painter.fillRect(QRect(1, T - 2, W - 2, 1), QColor(150, 116, 52));
    painter.fillRect(QRect(1, T - 1, W - 2, 1), QColor(14, 14, 16));
    painter.fillRect(QRect(0, 0, 1, T), rim);
    painter.fillRect(QRect(W - 1, 0, 1, T), rim);

    // Rivets in the title band's corners (the corners are not tiled).
    painter.setRenderHint(QPainter::Antialiasing);
    for (const double x : {2.5, W - 2.5}) {
        QRadialGradient rivet(QPointF(x - 0.6, 7.4), 2.6);
        rivet.setColorAt(0.0, QColor(230, 214, 170));
        rivet.setColorAt(1.0, QColor(90, 72, 40));
        painter.setPen(Qt::NoPen);
        painter.setBrush(rivet);
        painter.drawEllipse(QPointF(x, 8), 1.6, 1.6);
    }
    painter.end();
    return image;
}

// A push button: a one-pixel near-black border (the window keeps it at its
// pixel size) around a face that is stretched to the button's size.
QImage PaintButton(bool down) {
    const int W = 98;
    const int H = 40;
    QImage image = NewImage(W, H);
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, W, H), QColor(12, 12, 14));
    QLinearGradient face(0, 1, 0, H - 1);
    if (down) {
        // Pressed in: dark, the shadow falls on the upper part.
        face.setColorAt(0.0, QColor(26, 26, 30));
        face.setColorAt(0.3, QColor(40, 40, 46));
        face.setColorAt(1.0, QColor(58, 58, 64));
    } else {
        face.setColorAt(0.0, QColor(118, 118, 124));
        face.setColorAt(0.08, QColor(96, 96, 102));
        face.setColorAt(0.5, QColor(74, 74, 80));
        face.setColorAt(1.0, QColor(50, 50, 56));
    }
    painter.fillRect(QRect(1, 1, W - 2, H - 2), face);
    if (down) {
        painter.fillRect(QRect(1, 1, W - 2, 2), QColor(16, 16, 18));
    } else {
        painter.fillRect(QRect(1, 1, W - 2, 1), QColor(150, 150, 158));
        painter.fillRect(QRect(1, H - 2, W - 2, 1), QColor(34, 34, 38));
    }
    painter.end();
    return image;
}

// One column of a bar fill, 18 rows: a bright highlight at the top fading
// into the colour and a darker lower edge.
QImage PaintBarFill(const QColor& highlight, const QColor& body, const QColor& foot) {
    QImage image = NewImage(1, 18);
    QPainter painter(&image);
    QLinearGradient fill(0, 0, 0, 18);
    fill.setColorAt(0.0, highlight);
    fill.setColorAt(0.3, body.lighter(115));
    fill.setColorAt(0.6, body);
    fill.setColorAt(1.0, foot);
    painter.fillRect(QRect(0, 0, 1, 18), fill);
    painter.end();
    return image;
}

// A sunken one-pixel frame: shadow on the top and left edges, light on the
// bottom and right ones, a dark well inside.
QImage PaintSunkenFrame() {
    QImage image = NewImage(96, 96);
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, 96, 96), QColor(22, 22, 24));
    painter.fillRect(QRect(0, 0, 96, 1), QColor(6, 6, 8));
    painter.fillRect(QRect(0, 0, 1, 96), QColor(6, 6, 8));
    painter.fillRect(QRect(0, 95, 96, 1), QColor(118, 116, 110));
    painter.fillRect(QRect(95, 0, 1, 96), QColor(118, 116, 110));
    painter.end();
    return image;
}

// The bar's empty track: neutral dark grey with a shadow along the top rows
// and a faint diagonal groove pattern that repeats every 30 pixels.
QImage PaintBackdrop() {
    QImage image = NewImage(30, 40);
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 30; ++x) {
            int v = 40;
            if (((x + y) % 10) < 2) {
                v += 5;
            }
            if (y == 0) {
                v = 26;
            } else if (y == 1) {
                v = 33;
            }
            image.setPixel(x, y, qRgb(v, v, v));
        }
    }
    return image;
}

// The application icon: a moonlit peak and a keep inside a gold-rimmed
// shield-shaped badge.
QImage PaintIcon() {
    const int S = 256;
    QImage image = NewImage(S, S);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    QPainterPath badge;
    badge.addRoundedRect(QRectF(10, 10, S - 20, S - 20), 48, 48);
    QLinearGradient night(0, 10, 0, S - 10);
    night.setColorAt(0.0, QColor(22, 26, 64));
    night.setColorAt(0.6, QColor(46, 70, 110));
    night.setColorAt(1.0, QColor(14, 16, 30));
    painter.fillPath(badge, night);

    painter.save();
    painter.setClipPath(badge);
    const QPointF moon(170, 84);
    Glow(painter, moon, 90, QColor(220, 230, 255, 150));
    painter.setBrush(QColor(250, 248, 232));
    painter.drawEllipse(moon, 30, 30);
    // A crescent: the sky bites the moon.
    painter.setBrush(QColor(40, 56, 100));
    painter.drawEllipse(moon + QPointF(-14, -8), 26, 26);

    QPainterPath peak;
    AddPolygon(peak, {{0, 210}, {70, 110}, {98, 140}, {140, 82}, {220, 196}, {S, 180}, {S, S}, {0, S}});
    QLinearGradient rock(0, 82, 0, 230);
    rock.setColorAt(0.0, QColor(120, 136, 170));
    rock.setColorAt(1.0, QColor(20, 24, 40));
    painter.fillPath(peak, rock);
    QPainterPath snow;
    AddPolygon(snow, {{140, 82}, {162, 113}, {150, 106}, {140, 118}, {128, 104}, {118, 112}});
    AddPolygon(snow, {{70, 110}, {84, 126}, {72, 122}, {62, 128}});
    painter.fillPath(snow, QColor(236, 240, 250));

    // The keep in front.
    QPainterPath keep;
    keep.addRect(QRectF(92, 150, 72, 80));
    keep.addRect(QRectF(78, 128, 26, 102));
    keep.addRect(QRectF(152, 136, 26, 94));
    for (const double x : {78.0, 152.0}) {
        const double eaves = x == 78.0 ? 128 : 136;
        AddPolygon(keep, {{x - 4, eaves}, {x + 13, x == 78.0 ? 96.0 : 106.0}, {x + 30, eaves}});
    }
    for (double b = 92; b < 164; b += 12) {
        keep.addRect(QRectF(b, 142, 7, 9));
    }
    painter.fillPath(keep, QColor(10, 12, 22));
    painter.fillRect(QRectF(87, 150, 8, 12), QColor(255, 190, 90));
    painter.fillRect(QRectF(161, 158, 8, 12), QColor(255, 190, 90));
    QPainterPath gate;
    gate.moveTo(116, 230);
    gate.lineTo(116, 196);
    gate.arcTo(QRectF(116, 184, 24, 24), 180, -180);
    gate.lineTo(140, 230);
    gate.closeSubpath();
    painter.fillPath(gate, QColor(255, 170, 70));
    painter.restore();

    // Gold rim.
    QLinearGradient gold(0, 10, S, S - 10);
    gold.setColorAt(0.0, QColor(255, 226, 150));
    gold.setColorAt(0.5, QColor(196, 142, 50));
    gold.setColorAt(1.0, QColor(120, 80, 24));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QBrush(gold), 9));
    painter.drawPath(badge);
    painter.setPen(QPen(QColor(20, 14, 6, 160), 2));
    painter.drawRoundedRect(QRectF(16, 16, S - 32, S - 32), 43, 43);
    painter.end();
    return image;
}

bool Save(const QImage& image, const QString& folder, const char* name) {
    const auto known = std::find_if(skin::IMAGES.begin(), skin::IMAGES.end(),
                                    [name](const skin::TImage& i) { return std::strcmp(i.name, name) == 0; });
    if (known == skin::IMAGES.end() || image.width() != known->width || image.height() != known->height) {
        std::fprintf(stderr, "brevarn-skin: %s has the wrong size\n", name);
        return false;
    }
    const QString path = QDir(folder).filePath(QString::fromUtf8(name));
    if (!image.save(path, "PNG", 9)) {
        std::fprintf(stderr, "brevarn-skin: %s cannot be written\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: brevarn-skin <folder>\n", stderr);
        return 1;
    }
    // Painting needs no screen; the offscreen platform works everywhere.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication application(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    bool ok = true;
    ok = Save(PaintBackground(), folder, "background.png") && ok;
    ok = Save(PaintDarkTile(), folder, "background-dark.png") && ok;
    ok = Save(PaintFrame(), folder, "dialog-frame-borderimage.png") && ok;
    ok = Save(PaintButton(false), folder, "button-grey-up.png") && ok;
    ok = Save(PaintButton(true), folder, "button-grey-down.png") && ok;
    ok = Save(PaintBarFill(QColor(255, 206, 128), QColor(236, 128, 24), QColor(150, 64, 8)), folder,
              "progressbar-orange-large.png") && ok;
    ok = Save(PaintBarFill(QColor(176, 255, 150), QColor(52, 188, 60), QColor(18, 104, 30)), folder,
              "progressbar-green-large.png") && ok;
    ok = Save(PaintSunkenFrame(), folder, "1pixel-down-frame.png") && ok;
    ok = Save(PaintBackdrop(), folder, "backdrop-dark-grey.png") && ok;
    ok = Save(PaintIcon(), folder, "brevarn.png") && ok;
    return ok ? 0 : 1;
}
