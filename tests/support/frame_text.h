#pragma once
// Reading the client's progress frames back in its tests.

#include <cstdlib>
#include <string>

namespace testsupport {

// The seconds of a frame's "M:SS left"; -1 when it says none.
inline int secondsLeft(const std::string& frame) {
    size_t at = frame.find(" left");
    if (at == std::string::npos) return -1;
    size_t start = frame.rfind(' ', at - 1) + 1;
    std::string text = frame.substr(start, at - start);
    size_t colon = text.find(':');
    if (colon == std::string::npos) return -1;
    return std::atoi(text.substr(0, colon).c_str()) * 60 +
           std::atoi(text.substr(colon + 1).c_str());
}

}  // namespace testsupport
