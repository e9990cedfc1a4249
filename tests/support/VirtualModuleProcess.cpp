/*
 * Wraps SimulatorChild for simulators that announce their transports on standard output. The
 * command puts the built program's path and --exit-on-stdin-close before the caller's arguments.
 * The lines kept up to "ready" are scanned for a "tcp ADDRESS PORT" line and a "pty PATH" line.
 * Other lines are ignored, and a missing line leaves port 0 or an empty path.
 */
#include "VirtualModuleProcess.h"

#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "ConditionWait.h"

namespace test_support {

namespace {

constexpr std::chrono::milliseconds kReadyTimeout{5000};

}  // namespace

VirtualModuleProcess::VirtualModuleProcess(const std::vector<std::string>& arguments)
    : VirtualModuleProcess("virtual-module", arguments) {}

VirtualModuleProcess::VirtualModuleProcess(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {built_program(program), "--exit-on-stdin-close"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    child_ = std::make_unique<SimulatorChild>(program, command, kReadyTimeout);
    for (const std::string& line : child_->output_lines()) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "tcp") {
            std::string address;
            unsigned port = 0;
            words >> address >> port;
            tcp_port_ = static_cast<uint16_t>(port);
        } else if (key == "pty") {
            words >> pty_path_;
        }
    }
}

// Stops the child before reading the file, so its last writes are included; the text is printed
// only when the current test has already failed.
VirtualModuleProcess::~VirtualModuleProcess() {
    stop();
    if (::testing::Test::HasFailure()) {
        std::string errors = error_output();
        if (!errors.empty()) std::cerr << "the simulator's standard error:\n" << errors;
    }
}

int VirtualModuleProcess::pid() const { return child_->pid(); }

const std::vector<std::string>& VirtualModuleProcess::output_lines() const { return child_->output_lines(); }

std::string VirtualModuleProcess::error_output() const { return child_->error_output(); }

// Checks every 5 ms until the text appears or the timeout passes.
bool VirtualModuleProcess::error_output_shows(const std::string& text, std::chrono::milliseconds timeout) const {
    // Each look reads the file the output goes to.
    return becomes_true([&] { return error_output().find(text) != std::string::npos; }, timeout,
                        std::chrono::milliseconds(5));
}

int VirtualModuleProcess::stop(std::chrono::milliseconds timeout) { return child_->stop(timeout); }

}  // namespace test_support
