// Several modules in one run, as an operator runs it: the real program against a rack of virtual
// modules over TCP/IP (in a network of the test's own) and on the emulated USB bus, some of them
// faulty. A faulty module fails alone: the others end with their images whole, and the summary and
// the JSON document name every failure with its step.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <signal.h>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "FileContents.h"
#include "FlashDump.h"
#include "JsonSchemaCheck.h"
#include "LocalUpdateServer.h"
#include "PrivateNetwork.h"
#include "ProcessRunner.h"
#include "TestPaths.h"
#include "VirtualModuleProcess.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

const std::string NO_SERVER = "http://127.0.0.1:1/cgi/u";
constexpr unsigned IMAGE_BUILD = 120;
// Large enough that a link dropped at its 60th packet drops in the middle of the firmware.
const std::string FIRMWARE_SIZE = "40000";
// Where bird_writer's images keep their build number; a module told so reports it once it runs them.
const std::vector<std::string> RUNS_WHAT_IT_IS_GIVEN = {"--build-in-flash", "0x204"};

// A module of the rack and the fault it has, if any.
struct RackModule {
    std::string serial;
    std::vector<std::string> fault;
    std::string result;       // what the run must make of it
    std::string failed_step;  // and where it fails
};

// Two sound modules, one that refuses its loader, one that drops its link mid-transfer, and one
// named that is not there.
const std::vector<RackModule> FAULTY_RACK = {
    {"1A2B3C01", {}, "updated", ""},
    {"1A2B3C02", {}, "updated", ""},
    {"1A2B3C03", {"--prepare-status", "3"}, "failed", "loader"},
    {"1A2B3C04", {"--drop-after", "60"}, "failed", "firmware"},
    {"1A2B3C05", {}, "failed", "connect"},
};
const std::string ABSENT = "1A2B3C05";

uint32_t serial_number(const std::string& serial) { return static_cast<uint32_t>(std::stoul(serial, nullptr, 16)); }

std::string serial_list(const std::vector<RackModule>& modules) {
    std::string list;
    for (const RackModule& module : modules) list += (list.empty() ? "" : ",") + module.serial;
    return list;
}

