/*
 * Reads the skin's images from the embedded resources and builds its font; LoadSkin() gets each
 * image through SkinPixmap(), so a missing one just stays null.
 */
#include "ui/skin.h"

#include <QString>

namespace ui {

QPixmap SkinPixmap(const char* name) {
    return QPixmap(QStringLiteral(":/skin/") + QString::fromUtf8(name));
}

QFont SkinFont(int pixelSize) {
    QFont font(QStringLiteral("Verdana"));
    // Pixels, not points, because the window's layout is in fixed pixels too.
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(700));
    return font;
}

TSkin LoadSkin() {
    TSkin skin;
    skin.buttonUp = SkinPixmap("button-grey-up.png");
    skin.buttonDown = SkinPixmap("button-grey-down.png");
    skin.dark = SkinPixmap("background-dark.png");
    skin.frame = SkinPixmap("dialog-frame-borderimage.png");
    skin.sunken = SkinPixmap("1pixel-down-frame.png");
    skin.backdrop = SkinPixmap("backdrop-dark-grey.png");
    skin.orange = SkinPixmap("progressbar-orange-large.png");
    skin.green = SkinPixmap("progressbar-green-large.png");
    return skin;
}

}  // namespace ui
