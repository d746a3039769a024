// Pixel helpers of the window and button tests.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QPalette>
#include <QWidget>

#include <cstdlib>
#include <memory>

#include "tests/support/offscreen_application.h"
#include "ui/skin.h"
#include "ui/skin_button.h"

namespace ui_test {

const QColor BLACK(0, 0, 0);

// The widget as the screen would show it, in 32-bit RGB.
inline QImage Render(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline QColor At(const QImage& image, int x, int y) {
    return QColor(image.pixel(x, y));
}

// Pixels of `area` whose colour is exactly `colour`.
inline int CountColour(const QImage& image, const QRect& area, const QColor& colour) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += QColor(image.pixel(x, y)) == colour ? 1 : 0;
        }
    }
    return count;
}

// Every channel within `tolerance` of the other colour.
inline bool Near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Mean colour of the square of pixels within `radius` of `centre` that lie
// inside the image.
inline QColor Mean(const QImage& image, const QPoint& centre, int radius) {
    int sum[3] = {0, 0, 0};
    int count = 0;
    for (int y = centre.y() - radius; y <= centre.y() + radius; ++y) {
        for (int x = centre.x() - radius; x <= centre.x() + radius; ++x) {
            if (image.valid(x, y)) {
                const QColor c(image.pixel(x, y));
                sum[0] += c.red();
                sum[1] += c.green();
                sum[2] += c.blue();
                ++count;
            }
        }
    }
    return QColor(sum[0] / count, sum[1] / count, sum[2] / count);
}

// `colour` painted at `opacity` over `under`, as the raster engine blends.
inline QColor Blend(const QColor& colour, double opacity, const QColor& under) {
    auto mix = [opacity](int top, int bottom) { return int(top * opacity + bottom * (1 - opacity) + 0.5); };
    return QColor(mix(colour.red(), under.red()), mix(colour.green(), under.green()),
                  mix(colour.blue(), under.blue()));
}

// A button of the window's size on an opaque black parent, so that what the
// button leaves uncovered and what it blends with is known. The skin is the
// one the resources hold when the scene is built.
struct TButtonScene {
    TButtonScene(int width, const char* caption) : skin(LoadedSkin()) {
        parent = std::make_unique<QWidget>();
        parent->setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, BLACK);
        parent->setPalette(palette);
        parent->setFixedSize(width, 20);
        button = new TVexilButton(parent.get(), skin);
        button->setText(QString::fromUtf8(caption));
        button->setFixedSize(width, 20);
    }
    QImage render() { return ui_test::Render(*parent); }

    // Pixmaps need the application, which must come first.
    static ui::TSkin LoadedSkin() {
        EnsureOffscreenApplication();
        return ui::LoadSkin();
    }

    ui::TSkin skin;
    std::unique_ptr<QWidget> parent;
    TVexilButton* button = nullptr;
};

// Bounding box of the pixels in which two renders differ: the caption, when
// one render has it and the other does not.
inline QRect DifferenceBox(const QImage& a, const QImage& b) {
    QRect box;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return box;
}

// Caption box of a button in the given state: the render with the caption
// against the same state without one.
inline QRect CaptionBox(int width, bool enabled, bool down) {
    TButtonScene with(width, "Play");
    TButtonScene without(width, "");
    for (TButtonScene* scene : {&with, &without}) {
        scene->button->setEnabled(enabled);
        scene->button->setDown(down);
    }
    return DifferenceBox(with.render(), without.render());
}


}  // namespace ui_test
