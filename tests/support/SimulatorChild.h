// A simulator program of build/ run as a child for the length of a test: it is started with its
// standard input on a pipe that this process holds (a simulator given --exit-on-stdin-close ends
// when this process dies), its standard output read up to its "ready" line, and its standard error
// in a file. It ends with stop() or the object: SIGTERM, then SIGKILL after a bounded wait.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "TestPaths.h"

namespace test_support {

class SimulatorChild {
public:
    // Starts the command (its program path first) and waits up to `ready_within` for "ready";
    // throws std::runtime_error naming `name` and its standard error when it does not get there.
    SimulatorChild(const std::string& name, std::vector<std::string> command, std::chrono::milliseconds ready_within);
    ~SimulatorChild();
    SimulatorChild(const SimulatorChild&) = delete;
    SimulatorChild& operator=(const SimulatorChild&) = delete;

    int pid() const { return pid_; }
    // Every line it printed on standard output up to "ready".
    const std::vector<std::string>& output_lines() const { return lines_; }
    // What it has written on standard error so far.
    std::string error_output() const;

    // Sends SIGTERM and waits for the exit; the exit status (128 + signal when killed). Once
    // stopped, the status of that stop.
    int stop(std::chrono::milliseconds timeout);

private:
    int pid_ = -1;
    int stdin_write_ = -1;
    int exit_status_ = -1;
    std::vector<std::string> lines_;
    TemporaryDirectory scratch_;
};

}  // namespace test_support
