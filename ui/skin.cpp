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

QString MenuStyleSheet() {
    const QString sheet = QStringLiteral(
        "QMenu { background-color: %1; color: %2; border: 1px solid %3; font-family: Verdana; font-weight: 700;"
        " font-size: 11px; padding: 2px; }"
        " QMenu::item { padding: 4px 18px 4px 12px; background-color: transparent; }"
        " QMenu::item:selected { background-color: %4; }"
        " QMenu::item:disabled { color: %5; }"
        " QMenu::separator { height: 1px; background: %3; margin: 3px 6px; }");
    return sheet.arg(MENU_FILL.name(), TEXT_COLOUR.name(), MENU_BORDER_COLOUR.name(), MENU_SELECTED_FILL.name(),
                     DISABLED_TEXT_COLOUR.name());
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
