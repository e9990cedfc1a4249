/*
 * Runs lpc-isp-sim through SimulatorChild, with a scratch directory that it dumps into. The
 * pseudo-terminal path is the word after "pty" in its startup output. After the child ends, stop()
 * loads flash.bin, ram.bin and the counts in wire.txt from that directory.
 */
#include "LpcIspSimulator.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace test_support {

namespace {

constexpr std::chrono::milliseconds kReadyTimeout{5000};
constexpr std::chrono::milliseconds kStopTimeout{3000};

std::vector<uint8_t> read_binary(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // Reads the whole file; a missing file gives an empty vector, which stop() reports as no dump.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

LpcIspSimulator::LpcIspSimulator(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {built_program("lpc-isp-sim"), "--exit-on-stdin-close", "--dump",
                                        scratch_.path()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    child_ = std::make_unique<SimulatorChild>("lpc-isp-sim", command, kReadyTimeout);
    for (const std::string& line : child_->output_lines()) {
        std::istringstream words(line);
        std::string key;
        while (words >> key) {
            // Every word of every line is scanned, so "pty" may appear anywhere, and a later
            // occurrence overwrites an earlier one.
            if (key == "pty") words >> pty_path_;
        }
    }
    if (pty_path_.empty()) {
        std::string errors = error_output();
        stop();
        throw std::runtime_error("lpc-isp-sim did not get ready: " + errors);
    }
}

LpcIspSimulator::~LpcIspSimulator() { stop(); }

std::string LpcIspSimulator::error_output() const { return child_ ? child_->error_output() : std::string(); }

bool LpcIspSimulator::stop() {
    // Once the child is gone, a further call leaves the loaded results as they are and only
    // reports again whether flash was dumped.
    if (!child_ || child_->pid() <= 0) return !flash_.empty();
    child_->stop(kStopTimeout);

    flash_ = read_binary(scratch_.file("flash.bin"));
    ram_ = read_binary(scratch_.file("ram.bin"));
    std::ifstream wire(scratch_.file("wire.txt"));
    std::string key, value;
    // wire.txt holds whitespace-separated key and value pairs; unknown keys are skipped, and
    // started is true only for the value yes.
    while (wire >> key >> value) {
        if (key == "host-to-device") bytes_from_host_ = std::stoull(value);
        if (key == "device-to-host") bytes_to_host_ = std::stoull(value);
        if (key == "started") started_ = value == "yes";
    }
    return !flash_.empty();
}

}  // namespace test_support
