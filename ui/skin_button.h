// TVexilButton: the launcher window's push button, drawn entirely from the
// skin ("button-grey-up.png", "button-grey-down.png" and the skin font)
// instead of the platform style.
//
// Clicking, pressing and clicked() are QAbstractButton's own; the owner sets
// the caption, size and focus policy. The look depends only on the enabled
// and pressed states at paint time: a disabled button is drawn at 60 %
// opacity with a grey caption and never looks pressed; a pressed one shows
// the down image with its caption one pixel right and down. The one-pixel
// edge of the image is kept as the border at any button size; a missing
// image leaves only the caption. GUI thread only.
#pragma once

#include <QAbstractButton>

class TVexilButton : public QAbstractButton {
public:
    explicit TVexilButton(QWidget* parent);
    ~TVexilButton() override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
