/*
 * Runs a launcher on a virtual X screen and lets tests look at it and click it from outside. An
 * Xvfb child supplies the display name that the window functions take, and these shell out to
 * xdotool, xprop and xwd and parse what the tools print. A window id found by polling is then
 * passed on to the functions that read its owner, property or pixels or click in it. The process
 * classes each hold a child's pid, with a value of zero or less meaning there is nothing to kill
 * or reap. Waits poll against a steady clock, so a change of the system time does not affect them.
 */
#include "tests/e2e/x_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {

namespace {

constexpr auto POLL_STEP = std::chrono::milliseconds(50);

// Kills and reaps a child that may still run.
void StopChild(pid_t pid) {
    // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal,
    // so such values must not get through.
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so each
// one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs the command through the shell and returns its standard output, even when it fails. Success,
// meaning a normal exit with status 0, is reported through ok, which may be null.
std::string RunCommand(const std::string& command, bool* ok) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (ok != nullptr) {
            *ok = false;
        }
        return output;
    }
    char buffer[4096];
    size_t count = 0;
    // Reads to the end before pclose, so that a command with much output is not cut off by a
    // closed pipe. Counted appends keep zero bytes, which the binary picture data needs.
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, count);
    }
    const int status = pclose(pipe);
    if (ok != nullptr) {
        *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return output;
}

