/*
 * Cuts text into lines in one forward scan, and reads the launcher log back through that same
 * split, in file order.
 */
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        // An empty line inside the text is kept: "a\n\nb" gives "a", "" and "b".
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> LogMessages(const std::string& installFolder) {
    // "yyyy-MM-dd hh:mm:ss " is 20 bytes.
    std::vector<std::string> messages;
    for (const std::string& line : SplitLines(ReadFile(installFolder + "/update/launcher.log"))) {
        // A line shorter than a stamp, such as "lines" continuing the message "two\nlines", stays
        // whole; substr(20) would throw on it.
        messages.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return messages;
}

}  // namespace launcher_test
