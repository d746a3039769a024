// TVexilButton: the launcher window's push button, drawn entirely from the
// skin (its button images, font and colours) instead of the platform style.
//
// Clicking, pressing and clicked() are QAbstractButton's own; the owner sets
// the caption, size and focus policy. The look depends only on the enabled
// and pressed states at paint time: a disabled button is drawn at 60 %
// opacity with a grey caption and never looks pressed; a pressed one shows
// the down image with its caption one pixel right and down. The one-pixel
// edge of the image is kept as the border at any button size; a missing
// image leaves only the caption. The button keeps its own (shared, not
// decoded again) copies of the two images, taken when it is built. GUI
// thread only.
#pragma once

#include <QAbstractButton>
#include <QPixmap>

namespace ui {
struct TSkin;
}

class TVexilButton : public QAbstractButton {
public:
    TVexilButton(QWidget* parent, const ui::TSkin& skin);
    ~TVexilButton() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap up;
    QPixmap down;
};
