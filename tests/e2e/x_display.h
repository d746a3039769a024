// A private X server for the window tests, and the outside tools that look
// at it the way a player would: xdotool finds and clicks the launcher's
// window, xwd takes its picture. Also a launcher process that runs in the
// background on that display while the test watches it.
//
// Single-threaded: the test's own thread calls everything. Every process
// started here is stopped in the owning object's destructor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// Xvfb on a display number it picks itself (-displayfd), one 24-bit screen.
class TXvfb {
public:
    TXvfb() = default;
    ~TXvfb();
    TXvfb(const TXvfb&) = delete;
    TXvfb& operator=(const TXvfb&) = delete;

    // On failure `*error` says why.
    [[nodiscard]] bool start(std::string* error);
    void stop();
    const std::string& display() const { return display_; }  // ":N"

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A window's picture, 0xRRGGBB per pixel, row by row.
struct TPicture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

// Runs `xdotool <arguments>` on `display` and returns its standard output;
// `ok` (when not null) tells whether it ended with 0.
std::string Xdotool(const std::string& display, const std::string& arguments, bool* ok = nullptr);

// The first visible window titled exactly "Brevarn" that `pid` owns (any
// owner when pid is 0), waiting up to `seconds`; "" when none appeared.
std::string FindLauncherWindow(const std::string& display, pid_t pid, int seconds);

// The process that owns the window (its _NET_WM_PID), or -1.
pid_t WindowOwner(const std::string& display, const std::string& window);

// xprop's line for one property of the window ("NAME(TYPE) = value"); ""
// when xprop fails.
std::string WindowProperty(const std::string& display, const std::string& window, const std::string& name);

// The command line of a running process, one entry per argument; empty
// when it is gone.
std::vector<std::string> CommandLineOf(pid_t pid);

// Clicks the left button at (x, y) inside the window.
void ClickAt(const std::string& display, const std::string& window, int x, int y);

// The window's picture taken with xwd; an empty picture on failure.
TPicture TakePicture(const std::string& display, const std::string& window);

// The launcher program run in the background with `arguments`, HOME set to
// `home` and `environment` added; its output goes to files in `scratch`.
class TLauncherProcess {
public:
    TLauncherProcess(const std::vector<std::string>& arguments, const std::string& home,
                     const std::map<std::string, std::string>& environment, const std::string& scratch);
    // Watches a launcher that another launcher started (a hand-over or a
    // restart); it writes to the output files its starter left in `scratch`.
    // REQUIRES: the test process is a child subreaper
    // (PR_SET_CHILD_SUBREAPER), so that the orphan became its child.
    TLauncherProcess(pid_t adopted, const std::string& scratch);
    ~TLauncherProcess();  // kills it if it still runs
    TLauncherProcess(const TLauncherProcess&) = delete;
    TLauncherProcess& operator=(const TLauncherProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to `seconds` for the end; true when it ended, with exitCode()
    // its exit status (-1 when it did not exit normally).
    bool waitForExit(int seconds);
    int exitCode() const { return exitCode_; }
    std::string errorOutput() const;

private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    std::string scratch_;
};

// Another client's window on the display (xlogo), for a test that needs the
// input focus somewhere else than on the launcher.
class TOtherWindow {
public:
    TOtherWindow() = default;
    ~TOtherWindow();  // ends the client
    TOtherWindow(const TOtherWindow&) = delete;
    TOtherWindow& operator=(const TOtherWindow&) = delete;

    // Starts it and waits up to `seconds` for its window; false when none
    // appeared.
    [[nodiscard]] bool start(const std::string& display, int seconds);
    const std::string& window() const { return window_; }

private:
    pid_t pid_ = -1;
    std::string window_;
};

// The window that holds the input focus ("" when none does, or the pointer
// root): without a window manager, the window the player types into.
std::string FocusedWindow(const std::string& display);

// Waits up to `seconds` until `path` holds `text`; true when it does.
bool WaitForText(const std::string& path, const std::string& text, int seconds);

}  // namespace e2e
