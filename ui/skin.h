// The skin shared by the launcher window and its buttons: images from the
// embedded resource folder ":/skin/" and the skin's bold font.
//
// GUI thread only (pixmaps and fonts need the QApplication). Nothing here
// reports a failure: an image that is missing or cannot be read is a null
// pixmap, and a missing font family is replaced by the platform's
// substitution.
#pragma once

#include <QFont>
#include <QPixmap>

namespace ui {

// The image ":/skin/<name>" (name in UTF-8), format detected from its
// content; null when it is missing or unreadable.
QPixmap SkinPixmap(const char* name);

// Bold (weight 700) "Verdana" at `pixelSize` pixels, not italic. The window
// uses 11 (title and status) and 10 (button captions and percent figure).
QFont SkinFont(int pixelSize);

}  // namespace ui
