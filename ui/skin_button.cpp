#include "ui/skin_button.h"

#include <QPainter>
#include <qdrawutil.h>

#include "ui/skin.h"

TVexilButton::TVexilButton(QWidget* parent) : QAbstractButton(parent) {}

TVexilButton::~TVexilButton() = default;

void TVexilButton::paintEvent(QPaintEvent*) {
    // Decoded once for all buttons and kept until the program ends.
    static const QPixmap Up = ui::SkinPixmap("button-grey-up.png");
    static const QPixmap Down = ui::SkinPixmap("button-grey-down.png");

    QPainter painter(this);
    const bool enabled = isEnabled();
    const bool pressed = enabled && isDown();
    painter.setOpacity(enabled ? 1.0 : 0.6);

    const QPixmap& image = pressed ? Down : Up;
    const QMargins border(1, 1, 1, 1);
    qDrawBorderPixmap(&painter, rect(), border, image, image.rect(), border,
                      QTileRules(Qt::StretchTile, Qt::StretchTile), {});

    painter.setFont(ui::SkinFont(10));
    painter.setPen(enabled ? QColor(192, 192, 192) : QColor(112, 112, 112));
    painter.drawText(pressed ? rect().translated(1, 1) : rect(), Qt::AlignHCenter | Qt::AlignVCenter,
                     text());
}
