#include "ui/skin.h"

#include <QString>

namespace ui {

QPixmap SkinPixmap(const char* name) {
    return QPixmap(QStringLiteral(":/skin/") + QString::fromUtf8(name));
}

QFont SkinFont(int pixelSize) {
    QFont font(QStringLiteral("Verdana"));
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(700));
    return font;
}

}  // namespace ui
