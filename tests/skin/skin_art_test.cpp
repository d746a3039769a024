// The committed skin images are what the painter in tools/skin paints: a
// change to the art is made in the painter and the images are repainted.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "skin/skin_images.h"

namespace {

namespace fs = std::filesystem;

TEST(SkinArt, CommittedImagesAreThePaintersImages) {
    const fs::path folder = fs::temp_directory_path() / ("brevarn-skin-art-" + std::to_string(getpid()));
    fs::remove_all(folder);
    const std::string command = std::string("QT_QPA_PLATFORM=offscreen '") + BREVARN_SKIN_PAINTER + "' '" +
                                folder.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (const skin::TImage& image : skin::IMAGES) {
        SCOPED_TRACE(image.name);
        const QImage painted(QString::fromStdString((folder / image.name).string()));
        const QImage committed(QString::fromStdString(std::string(BREVARN_SKIN_FOLDER) + "/" + image.name));
        ASSERT_FALSE(painted.isNull());
        ASSERT_FALSE(committed.isNull());
        EXPECT_EQ(painted.convertToFormat(QImage::Format_ARGB32), committed.convertToFormat(QImage::Format_ARGB32))
            << "repaint the art: cmake --build build --target skin-art";
    }
    fs::remove_all(folder);
}

}  // namespace
