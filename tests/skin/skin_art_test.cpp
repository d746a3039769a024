// The committed skin images are what the painter in tools/skin paints: a
// change to the art is made in the painter and the images are repainted.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <filesystem>
#include <string>

#include "skin/skin_images.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(SkinArt, CommittedImagesAreThePaintersImages) {
    const support::TTempFolder temp;
    const fs::path folder = temp.path();
    const support::TProcessResult run = support::RunCommandLine(std::string("QT_QPA_PLATFORM=offscreen '") +
                                                                BREVARN_SKIN_PAINTER + "' '" + folder.string() + "'");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const skin::TImage& image : skin::IMAGES) {
        SCOPED_TRACE(image.name);
        const QImage painted(QString::fromStdString((folder / image.name).string()));
        const QImage committed(QString::fromStdString(std::string(BREVARN_SKIN_FOLDER) + "/" + image.name));
        ASSERT_FALSE(painted.isNull());
        ASSERT_FALSE(committed.isNull());
        EXPECT_EQ(painted.convertToFormat(QImage::Format_ARGB32), committed.convertToFormat(QImage::Format_ARGB32))
            << "repaint the art: cmake --build build --target skin-art";
    }
}

}  // namespace
