// Runs build/virtual-module as a child for the length of a test. It waits for the program's
// "ready" line and keeps what it printed (TCP port, pseudo-terminal path); the child's standard
// error goes to a file that a failing test prints. The child ends with the object (SIGTERM, then
// SIGKILL after a bounded wait), and also when the test process dies, since it watches the end of
// its standard input.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SimulatorChild.h"

namespace test_support {

class VirtualModuleProcess {
public:
    // Starts the program with these arguments (transports included) and waits up to 5 s for "ready";
    // throws std::runtime_error when it exits or does not get ready.
    explicit VirtualModuleProcess(const std::vector<std::string>& arguments);
    // Another simulator of build/ that prints the same lines and ends on SIGTERM or with its input.
    VirtualModuleProcess(const std::string& program, const std::vector<std::string>& arguments);
    ~VirtualModuleProcess();
    VirtualModuleProcess(const VirtualModuleProcess&) = delete;
    VirtualModuleProcess& operator=(const VirtualModuleProcess&) = delete;

    int pid() const;
    uint16_t tcp_port() const { return tcp_port_; }
    const std::string& pty_path() const { return pty_path_; }
    // Every line it printed on standard output up to "ready".
    const std::vector<std::string>& output_lines() const;
    // What it has written on standard error so far.
    std::string error_output() const;
    // True as soon as its standard error holds `text` (an event line, a traced packet); false when
    // it still does not after the time-out.
    bool error_output_shows(const std::string& text,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const;

    // Sends SIGTERM and waits for the exit; the exit status (128 + signal when killed).
    int stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

private:
    std::unique_ptr<SimulatorChild> child_;
    uint16_t tcp_port_ = 0;
    std::string pty_path_;
};

}  // namespace test_support
