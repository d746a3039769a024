// The launcher's embedded images: name in the resource folder ":/skin/",
// exact pixel size and the resource collection that carries it.
//
// Linking the `skin` library registers the three collections launcher_skin,
// launcher_background and launcher_icon with Qt's resource system before
// main runs (and unregisters them at exit). This table is what the painter
// of the art (tools/skin) and the tests check the images against; nothing
// here loads an image. Plain constant data: any thread may read it.
#pragma once

#include <array>

namespace skin {

struct TImage {
    const char* name;        // file name below ":/skin/"
    int width;               // pixels
    int height;              // pixels
    const char* collection;  // resource collection that embeds it
};

extern const std::array<TImage, 10> IMAGES;

}  // namespace skin
