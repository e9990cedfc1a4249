#include "TimeText.h"

#include <cstdio>
#include <ctime>

namespace {
// ctime_r needs 26 bytes: 24 characters, the newline and the NUL.
constexpr size_t CTIME_BUFFER_SIZE = 26;
}

std::string CurrentTimeText() {
    char buffer[CTIME_BUFFER_SIZE] = {};
    time_t now = time(nullptr);
    if (ctime_r(&now, buffer) == nullptr) return {};
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string UtcTimeText(std::chrono::system_clock::time_point moment) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(moment.time_since_epoch());
    // Whole seconds rounded down, so a moment before 1970 still gives milliseconds from 0 to 999.
    const auto seconds = floor<std::chrono::seconds>(since_epoch);
    const auto millis = (since_epoch - seconds).count();
    const time_t whole = static_cast<time_t>(seconds.count());
    tm parts{};
    if (gmtime_r(&whole, &parts) == nullptr) return {};
    char text[64];  // "YYYY-MM-DDTHH:MM:SS.mmmZ" with room for any year
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
    return text;
}
