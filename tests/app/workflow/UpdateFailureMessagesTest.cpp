// A failed update names its real cause on standard error: where the usual line would point the
// operator at the image ("Birdfile failed validation") or only at the update as a whole, a line
// with the step, the error code and its text follows. Each case runs the tool against a virtual
// module on TCP/IP in a network of the test's own, ends within its bound, fails, and leaves the
// attributes as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "FileContents.h"
#include "PrivateNetwork.h"
#include "ProcessRunner.h"
#include "TestPaths.h"
#include "VirtualModuleProcess.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

const std::string DEVICE = "40F5849A";
const std::string NO_SERVER = "http://127.0.0.1:1/cgi/u";
const std::string RECORD = "LATEST_TRANSFER=100.bird\n";
constexpr auto BOUND = 60s;

}  // namespace

TEST(UpdateFailureMessages, TheRealCauseFollowsTheUsualLine) {
    const std::string problem = enter_private_network();
    if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out";
    add_veth_pair({"vm0", "10.77.0.1", "vm1", "10.77.0.2"});
    TemporaryDirectory storage;
    TemporaryDirectory scratch;
    const std::string image = scratch.file("image.bird");
    write_bird("for-serial", image, {"--build", "120", "--model", "Ironwood", "--serial", DEVICE});
    const std::string settings = storage.file("updater/" + DEVICE + "/.settings");
    std::filesystem::create_directories(storage.file("updater/" + DEVICE));

    const struct {
        const char* what;
        std::vector<std::string> fault;
        std::vector<std::string> lines;  // on standard error, in this order
    } cases[] = {
        {"late replies",
         {"--reply-delay-ms", "1500"},
         {"Could not read the serial number of module [40F5849A] [18, qErrTimeout]", "Birdfile failed validation"}},
        {"a sum the module disagrees with",
         {"--wrong-sum", "always"},
         {"Sending loader block 1 failed [29, qErrInvalidOption]",
          "Firmware update of [40F5849A] failed [29, qErrInvalidOption]"}},
        {"a refused prepare",
         {"--prepare-status", "3"},
         {"The module refused to prepare loader block 1 [29, qErrInvalidOption]",
          "Firmware update of [40F5849A] failed [29, qErrInvalidOption]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(settings, RECORD);
        std::vector<std::string> arguments = {"--tcp", "0.0.0.0:0", "--discovery", "vm0", "--serial", DEVICE};
        arguments.insert(arguments.end(), c.fault.begin(), c.fault.end());
        VirtualModuleProcess module(arguments);
        ProcessOptions options;
        options.timeout = BOUND;
        options.working_directory = scratch.path();
        const ProcessResult result = run_process(
            {built_program("updater"), "-i", storage.path(), "-u", NO_SERVER, "-U", "-d", DEVICE, "-f", image}, options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
        size_t after = 0;
        for (const std::string& line : c.lines) {
            size_t at = ("\n" + result.err).find("\n" + line + "\n", after);
            EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << result.err;
            if (at != std::string::npos) after = at + line.size();
        }
        EXPECT_EQ(read_file(settings), RECORD);
    }
}
