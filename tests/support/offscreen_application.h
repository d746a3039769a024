// The QApplication of widget tests: one per test process, on Qt's offscreen
// platform so that tests draw the same pixels with or without a display.
// Main thread only.
#pragma once

#include <QApplication>
#include <QByteArray>

// Creates the application on the first call (later calls do nothing); it
// lives until the process ends.
inline void EnsureOffscreenApplication() {
    if (QApplication::instance() != nullptr) {
        return;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "brevarn-test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
}