// The caller must make sure that four bytes exist at the offset; nothing is checked here.
uint32_t ReadBig32(const std::string& data, size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Counts the zero bits below a mask's lowest set bit: 0xff00 gives 8. A zero mask gives 0, where
// the loop would otherwise not end.
int ShiftOf(uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

TXvfb::~TXvfb() { stop(); }

bool TXvfb::start(std::string* error) {
    int ready[2];
    if (pipe(ready) != 0) {
        *error = "no pipe for Xvfb";
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        *error = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Has the kernel end the server when the test process dies without calling stop. The
        // setting survives the exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(ready[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string fd = std::to_string(ready[1]);
        // -noreset: by default the server resets whenever its last client
        // leaves (each xdotool call is a client), and a launcher that
        // connects during a reset is turned away.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must drop its own write end. Otherwise the read below would see no end of file if
    // Xvfb exits without writing a number, and would block for good.
    close(ready[1]);
    pid_ = pid;
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    char c = 0;
    // Reads up to the newline, so "99\n" becomes display ":99". No digits at all means the child
    // ended or closed the pipe early.
    while (read(ready[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(ready[0]);
    if (number.empty()) {
        stop();
        *error = "Xvfb did not start (is it installed?)";
        return false;
    }
    display_ = ":" + number;
    return true;
}

void TXvfb::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

// The arguments reach the shell as they are, so callers quote whatever needs it, such as a name
// pattern.
std::string Xdotool(const std::string& display, const std::string& arguments, bool* ok) {
    return RunCommand("DISPLAY=" + display + " xdotool " + arguments + " 2>/dev/null", ok);
}

std::string FindLauncherWindow(const std::string& display, pid_t pid, int seconds) {
    // Without a positive pid, a visible window of any process with exactly this title will do.
    const std::string owner = pid > 0 ? " --pid " + std::to_string(pid) : std::string();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        bool ok = false;
        const std::string found = Xdotool(display, "search --onlyvisible" + owner + " --name '^Brevarn$'", &ok);
        if (ok && !found.empty()) {
            // The search prints one id per line; the first is taken.
            return found.substr(0, found.find('\n'));
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    return "";
}

// Also covers a start that timed out, which leaves its child running until here.
TOtherWindow::~TOtherWindow() {
    StopChild(pid_);
}

bool TOtherWindow::start(const std::string& display, int seconds) {
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        execlp("xlogo", "xlogo", "-display", display.c_str(), "-geometry", "120x120+500+400",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
        bool ok = false;
        const std::string found =
            Xdotool(display, "search --onlyvisible --pid " + std::to_string(pid_) + " --name .", &ok);
        if (ok && !found.empty()) {
            window_ = found.substr(0, found.find('\n'));
            return true;
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    return false;
}

std::string FocusedWindow(const std::string& display) {
    bool ok = false;
    const std::string window = Xdotool(display, "getwindowfocus", &ok);
    return ok ? window.substr(0, window.find('\n')) : std::string();
}

// Returns -1 when the tool fails or prints nothing. The newline after the number ends the
// conversion in atol.
pid_t WindowOwner(const std::string& display, const std::string& window) {
    bool ok = false;
    const std::string pid = Xdotool(display, "getwindowpid " + window, &ok);
    return ok && !pid.empty() ? pid_t(std::atol(pid.c_str())) : -1;
}

std::string WindowProperty(const std::string& display, const std::string& window, const std::string& name) {
    bool ok = false;
    const std::string line =
        RunCommand("xprop -display " + Quoted(display) + " -id " + window + " " + Quoted(name) + " 2>/dev/null", &ok);
    return ok ? line : std::string();
}

std::vector<std::string> CommandLineOf(pid_t pid) {
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    size_t start = 0;
    // The kernel ends each argument with a zero byte, so "a\0b\0" gives two words. An empty
    // argument is kept as an empty word.
    for (size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The coordinates count from the window's top left corner, not the screen's.
void ClickAt(const std::string& display, const std::string& window, int x, int y) {
    Xdotool(display, "mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                         " click 1");
}

// Returns the window's pixels row by row as 0xRRGGBB, or an untouched TPicture when the capture
// fails, is cut short or does not use 32 bits a pixel.
TPicture TakePicture(const std::string& display, const std::string& window) {
    TPicture picture;
    bool ok = false;
    const std::string data =
        RunCommand("xwd -silent -display " + Quoted(display) + " -id " + window + " 2>/dev/null", &ok);
    // The last header field read below ends at byte 80, so this check covers all of the header
    // reads.
    if (!ok || data.size() < 100) {
        return picture;
    }
    // XWD: a big-endian header of 32-bit fields, the window name, the
    // colour map (12 bytes a colour), then the rows of pixels.
    const uint32_t headerSize = ReadBig32(data, 0);
    const uint32_t width = ReadBig32(data, 16);
    const uint32_t height = ReadBig32(data, 20);
    const uint32_t byteOrder = ReadBig32(data, 28);
    const uint32_t bitsPerPixel = ReadBig32(data, 44);
    const uint32_t bytesPerLine = ReadBig32(data, 48);
    const uint32_t masks[3] = {ReadBig32(data, 56), ReadBig32(data, 60), ReadBig32(data, 64)};
    const uint32_t colours = ReadBig32(data, 76);
    // With a header of 108 bytes and 256 colours, the pixels begin at 108 + 3072 = 3180.
    const size_t start = size_t(headerSize) + size_t(colours) * 12;
    if (bitsPerPixel != 32 || start + size_t(bytesPerLine) * height > data.size()) {
        return picture;
    }
    picture.width = int(width);
    picture.height = int(height);
    picture.pixels.resize(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Rows are bytesPerLine apart, which may be more than width * 4 when they are padded.
            const auto* p = reinterpret_cast<const unsigned char*>(data.data() + start + y * bytesPerLine + x * 4);
            const uint32_t value = byteOrder == 0
                                       ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                                       : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
            uint32_t rgb = 0;
            for (const uint32_t mask : masks) {
                // Each mask's channel is moved down to bit 0 and appended. With masks ff0000, ff00
                // and ff, the value 0x00336699 builds up as 0x33, 0x3366, 0x336699.
                rgb = rgb << 8 | ((value & mask) >> ShiftOf(mask) & 0xff);
            }
            picture.pixels[size_t(y) * width + x] = rgb;
        }
    }
    return picture;
}

TLauncherProcess::TLauncherProcess(const std::vector<std::string>& arguments, const std::string& home,
                                   const std::map<std::string, std::string>& environment,
                                   const std::string& scratch)
    : scratch_(scratch) {
    std::vector<std::string> words = arguments;
    words.insert(words.begin(), E2E_LAUNCHER);
    std::vector<char*> argv;
    // argv points into the strings of words, so words must be complete before this loop and stay
    // unchanged until the exec.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string outPath = scratch + "/launcher.out";
    const std::string errPath = scratch + "/launcher.err";
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        setenv("HOME", home.c_str(), 1);
        // Applied after HOME, so an entry of that name in the map wins.
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) {
            _exit(126);
        }
        dup2(out, 1);
        dup2(err, 2);
        execv(E2E_LAUNCHER, argv.data());
        // Reached only if the exec failed; waitForExit then reports 127, or 126 when the output
        // files could not be opened.
        _exit(127);
    }
}

// Takes over a process started elsewhere: the destructor kills it if it has not been waited for.
TLauncherProcess::TLauncherProcess(pid_t adopted, const std::string& scratch)
    : pid_(adopted), scratch_(scratch) {}

TLauncherProcess::~TLauncherProcess() {
    if (pid_ > 0) {
        StopChild(pid_);
    }
}

// Returns true once the process has been reaped, or at once if there is none. The child is checked
// before the clock, so a limit of 0 still looks once.
bool TLauncherProcess::waitForExit(int seconds) {
    if (pid_ <= 0) {
        return true;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // An end by a signal has no exit status and is stored as -1.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // Once reaped, the number may be given to another process, so it is forgotten before
            // the destructor could kill it.
            pid_ = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
}

std::string TLauncherProcess::errorOutput() const { return ReadFile(scratch_ + "/launcher.err"); }

bool WaitForText(const std::string& path, const std::string& text, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Rereads the whole file each time, so text that arrives in pieces is still found.
    while (ReadFile(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    return true;
}

}  // namespace e2e
