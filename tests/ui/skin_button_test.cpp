// TVexilButton drawn offscreen over a black parent: border from the skin
// image, caption colour and offset, the disabled look, and what is left
// without the skin images.
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <vector>

#include "tests/support/offscreen_application.h"
#include "tests/ui/ui_test_support.h"
#include "ui/skin.h"
#include "ui/skin_button.h"

namespace {

using ui_test::At;
using ui_test::BLACK;
using ui_test::CaptionBox;
using ui_test::TButtonScene;

const QColor CAPTION(192, 192, 192);
const QColor DISABLED_CAPTION(112, 112, 112);

TEST(SkinButton, BorderComesFromTheImageEdgeAtEverySize) {
    EnsureOffscreenApplication();
    const QImage up = ui::SkinPixmap("button-grey-up.png").toImage();
    const QImage down = ui::SkinPixmap("button-grey-down.png").toImage();
    ASSERT_FALSE(up.isNull());
    ASSERT_FALSE(down.isNull());
    for (const int width : {86, 120}) {
        for (const bool pressed : {false, true}) {
            SCOPED_TRACE(testing::Message() << width << (pressed ? " pressed" : " up"));
            TButtonScene scene(width, "");
            scene.button->setDown(pressed);
            const QImage image = scene.render();
            const QImage& skin = pressed ? down : up;
            // Corners and edge midpoints keep the image's one-pixel border.
            EXPECT_EQ(At(image, 0, 0), QColor(skin.pixel(0, 0)));
            EXPECT_EQ(At(image, width - 1, 19), QColor(skin.pixel(97, 39)));
            EXPECT_EQ(At(image, width / 2, 0), QColor(skin.pixel(49, 0)));
            EXPECT_EQ(At(image, 0, 10), QColor(skin.pixel(0, 20)));
            // The inside is the image's inside, stretched: colours of its
            // inner rows, top ones at the top.
            std::vector<QRgb> inner;
            for (int y = 1; y < 39; ++y) {
                inner.push_back(skin.pixel(49, y));
            }
            const auto top = std::find(inner.begin(), inner.end(), image.pixel(1, 1));
            const auto bottom = std::find(inner.begin(), inner.end(), image.pixel(width - 2, 18));
            ASSERT_NE(top, inner.end());
            ASSERT_NE(bottom, inner.end());
            EXPECT_LT(top - inner.begin(), 3);
            EXPECT_GT(bottom - inner.begin(), 34);
        }
    }
    // Up and down are visibly different images.
    EXPECT_NE(up.pixel(49, 20), down.pixel(49, 20));
}

TEST(SkinButton, CaptionColourAndPressedOffset) {
    TButtonScene scene(120, "Play");
    EXPECT_GT(ui_test::CountColour(scene.render(), QRect(0, 0, 120, 20), CAPTION), 0);

    const QRect released = CaptionBox(120, true, false);
    const QRect pressed = CaptionBox(120, true, true);
    ASSERT_FALSE(released.isEmpty());
    EXPECT_EQ(pressed, released.translated(1, 1));
    // Centred: as much room left as right, give or take a pixel.
    EXPECT_LE(std::abs(released.left() - (119 - released.right())), 1);
}

// A disabled button never looks pressed, even when held down from code: the
// up image and the grey caption at 60 % opacity, caption not moved.
TEST(SkinButton, DisabledLooksUnpressedAndDimmed) {
    TButtonScene released(86, "Quit");
    TButtonScene held(86, "Quit");
    for (TButtonScene* scene : {&released, &held}) {
        scene->button->setEnabled(false);
    }
    held.button->setDown(true);
    ASSERT_TRUE(held.button->isDown());
    const QImage image = held.render();
    EXPECT_EQ(image, released.render());

    const QImage up = ui::SkinPixmap("button-grey-up.png").toImage();
    EXPECT_TRUE(ui_test::Near(At(image, 0, 0), ui_test::Blend(QColor(up.pixel(0, 0)), 0.6, BLACK), 1));
    EXPECT_TRUE(ui_test::Near(At(image, 43, 19), ui_test::Blend(QColor(up.pixel(49, 39)), 0.6, BLACK), 1));
    EXPECT_EQ(CaptionBox(86, false, true), CaptionBox(86, true, false));
    // The caption's fully covered pixels are the disabled grey at 60 %, and
    // nothing shows the enabled caption colour.
    const QRect all(0, 0, 86, 20);
    EXPECT_EQ(ui_test::CountColour(image, all, CAPTION), 0);
    const QColor dimmed = ui_test::Blend(DISABLED_CAPTION, 0.6, BLACK);
    int dimmedPixels = 0;
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 86; ++x) {
            dimmedPixels += ui_test::Near(At(image, x, y), dimmed, 1) ? 1 : 0;
        }
    }
    EXPECT_GT(dimmedPixels, 0);
}

}  // namespace

// The skin images as a button built now sees them: present, or missing
// (launcher_skin unregistered while the button is built; it is registered
// again before the function returns). Outside the anonymous namespace: the
// resource macros declare global functions.
static QImage RenderPlay(bool withImages, bool enabled, QRect* caption) {
    if (!withImages) {
        Q_CLEANUP_RESOURCE(launcher_skin);
    }
    ui_test::TButtonScene scene(120, "Play");
    scene.button->setEnabled(enabled);
    *caption = ui_test::CaptionBox(120, enabled, false);
    const QImage image = scene.render();
    int clicks = 0;
    QObject::connect(scene.button, &QAbstractButton::clicked, [&clicks] { ++clicks; });
    scene.button->click();
    if (!withImages) {
        Q_INIT_RESOURCE(launcher_skin);
    }
    EXPECT_EQ(clicks, enabled ? 1 : 0);
    return image;
}

// Without the skin images the button draws only its caption over whatever
// lies beneath, and still clicks; with them the image covers the rest.
TEST(SkinButton, WithoutImagesOnlyTheCaptionIsDrawn) {
    struct TCase {
        const char* name;
        bool withImages;
        bool enabled;
        QColor caption;  // a colour the caption shows
    };
    const TCase cases[] = {
        {"images", true, true, QColor(192, 192, 192)},
        {"no images", false, true, QColor(192, 192, 192)},
        {"no images, disabled", false, false, ui_test::Blend(QColor(112, 112, 112), 0.6, ui_test::BLACK)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        QRect caption;
        const QImage image = RenderPlay(c.withImages, c.enabled, &caption);
        ASSERT_FALSE(caption.isEmpty());
        int uncovered = 0;
        for (int y = 0; y < 20; ++y) {
            for (int x = 0; x < 120; ++x) {
                if (!caption.contains(x, y)) {
                    uncovered += ui_test::At(image, x, y) == ui_test::BLACK ? 1 : 0;
                }
            }
        }
        const int outside = 120 * 20 - caption.width() * caption.height();
        if (c.withImages) {
            EXPECT_LT(uncovered, outside);
        } else {
            EXPECT_EQ(uncovered, outside);
        }
        int shown = 0;
        for (int y = caption.top(); y <= caption.bottom(); ++y) {
            for (int x = caption.left(); x <= caption.right(); ++x) {
                shown += ui_test::Near(ui_test::At(image, x, y), c.caption, 1) ? 1 : 0;
            }
        }
        EXPECT_GT(shown, 0);
    }
}
