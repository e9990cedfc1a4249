/*
 * Turns update-history records into a text table, printed line by line through the display at info
 * level. _display_history prints a heading that names the history file, then a header row and one
 * row per record. Every row goes through print_row, so all rows share ROW_FORMAT's column widths.
 * An image line and a failure line follow a record when it has those fields. The helpers above it
 * turn each optional column into text, showing "-" for a missing value, and nothing is kept
 * between calls.
 */
#include "HistoryTable.h"

#include <cstdio>

namespace {

// What an empty field shows.
constexpr const char* NONE = "-";
// "2026-12-13T15:08:31" of "2026-12-13T15:08:31.123Z": the table shows whole seconds.
constexpr size_t SECONDS_OF_TIME = 19;
// Twelve fields in the order print_row passes them. The duration is right-justified and the other
// padded columns are left-justified. The last two have no width, so a long user@host or message
// only stretches the end of its row.
constexpr const char* ROW_FORMAT = "%-20s  %9s  %-9s  %-8s  %-12s  %-17s  %-17s  %-9s  %-8s  %-15s  %s  %s";

std::string serial_text(std::optional<uint32_t> serial) {
    if (!serial) return NONE;
    char text[9];
    // Nine bytes hold eight hex digits plus the terminator, so 0x1A2B prints as "00001A2B".
    snprintf(text, sizeof text, "%08X", *serial);
    return text;
}

std::string text_or_none(const std::optional<std::string>& text) {
    // An empty string counts as missing, so nullopt and "" both print "-".
    return text && !text->empty() ? *text : NONE;
}

// "2.15.3 (120)", "2.15.3", "(120)" or "-".
std::string firmware_text(const std::optional<std::string>& version, std::optional<uint32_t> build) {
    std::string text = version.value_or("");
    // Version "2.15.3" with build 120 gives "2.15.3 (120)". No version with build 120 gives
    // "(120)", without a leading space.
    if (build) text += (text.empty() ? "(" : " (") + std::to_string(*build) + ")";
    return text.empty() ? NONE : text;
}

std::string started_text(const std::string& started_utc) {
    // A time of 19 characters or fewer passes unchanged. A longer one keeps its first 19
    // characters, dropping fractions and any suffix, and a plain "Z" is appended.
    if (started_utc.size() <= SECONDS_OF_TIME) return started_utc;
    return started_utc.substr(0, SECONDS_OF_TIME) + "Z";
}

std::string duration_text(int64_t duration_ms) {
    char text[32];
    // Milliseconds become seconds with one decimal, so 61234 prints "61.2 s".
    snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration_ms) / 1000.0);
    return text;
}

void print_row(UpdaterDisplayInterface& display, const std::string& started, const std::string& duration,
               const std::string& operation, const std::string& module, const std::string& model,
               const std::string& before, const std::string& after, const std::string& transport,
               const std::string& router, const std::string& result, const std::string& who,
               const std::string& message) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, ROW_FORMAT, started.c_str(), duration.c_str(),
                    operation.c_str(), module.c_str(), model.c_str(), before.c_str(), after.c_str(),
                    transport.c_str(), router.c_str(), result.c_str(), who.c_str(), message.c_str());
}

}  // namespace

void _display_history(UpdaterDisplayInterface& display, const std::vector<HistoryRecord>& records,
                      const std::string& history_path, std::optional<uint32_t> serial) {
    // With no records only a one-line note is printed. When a serial was given, the note names
    // that device.
    if (records.empty()) {
        if (serial) {
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "No operations recorded for device [%08X] in %s",
                            *serial, history_path.c_str());
        } else {
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "No operations recorded in %s",
                            history_path.c_str());
        }
        return;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Operations recorded in %s, newest first:\n",
                    history_path.c_str());
    // The titles go through the same format as the data, so they line up with the columns.
    print_row(display, "Started (UTC)", "Duration", "Operation", "Module", "Model", "Before", "After", "Transport",
              "Router", "Result", "User@Host", "Message");
    for (const HistoryRecord& record : records) {
        // The last column joins user and host with "@". A missing history message prints as empty
        // text, not "-".
        print_row(display, started_text(record.started_utc), duration_text(record.duration_ms), record.operation,
                  serial_text(record.module_serial), text_or_none(record.module_model),
                  firmware_text(record.firmware_before_version, record.firmware_before_build),
                  firmware_text(record.firmware_after_version, record.firmware_after_build),
                  text_or_none(record.transport), serial_text(record.router_serial), record.result,
                  record.user_name + "@" + record.host_name, record.history_message.value_or(""));
        // The image line appears only when an image file was recorded. A missing build or hash
        // shows "-".
        if (record.image_file) {
            const std::string build = record.image_build ? std::to_string(*record.image_build) : NONE;
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "    image %s, build %s, sha256 %s",
                            record.image_file->c_str(), build.c_str(), text_or_none(record.image_sha256).c_str());
        }
        // The failure line appears when either the step or the error text is known. A missing
        // error code prints as 0.
        if (record.failed_step || record.error_text) {
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "    failed at %s [%d, %s]: %s",
                            text_or_none(record.failed_step).c_str(), record.error_code.value_or(0),
                            text_or_none(record.error_name).c_str(), text_or_none(record.error_text).c_str());
        }
    }
}
