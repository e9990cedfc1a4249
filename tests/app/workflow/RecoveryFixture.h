// What the recovery tests share: the updater run in a network of the test's own (the
// i.MX path looks for its liveloader with module discovery), a scratch store, the local update
// server, and a pseudo-terminal on which no boot loader answers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileContents.h"
#include "PrivateNetwork.h"
#include "ProcessRunner.h"
#include "TestPaths.h"

namespace recovery_test {

using namespace std::chrono_literals;

const std::string LIVELOADER = "EBEBEBFF";
// Where no server answers: a request to it fails at once.
const std::string NO_SERVER = "http://127.0.0.1:1/cgi/u";

// A pseudo-terminal whose far end the test holds and never answers on: a port with no chip.
class SilentTerminal {
public:
    SilentTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        path_ = ptsname(master_);
    }
    ~SilentTerminal() { close(master_); }
    SilentTerminal(const SilentTerminal&) = delete;
    SilentTerminal& operator=(const SilentTerminal&) = delete;
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

class RecoveryRun : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string problem = test_support::enter_private_network();
        if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out";
    }

    // The updater with the scratch store and this server; launcher runs it (usb-testbed).
    test_support::ProcessResult updater(std::vector<std::string> arguments, const std::string& url = NO_SERVER,
                                        const std::vector<std::string>& launcher = {},
                                        std::chrono::milliseconds timeout = 60s) {
        arguments.insert(arguments.begin(), {test_support::built_program(tool), "-i", storage.path(), "-u", url});
        arguments.insert(arguments.begin(), launcher.begin(), launcher.end());
        test_support::ProcessOptions options;
        options.timeout = timeout;
        options.working_directory = scratch.path();
        return test_support::run_process(arguments, options);
    }

    // Every attributes file of the store, by device, with its content.
    std::map<std::string, std::string> attributes() const {
        std::map<std::string, std::string> found;
        const std::string root = storage.file("updater");
        if (!std::filesystem::exists(root)) return found;
        for (const std::string& device : test_support::entry_names(root)) {
            const std::string settings = root + "/" + device + "/.settings";
            if (std::filesystem::exists(settings)) found[device] = test_support::read_file(settings);
        }
        return found;
    }

    std::string store_file(const std::string& relative) const { return storage.file("updater/" + relative); }

    // The program updater() runs: the tests of the waits for the liveloader set the shipped one.
    std::string tool = test_support::SHORT_WAITS_UPDATER;
    test_support::TemporaryDirectory storage;
    test_support::TemporaryDirectory scratch;
};

inline bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace recovery_test
