/*
 * Shows the progress of modules worked on side by side. Each target gets one status row, redrawn
 * in place with ANSI cursor moves when the info stream is a terminal that supports them. Otherwise
 * messages and results go out as plain "[serial]" lines. Every public method holds mutex_, so
 * reports that arrive together do not interleave. redraw climbs drawn_ lines and rewrites every
 * row. print_above erases the rows, prints a line and redraws them, so messages scroll above the
 * block. close draws a last time and stops all further drawing.
 */
#include "RackConsole.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "JsonDocuments.h"

namespace {

using Clock = std::chrono::steady_clock;

// Progress comes with every few packets; the screen is redrawn at most this often for it.
constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};
constexpr int DEFAULT_COLUMNS = 80;
constexpr int PROGRESS_BAR_WIDTH = 20;

// ANSI terminal sequences.
constexpr const char* CURSOR_UP_FORMAT = "\033[%zuA";
constexpr const char* ERASE_TO_END_OF_SCREEN = "\033[J";
constexpr const char* ERASE_LINE = "\r\033[2K";

// A failed query or a zero width falls back to 80 columns.
int terminal_columns(FILE* stream) {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return DEFAULT_COLUMNS;
}

}  // namespace

bool RackConsole::draws_status_lines(FILE* stream) {
    // Status lines need a terminal whose TERM is set, not empty and not "dumb". Otherwise the
    // cursor escapes are never sent.
    if (isatty(fileno(stream)) != 1) return false;
    const char* terminal = getenv("TERM");
    return terminal != nullptr && *terminal != '\0' && strcmp(terminal, "dumb") != 0;
}

RackConsole::RackConsole(const std::vector<ModuleTarget>& targets, bool json)
    : info_stream_(json ? stderr : stdout), status_lines_(draws_status_lines(info_stream_)) {
    for (const ModuleTarget& target : targets) rows_.push_back(Row{target.serial, target.model});
    std::lock_guard<std::mutex> lock(mutex_);
    // The first draw happens at construction, so the block appears before any module starts.
    redraw(true);
}

// A linear search by serial. An unknown serial gives nullptr, which every caller checks.
RackConsole::Row* RackConsole::row_of(uint32_t serial) {
    for (Row& row : rows_) {
        if (row.serial == serial) return &row;
    }
    return nullptr;
}

std::string RackConsole::status_line(const Row& row) const {
    char line[512];
    snprintf(line, sizeof line, "  %08X  %-12s  %s", row.serial, row.model.empty() ? "-" : row.model.c_str(),
             row.state.c_str());
    std::string text = line;
    if (row.progress >= 0) {
        // Progress 0.5 fills 10 of 20 places, giving ten "=", then ">", ten spaces and "] 50%".
        const int filled = static_cast<int>(row.progress * PROGRESS_BAR_WIDTH);
        text += "  [" + std::string(static_cast<size_t>(filled), '=') + ">" +
                std::string(static_cast<size_t>(PROGRESS_BAR_WIDTH - filled), ' ') + "] " +
                std::to_string(static_cast<int>(row.progress * 100)) + "%";
    }
    // One screen line each, or the redraw would climb too few lines.
    const size_t columns = static_cast<size_t>(terminal_columns(info_stream_)) - 1;
    // Lines are cut to one less than the terminal width.
    if (text.size() > columns) text.resize(columns);
    return text;
}

void RackConsole::erase() {
    // With nothing drawn, there is nothing to climb over or erase.
    if (drawn_ == 0) return;
    fprintf(info_stream_, CURSOR_UP_FORMAT, drawn_);
    fputs("\r", info_stream_);
    fputs(ERASE_TO_END_OF_SCREEN, info_stream_);
    drawn_ = 0;
}

