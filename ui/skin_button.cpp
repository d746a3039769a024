/*
 * Draws the button in two layers, the image for its current state and then the caption; input
 * handling stays with QAbstractButton.
 */
#include "ui/skin_button.h"

#include <QPainter>
#include <qdrawutil.h>

#include "ui/skin.h"

TVexilButton::TVexilButton(QWidget* parent, const ui::TSkin& skin)
    : QAbstractButton(parent), up(skin.buttonUp), down(skin.buttonDown) {}

TVexilButton::~TVexilButton() = default;

void TVexilButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const bool enabled = isEnabled();
    const bool pressed = enabled && isDown();
    // The opacity covers the caption as well, so a disabled one is dimmed on top of its grey
    // colour.
    painter.setOpacity(enabled ? 1.0 : 0.6);

    const QPixmap& image = pressed ? down : up;
    const QMargins border(1, 1, 1, 1);
    qDrawBorderPixmap(&painter, rect(), border, image, image.rect(), border,
                      QTileRules(Qt::StretchTile, Qt::StretchTile), {});

    painter.setFont(ui::SkinFont(10));
    painter.setPen(enabled ? ui::TEXT_COLOUR : ui::DISABLED_TEXT_COLOUR);
    painter.drawText(pressed ? rect().translated(1, 1) : rect(), Qt::AlignHCenter | Qt::AlignVCenter,
                     text());
}
