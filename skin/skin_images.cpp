#include "skin/skin_images.h"

namespace skin {

// Keep in step with the FILES lists in CMakeLists.txt.
const std::array<TImage, 10> IMAGES = {{
    {"progressbar-green-large.png", 1, 18, "launcher_skin"},
    {"progressbar-orange-large.png", 1, 18, "launcher_skin"},
    {"background-dark.png", 96, 96, "launcher_skin"},
    {"button-grey-down.png", 98, 40, "launcher_skin"},
    {"button-grey-up.png", 98, 40, "launcher_skin"},
    {"1pixel-down-frame.png", 96, 96, "launcher_skin"},
    {"backdrop-dark-grey.png", 30, 40, "launcher_skin"},
    {"dialog-frame-borderimage.png", 104, 117, "launcher_skin"},
    {"background.png", 1920, 1080, "launcher_background"},
    {"brevarn.png", 256, 256, "launcher_icon"},
}};

}  // namespace skin