class Rack : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string problem = enter_private_network();
        if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out";
        add_veth_pair({"vm0", "10.77.0.1", "vm1", "10.77.0.2"});
        write_bird("generic", image(), {"--build", std::to_string(IMAGE_BUILD), "--model", "Ironwood",
                                        "--firmware-size", FIRMWARE_SIZE});
    }

    std::string image() const { return scratch.file("rack.bird"); }
    std::string dump(const std::string& serial) const { return scratch.file("flash-" + serial + ".txt"); }

    // A module on TCP/IP that answers discovery in the private network, with its fault.
    std::unique_ptr<VirtualModuleProcess> start_module(const std::string& serial, std::vector<std::string> extra) {
        std::vector<std::string> arguments = {"--tcp", "0.0.0.0:0", "--discovery", "vm0", "--serial", serial,
                                              "--dump-flash", dump(serial)};
        arguments.insert(arguments.end(), RUNS_WHAT_IT_IS_GIVEN.begin(), RUNS_WHAT_IT_IS_GIVEN.end());
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<VirtualModuleProcess>(arguments);
    }

    ProcessResult updater(std::vector<std::string> arguments, const std::vector<std::string>& launcher = {},
                          ProcessOptions options = {}) {
        arguments.insert(arguments.begin(), {built_program(SHORT_WAITS_UPDATER), "-i", storage.path(), "-u", NO_SERVER});
        arguments.insert(arguments.begin(), launcher.begin(), launcher.end());
        options.timeout = 90s;
        return run_process(arguments, options);
    }

    // What a module holds by its last dump; nothing before its first.
    MemoryRuns flash(const std::string& serial) const {
        if (!std::filesystem::exists(dump(serial))) return {};
        auto found = find_module(read_flash_dump(dump(serial)), serial_number(serial));
        return found ? found->flash : MemoryRuns{};
    }
    // The rack's image as it must land in this module: its serial number patched in.
    MemoryRuns expected_flash(const std::string& serial) {
        const std::string made_for_it = scratch.file("for-" + serial + ".bird");
        write_bird("for-serial", made_for_it, {"--serial", serial, "--build", std::to_string(IMAGE_BUILD), "--model",
                                               "Ironwood", "--firmware-size", FIRMWARE_SIZE});
        MemoryRuns memory;
        const BirdFile image(made_for_it);  // its blocks point into it
        for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
            memory[block.address] = Bytes(block.Payload(), block.Payload() + block.PayloadLength());
        }
        return memory;
    }

    // The JSON document and the summary both name each module's result, and each failure's step.
    void expect_outcomes(const ProcessResult& json_run, const ProcessResult& text_run,
                         const std::vector<RackModule>& modules) {
        EXPECT_EQ(json_run.exit_status, 1) << json_run.err;
        EXPECT_EQ(text_run.exit_status, 1) << text_run.err;
        const nlohmann::json document = checked_json_document(json_run.out);
        EXPECT_EQ(document.value("command", ""), "update");
        ASSERT_EQ(document["results"].size(), modules.size()) << json_run.out;
        for (size_t i = 0; i < modules.size(); ++i) {
            const RackModule& module = modules[i];
            SCOPED_TRACE(module.serial);
            const nlohmann::json& result = document["results"][i];
            EXPECT_EQ(result["serial"], module.serial);
            EXPECT_EQ(result["result"], module.result);
            if (module.result == "failed") {
                EXPECT_EQ(result["error"]["step"], module.failed_step);
                EXPECT_NE(result["error"]["message"], "");
            } else {
                EXPECT_EQ(result["to"]["build"], IMAGE_BUILD);
            }
            // The summary line: serial number first, the result, and a failure's step and cause.
            const std::string line_start = "    " + module.serial + "  ";
            const size_t line = text_run.out.find(line_start);
            ASSERT_NE(line, std::string::npos) << text_run.out;
            const std::string summary_line = text_run.out.substr(line, text_run.out.find('\n', line) - line);
            EXPECT_NE(summary_line.find(" " + module.result + " "), std::string::npos) << summary_line;
            if (module.result == "failed") {
                EXPECT_NE(summary_line.find("  " + module.failed_step + ": "), std::string::npos) << summary_line;
            }
        }
        EXPECT_EQ(text_run.out.find('\033'), std::string::npos) << "redirected output has no escape codes";
    }

    TemporaryDirectory storage;
    TemporaryDirectory scratch;
};

}  // namespace

TEST_F(Rack, FaultyModulesOverTcpFailAloneAndTheOthersGetTheirImagesWhole) {
    std::vector<std::unique_ptr<VirtualModuleProcess>> modules;
    for (const RackModule& module : FAULTY_RACK) {
        if (module.serial != ABSENT) modules.push_back(start_module(module.serial, module.fault));
    }
    const std::vector<std::string> arguments = {"-U", "-d", serial_list(FAULTY_RACK), "-f", image()};
    const ProcessResult text_run = updater(arguments);
    std::vector<std::string> json_arguments = arguments;
    json_arguments.push_back("--json");
    const ProcessResult json_run = updater(json_arguments);
    expect_outcomes(json_run, text_run, FAULTY_RACK);

    for (const RackModule& module : FAULTY_RACK) {
        SCOPED_TRACE(module.serial);
        if (module.result == "updated") {
            EXPECT_EQ(flash(module.serial), expected_flash(module.serial));
        }
    }
    EXPECT_TRUE(flash("1A2B3C03").empty()) << "a refused loader writes nothing";
}

