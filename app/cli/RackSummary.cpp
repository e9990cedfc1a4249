/*
 * Builds the text lines of a rack's closing summary from the module outcomes: a count line with
 * totals by result, a fixed header, then one padded row per module. The firmware columns come from
 * firmware_text. A failed row also gets its step and message, plus the numeric code and its error
 * text when the message does not already contain that text. The lines are returned, not printed,
 * so the caller chooses where they go.
 */
#include "RackSummary.h"

#include <cstdio>

#include "JsonDocuments.h"

namespace {

// "2.16.0 (120)", "(120)" when only the build is known, "-" when nothing is.
std::string firmware_text(const std::optional<FirmwareIdentity>& firmware) {
    // Build 0 counts as unknown. Version "2.16.0" with build 120 gives "2.16.0 (120)", an empty
    // version with build 120 gives "(120)", and "2.16.0" with build 0 gives "2.16.0".
    if (!firmware || (firmware->version.empty() && firmware->build == 0)) return "-";
    std::string text = firmware->version;
    if (firmware->build != 0) text += (text.empty() ? "(" : " (") + std::to_string(firmware->build) + ")";
    return text;
}

// Linear pass over the outcomes, done once for each total in the count line.
size_t count(const std::vector<ModuleOutcome>& outcomes, ModuleResult result) {
    size_t n = 0;
    for (const ModuleOutcome& outcome : outcomes) n += outcome.result == result ? 1 : 0;
    return n;
}

}  // namespace

std::vector<std::string> rack_summary_lines(const std::vector<ModuleOutcome>& outcomes) {
    std::vector<std::string> lines;
    // Every snprintf into this buffer truncates at 1023 characters instead of overflowing, so a
    // very long model name is cut short.
    char line[1024];
    // Three outcomes, two updated and one failed, give "Summary: 3 modules, 2 updated, 0 current,
    // 1 failed"; a single outcome gives "1 module".
    snprintf(line, sizeof line, "Summary: %zu module%s, %zu updated, %zu current, %zu failed", outcomes.size(),
             outcomes.size() == 1 ? "" : "s", count(outcomes, ModuleResult::Updated),
             count(outcomes, ModuleResult::Current), count(outcomes, ModuleResult::Failed));
    lines.push_back(line);
    lines.push_back("    Device    Model         Before               After                Result     Seconds");
    for (const ModuleOutcome& outcome : outcomes) {
        // Widths follow the header above: the serial as eight hex digits, the model in 12, each
        // firmware in 20, the result in 8 and the seconds in 8 with two decimals. An empty model
        // shows "-".
        snprintf(line, sizeof line, "    %08X  %-12s  %-20s %-20s %-8s %8.2f", outcome.serial,
                 outcome.model.empty() ? "-" : outcome.model.c_str(), firmware_text(outcome.before).c_str(),
                 firmware_text(outcome.after).c_str(), result_name(outcome.result), outcome.seconds);
        std::string text = line;
        if (outcome.result == ModuleResult::Failed) {
            // A failed outcome with no recorded code is shown as qErrUnknown, so the bracket never
            // reports "no error" for a failure.
            const qErr code = outcome.code == qErrNone ? qErrUnknown : outcome.code;
            text += "  " + outcome.failed_step + ": " + outcome.message;
            // The code, unless the line shown for the failure named it already.
            if (outcome.message.find(qError_GetErrorText(code)) == std::string::npos) {
                // Reusing the buffer is fine here, because the row's text was already copied into
                // text.
                snprintf(line, sizeof line, " [%d, %s]", static_cast<int>(code), qError_GetErrorText(code));
                text += line;
            }
        }
        lines.push_back(text);
    }
    return lines;
}
