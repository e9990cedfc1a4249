// What an operator sees while several modules are worked on. On a terminal each module has a
// status line (serial number, model, what it is doing, how far its block is), redrawn in place
// below the error lines that scroll above them. Redirected, every line a module's work prints
// comes out as a plain line led by its serial number, with no escape codes. Information goes to
// standard output (standard error with --json), errors to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "RackObserver.h"

class RackConsole : public RackObserver {
public:
    // The modules in the order their lines are shown.
    RackConsole(const std::vector<ModuleTarget>& targets, bool json);
    virtual ~RackConsole() = default;

    void module_started(uint32_t serial) override;
    void module_message(uint32_t serial, UpdaterDisplayInterface::Level level, const std::string& text) override;
    void module_progress(uint32_t serial, double fraction) override;
    void module_finished(const ModuleOutcome& outcome) override;
    void stopping(size_t under_way) override;

    // Lets go of the status lines: what is printed next comes below them.
    void close();

    // Status lines only where the operator's stream is a terminal that understands them.
    static bool draws_status_lines(FILE* stream);

private:
    struct Row {
        uint32_t serial;
        std::string model;
        std::string state = "waiting";
        double progress = -1;
    };

    Row* row_of(uint32_t serial);
    std::string status_line(const Row& row) const;
    // With the mutex held: prints lines above the status lines and draws those again.
    void print_above(FILE* stream, const std::string& text);
    void redraw(bool forced);
    void erase();

    std::mutex mutex_;
    FILE* info_stream_;
    bool status_lines_;
    bool closed_ = false;
    size_t drawn_ = 0;  // status lines on the screen now
    std::chrono::steady_clock::time_point last_draw_{};
    std::vector<Row> rows_;
};