void RackConsole::redraw(bool forced) {
    if (!status_lines_ || closed_) return;
    const Clock::time_point now = Clock::now();
    // An unforced draw within 100 ms of the last one is skipped. A forced draw always happens and
    // restarts the interval.
    if (!forced && now - last_draw_ < REDRAW_INTERVAL) return;
    last_draw_ = now;
    std::string screen;
    // The first draw starts where the cursor already is.
    if (drawn_ > 0) {
        char up[32];
        snprintf(up, sizeof up, CURSOR_UP_FORMAT, drawn_);
        screen += up;
    }
    // Each row is erased before it is rewritten, so a shorter state leaves no old text. One fwrite
    // sends the whole block at once.
    for (const Row& row : rows_) screen += ERASE_LINE + status_line(row) + "\n";
    fwrite(screen.data(), 1, screen.size(), info_stream_);
    drawn_ = rows_.size();
}

void RackConsole::print_above(FILE* stream, const std::string& text) {
    // The block is erased first, so the text lands where the block was and the block is redrawn
    // below it.
    if (status_lines_ && !closed_) erase();
    fprintf(stream, "%s\n", text.c_str());
    redraw(true);
}

void RackConsole::module_started(uint32_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Row* row = row_of(serial)) row->state = "starting";
    redraw(true);
}

void RackConsole::module_message(uint32_t serial, UpdaterDisplayInterface::Level level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    Row* row = row_of(serial);
    const std::string line = "[" + json_serial(serial) + "] " + text;
    // Errors always go to standard error above the rows. Other levels are printed only without
    // status rows, since the rows already show the latest info text.
    if (level == UpdaterDisplayInterface::LEVEL_ERROR) {
        print_above(stderr, line);
    } else if (!status_lines_ || closed_) {
        fprintf(info_stream_, "%s\n", line.c_str());
    }
    // Info text becomes the row's state. The redraw is not forced, so frequent messages are
    // throttled.
    if (row != nullptr && level == UpdaterDisplayInterface::LEVEL_INFO && !text.empty()) {
        row->state = text;
        redraw(false);
    }
}

void RackConsole::module_progress(uint32_t serial, double fraction) {
    std::lock_guard<std::mutex> lock(mutex_);
    Row* row = row_of(serial);
    if (row == nullptr) return;
    // Progress is clamped: below 0 becomes -1, which hides the bar, and above 1 becomes 1. A
    // negative value forces a redraw so the bar disappears at once.
    row->progress = fraction < 0 ? -1 : fraction > 1 ? 1 : fraction;
    redraw(row->progress < 0);
}

void RackConsole::module_finished(const ModuleOutcome& outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    Row* row = row_of(outcome.serial);
    char state[160];
    // For example, "updated in 12.34 s", or "failed in 3.20 s at " followed by the step.
    snprintf(state, sizeof state, "%s in %.2f s%s%s", result_name(outcome.result), outcome.seconds,
             outcome.result == ModuleResult::Failed ? " at " : "",
             outcome.result == ModuleResult::Failed ? outcome.failed_step.c_str() : "");
    if (row != nullptr) {
        // A model learned during the work replaces the one from the search, but only when it is
        // not empty.
        if (!outcome.model.empty()) row->model = outcome.model;
        row->state = state;
        row->progress = -1;
    }
    if (!status_lines_ || closed_) {
        fprintf(info_stream_, "[%s] %s\n", json_serial(outcome.serial).c_str(), state);
    }
    redraw(true);
}

void RackConsole::stopping(size_t under_way) {
    std::lock_guard<std::mutex> lock(mutex_);
    char line[160];
    snprintf(line, sizeof line, "Stopping: no further module is begun; %zu under way %s left to end", under_way,
             under_way == 1 ? "is" : "are");
    // Goes through print_above, so the notice lands on standard error above the rows.
    print_above(stderr, line);
}

void RackConsole::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A final forced draw leaves the rows on screen. Once closed_ is set, later calls print plain
    // lines and never erase or redraw.
    redraw(true);
    closed_ = true;
}
