// TVexilButton without its skin images (launcher_skin unregistered before
// any button paints).
#include <gtest/gtest.h>

#include <QImage>

#include "tests/ui/ui_test_support.h"

// Without the skin images the button draws only its caption over whatever
// lies beneath, and still clicks. The images are loaded on a button's first
// paint and kept, so this program has no other test.
TEST(SkinButtonWithoutImages, OnlyTheCaptionIsDrawn) {
    Q_CLEANUP_RESOURCE(launcher_skin);
    ui_test::TButtonScene scene(120, "Play");
    const QImage image = scene.render();
    const QRect caption = ui_test::CaptionBox(120, true, false);
    ASSERT_FALSE(caption.isEmpty());
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 120; ++x) {
            if (!caption.contains(x, y)) {
                ASSERT_EQ(ui_test::At(image, x, y), ui_test::BLACK) << x << "," << y;
            }
        }
    }
    EXPECT_GT(ui_test::CountColour(image, caption, QColor(192, 192, 192)), 0);
    int clicks = 0;
    QObject::connect(scene.button, &QAbstractButton::clicked, [&clicks] { ++clicks; });
    scene.button->click();
    EXPECT_EQ(clicks, 1);
    Q_INIT_RESOURCE(launcher_skin);
}

