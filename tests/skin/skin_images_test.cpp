// The embedded images: every one is registered before main, in its own
// collection, at its exact size.
#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>
#include <QResource>
#include <QString>

#include "skin/skin_images.h"

namespace {

QString PathOf(const char* name) {
    return QStringLiteral(":/skin/") + QString::fromUtf8(name);
}

// No QCoreApplication exists here: the collections are registered by static
// initialisation alone, which the headless road relies on.
TEST(SkinImages, EveryImageIsEmbeddedAtItsSize) {
    for (const skin::TImage& image : skin::IMAGES) {
        SCOPED_TRACE(image.name);
        QImageReader reader(PathOf(image.name));
        EXPECT_EQ(reader.format(), "png");
        const QImage decoded = reader.read();
        ASSERT_FALSE(decoded.isNull()) << reader.errorString().toStdString();
        EXPECT_EQ(decoded.width(), image.width);
        EXPECT_EQ(decoded.height(), image.height);
    }
}

}  // namespace

// Each collection is registered and unregistered on its own: dropping one
// removes exactly its images.
TEST(SkinImages, CollectionsAreSeparate) {
    for (const char* collection : {"launcher_skin", "launcher_background", "launcher_icon"}) {
        SCOPED_TRACE(collection);
        const std::string name = collection;
        if (name == "launcher_skin") {
            Q_CLEANUP_RESOURCE(launcher_skin);
        } else if (name == "launcher_background") {
            Q_CLEANUP_RESOURCE(launcher_background);
        } else {
            Q_CLEANUP_RESOURCE(launcher_icon);
        }
        for (const skin::TImage& image : skin::IMAGES) {
            SCOPED_TRACE(image.name);
            EXPECT_EQ(QResource(PathOf(image.name)).isValid(), name != image.collection);
        }
        if (name == "launcher_skin") {
            Q_INIT_RESOURCE(launcher_skin);
        } else if (name == "launcher_background") {
            Q_INIT_RESOURCE(launcher_background);
        } else {
            Q_INIT_RESOURCE(launcher_icon);
        }
    }
}
