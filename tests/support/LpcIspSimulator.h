// Runs build/lpc-isp-sim as a child for the length of a test or benchmark: waits for its "ready"
// line, keeps its pseudo-terminal path, and on stop() reads the flash, RAM and wire counts it
// dumps on exit. The child also ends when this process dies (it watches its standard input).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimulatorChild.h"
#include "TestPaths.h"

namespace test_support {

class LpcIspSimulator {
public:
    // Starts the program with these extra arguments; throws std::runtime_error when it does not
    // get ready within 5 s.
    explicit LpcIspSimulator(const std::vector<std::string>& arguments = {});
    ~LpcIspSimulator();
    LpcIspSimulator(const LpcIspSimulator&) = delete;
    LpcIspSimulator& operator=(const LpcIspSimulator&) = delete;

    const std::string& pty_path() const { return pty_path_; }

    // Ends the program and loads its dump; false when it did not leave one.
    bool stop();
    const std::vector<uint8_t>& flash() const { return flash_; }
    const std::vector<uint8_t>& ram() const { return ram_; }
    uint64_t bytes_from_host() const { return bytes_from_host_; }
    uint64_t bytes_to_host() const { return bytes_to_host_; }
    bool started() const { return started_; }
    // What the program wrote on standard error (its trace with --trace).
    std::string error_output() const;

private:
    TemporaryDirectory scratch_;  // where the program dumps its memories
    std::unique_ptr<SimulatorChild> child_;
    std::string pty_path_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    uint64_t bytes_from_host_ = 0;
    uint64_t bytes_to_host_ = 0;
    bool started_ = false;
};

}  // namespace test_support
