// The skin shared by the launcher window and its buttons: images from the
// embedded resource folder ":/skin/", the skin's bold font and its colours.
//
// GUI thread only (pixmaps and fonts need the QApplication). Nothing here
// reports a failure: an image that is missing or cannot be read is a null
// pixmap, and a missing font family is replaced by the platform's
// substitution. A `TSkin` is loaded by its owner (the window) and dies with
// it, so no pixmap outlives the application.
#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>

namespace ui {

// Behind everything, before the background is drawn.
const QColor WINDOW_FILL(32, 32, 32);
// The dialog's title.
const QColor TITLE_COLOUR(144, 144, 144);
// Status lines, the percent figure and an enabled button's caption.
const QColor TEXT_COLOUR(192, 192, 192);
// The status lines in phase Failed.
const QColor ERROR_COLOUR(240, 72, 72);
// A disabled button's caption.
const QColor DISABLED_TEXT_COLOUR(112, 112, 112);
// The outline around the percent figure.
const QColor FIGURE_OUTLINE_COLOUR(0, 0, 0);

// The right-click menu: its fill, the fill of the entry under the pointer,
// and its one-pixel border (entries use TEXT_COLOUR, disabled ones
// DISABLED_TEXT_COLOUR).
const QColor MENU_FILL(40, 40, 40);
const QColor MENU_SELECTED_FILL(72, 72, 72);
const QColor MENU_BORDER_COLOUR(96, 96, 96);

// A QMenu style sheet in the skin's colours and font (SkinFont(11)), so that
// the menu looks like the window rather than the platform.
QString MenuStyleSheet();

// The image ":/skin/<name>" (name in UTF-8), format detected from its
// content; null when it is missing or unreadable.
QPixmap SkinPixmap(const char* name);

// Bold (weight 700) "Verdana" at `pixelSize` pixels, not italic. The window
// uses 11 (title and status) and 10 (button captions and percent figure).
QFont SkinFont(int pixelSize);

// Every skin image the window and its buttons draw. Default-constructed, all
// are null (drawn as nothing); LoadSkin() fills them.
struct TSkin {
    QPixmap buttonUp;        // "button-grey-up.png"
    QPixmap buttonDown;      // "button-grey-down.png"
    QPixmap dark;            // "background-dark.png", tiled without a background
    QPixmap frame;           // "dialog-frame-borderimage.png"
    QPixmap sunken;          // "1pixel-down-frame.png", the progress bar's border
    QPixmap backdrop;        // "backdrop-dark-grey.png", the empty bar
    QPixmap orange;          // "progressbar-orange-large.png", the bar below 1
    QPixmap green;           // "progressbar-green-large.png", the full bar
};

// The skin images as the resources hold them now; an image missing from
// them is null.
TSkin LoadSkin();

}  // namespace ui