TEST_F(Rack, FaultyModulesOnTheUsbBusFailAloneAndTheOthersGetTheirImagesWhole) {
    std::vector<std::string> launcher = {built_program("usb-testbed")};
    for (const RackModule& module : FAULTY_RACK) {
        if (module.serial == ABSENT) continue;
        launcher.insert(launcher.end(), {"--module", module.serial, "--dump-flash", dump(module.serial)});
        launcher.insert(launcher.end(), module.fault.begin(), module.fault.end());
    }
    launcher.push_back("--");
    const std::vector<std::string> arguments = {"-U", "-t", "USB", "-d", serial_list(FAULTY_RACK), "-f", image()};
    const ProcessResult text_run = updater(arguments, launcher);
    std::vector<std::string> json_arguments = arguments;
    json_arguments.push_back("--json");
    const ProcessResult json_run = updater(json_arguments, launcher);
    expect_outcomes(json_run, text_run, FAULTY_RACK);

    for (const RackModule& module : FAULTY_RACK) {
        SCOPED_TRACE(module.serial);
        if (module.result == "updated") {
            EXPECT_EQ(flash(module.serial), expected_flash(module.serial));
        }
    }
}

// USB modules that restart into their loaders together: each is found again while the others'
// links run, the USB library's view of the bus renewed by one module's search under the others'
// open links.
TEST_F(Rack, UsbModulesRestartingTogetherAreEachFoundAgainAndWritten) {
    const std::vector<std::string> serials = {"1A2B3C41", "1A2B3C42", "1A2B3C43", "1A2B3C44"};
    std::vector<std::string> launcher = {built_program("usb-testbed")};
    for (const std::string& serial : serials) {
        launcher.insert(launcher.end(), {"--module", serial, "--restart-on-load", "--restart-ms", "400",
                                         "--dump-flash", dump(serial)});
    }
    launcher.push_back("--");
    const ProcessResult result =
        updater({"-X", "0x10000", "-U", "-t", "USB", "-d", "1A2B3C41,1A2B3C42,1A2B3C43,1A2B3C44", "-f", image()},
                launcher);
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.err.find("refreshing libusb context"), std::string::npos) << result.err;
    for (const std::string& serial : serials) EXPECT_EQ(flash(serial), expected_flash(serial)) << serial;
}

// --all takes every module the search finds; --skip-current then finds each running the build it
// was given and writes nothing more: the modules neither restart nor take a byte.
TEST_F(Rack, SkipCurrentTwiceInARowWritesNothingTheSecondTime) {
    const std::vector<std::string> serials = {"1A2B3C11", "1A2B3C12", "1A2B3C13"};
    std::vector<std::unique_ptr<VirtualModuleProcess>> modules;
    for (const std::string& serial : serials) modules.push_back(start_module(serial, {}));

    const ProcessResult first =
        updater({"-U", "--all", "-t", "TCPIP", "-f", image(), "--skip-current", "--json", "--jobs", "2"});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    const nlohmann::json written = checked_json_document(first.out);
    ASSERT_EQ(written["results"].size(), serials.size()) << first.out;
    std::map<std::string, std::string> dumps;
    for (const nlohmann::json& result : written["results"]) {
        EXPECT_EQ(result["result"], "updated") << result;
        EXPECT_EQ(result["from"]["build"], 1);
        EXPECT_EQ(result["to"]["build"], IMAGE_BUILD);
    }
    for (const std::string& serial : serials) {
        EXPECT_EQ(flash(serial), expected_flash(serial)) << serial;
        dumps[serial] = read_file(dump(serial));
    }

    const ProcessResult second = updater({"-U", "-d", "1A2B3C11,1A2B3C12,1A2B3C13", "-f", image(), "--skip-current",
                                          "--json"});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    const nlohmann::json left_alone = checked_json_document(second.out);
    ASSERT_EQ(left_alone["results"].size(), serials.size()) << second.out;
    for (const nlohmann::json& result : left_alone["results"]) {
        EXPECT_EQ(result["result"], "current") << result;
        EXPECT_EQ(result["from"], result["to"]);
        EXPECT_EQ(result["to"]["build"], IMAGE_BUILD);
    }
    for (const std::string& serial : serials) EXPECT_EQ(read_file(dump(serial)), dumps[serial]) << serial;
    EXPECT_NE(second.err.find("Module [1A2B3C12] already runs build 120; nothing written"), std::string::npos)
        << second.err;
}

// -G -U for a rack: each module fetches its newest build from the update server (side by side)
// and is written with it.
TEST_F(Rack, EachModuleOfARackFetchesItsBuildAndIsWrittenWithIt) {
    const std::vector<std::string> serials = {"1A2B3C51", "1A2B3C52"};
    TemporaryDirectory catalogue;
    std::vector<std::unique_ptr<VirtualModuleProcess>> modules;
    for (const std::string& serial : serials) {
        std::filesystem::create_directories(catalogue.file(serial));
        write_bird("generic", catalogue.file(serial + "/" + std::to_string(IMAGE_BUILD) + ".bird"),
                   {"--build", std::to_string(IMAGE_BUILD), "--model", "Ironwood", "--firmware-size", FIRMWARE_SIZE});
        modules.push_back(start_module(serial, {}));
    }
    LocalUpdateServer server(catalogue.path());
    const ProcessResult result = updater({"-G", "-U", "-d", "1A2B3C51,1A2B3C52", "--json", "-u", server.url()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const nlohmann::json document = checked_json_document(result.out);
    ASSERT_EQ(document["results"].size(), serials.size()) << result.out;
    for (const nlohmann::json& outcome : document["results"]) {
        EXPECT_EQ(outcome["result"], "updated") << outcome;
        EXPECT_EQ(outcome["to"]["build"], IMAGE_BUILD);
    }
    for (const std::string& serial : serials) {
        EXPECT_EQ(flash(serial), expected_flash(serial)) << serial;
        EXPECT_TRUE(std::filesystem::exists(storage.file("updater/" + serial + "/120.bird"))) << serial;
    }
}

// Ctrl-C while the first of three modules is being written, one at a time: that module is still
// written whole, the other two are not begun, and the summary says so.
TEST_F(Rack, CtrlCBeginsNoFurtherModuleLetsTheOneUnderWayEndAndStillSumsUp) {
    const std::vector<std::string> serials = {"1A2B3C21", "1A2B3C22", "1A2B3C23"};
    std::vector<std::unique_ptr<VirtualModuleProcess>> modules;
    for (const std::string& serial : serials) modules.push_back(start_module(serial, {"--reply-delay-ms", "2"}));
    ProcessOptions options;
    options.signal = SIGINT;
    options.signal_marker = "[1A2B3C21] Transferring firmware block 1";
    const ProcessResult result =
        updater({"-U", "-d", "1A2B3C21,1A2B3C22,1A2B3C23", "-f", image(), "--jobs", "1"}, {}, options);
    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("Stopping: no further module is begun; 1 under way is left to end"), std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("Summary: 3 modules, 1 updated, 0 current, 2 failed"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("failed"), std::string::npos);
    EXPECT_NE(result.out.find("not started: Stopped before this module was begun"), std::string::npos) << result.out;
    EXPECT_EQ(flash("1A2B3C21"), expected_flash("1A2B3C21"));
    EXPECT_TRUE(flash("1A2B3C22").empty());
}

// On a terminal each module has a status line, redrawn in place; the summary comes below them.
TEST_F(Rack, OnATerminalEachModuleHasAStatusLine) {
    std::vector<std::unique_ptr<VirtualModuleProcess>> modules;
    for (const char* serial : {"1A2B3C31", "1A2B3C32"}) modules.push_back(start_module(serial, {}));
    ProcessOptions options;
    options.stdout_on_terminal = true;
    options.environment = {"TERM=xterm"};
    const ProcessResult result = updater({"-U", "-d", "1A2B3C31,1A2B3C32", "-f", image()}, {}, options);
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\033[2K  1A2B3C31  Ironwood      updated in "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\033[2K  1A2B3C32  Ironwood      "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Summary: 2 modules, 2 updated, 0 current, 0 failed"), std::string::npos);
    EXPECT_EQ(result.out.find("[1A2B3C31] Transferring"), std::string::npos) << "steps live in the status line";
}
