// The update (-U, -G -U) as an operator runs it: the real program against virtual modules over
// TCP/IP and over the emulated USB bus, and the local update server. The update looks for the
// module by Ethernet discovery, so every test runs in a network of its own (a veth pair and the
// loopback) and nothing leaves the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "FileContents.h"
#include "FlashDump.h"
#include "LocalUpdateServer.h"
#include "PrivateNetwork.h"
#include "ProcessRunner.h"
#include "TestPaths.h"
#include "VirtualModuleProcess.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

const std::string DEVICE = "40F5849A";
constexpr uint32_t SERIAL = 0x40F5849A;
const std::string ROUTER = "4E560001";
const std::string MODEL_NAME = "Ironwood";  // the virtual module's default model, 19
// Where no server answers: a request to it fails at once.
const std::string NO_SERVER = "http://127.0.0.1:1/cgi/u";

// What the module must hold after an image went in: its loader blocks as the loader it started,
// its firmware blocks in flash.
struct ExpectedMemory {
    MemoryRuns loader;
    MemoryRuns flash;
};

ExpectedMemory memory_of(const std::string& image_path) {
    BirdFile image(image_path);
    ExpectedMemory memory;
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_LOADER)) {
        memory.loader[block.address] = Bytes(block.Payload(), block.Payload() + block.PayloadLength());
    }
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        memory.flash[block.address] = Bytes(block.Payload(), block.Payload() + block.PayloadLength());
    }
    return memory;
}

class FirmwareUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string problem = enter_private_network();
        if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out";
        add_veth_pair({"vm0", "10.77.0.1", "vm1", "10.77.0.2"});
    }

    // A module on TCP/IP that answers discovery in the private network.
    std::vector<std::string> module(std::vector<std::string> extra, const std::string& serial = DEVICE) {
        std::vector<std::string> arguments = {"--tcp", "0.0.0.0:0", "--discovery", "vm0", "--serial", serial,
                                              "--dump-flash", dump()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
    ProcessResult updater(std::vector<std::string> arguments, const std::string& url = NO_SERVER,
                          const std::vector<std::string>& launcher = {}) {
        arguments.insert(arguments.begin(), {built_program(tool), "-i", storage.path(), "-u", url});
        arguments.insert(arguments.begin(), launcher.begin(), launcher.end());
        ProcessOptions options;
        options.timeout = 90s;
        options.working_directory = scratch.path();
        return run_process(arguments, options);
    }
    // An image written with the test's own writer: "generic" or "for-serial" (this module's serial
    // number unless the arguments name another).
    std::string image(const std::string& name, const std::string& kind, std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), {"--build", "120", "--model", MODEL_NAME});
        if (kind == "for-serial" && std::find(arguments.begin(), arguments.end(), "--serial") == arguments.end()) {
            arguments.insert(arguments.end(), {"--serial", DEVICE});
        }
        write_bird(kind, scratch.file(name), arguments);
        return scratch.file(name);
    }
    // What the module holds by its last dump; nothing before its first.
    ModuleMemoryDump written(uint32_t serial = SERIAL) {
        if (!std::filesystem::exists(dump())) return {};
        auto found = find_module(read_flash_dump(dump()), serial);
        return found ? *found : ModuleMemoryDump{};
    }
    std::string dump() const { return scratch.file("flash.txt"); }
    std::string settings() const { return read_file(storage.file("updater/" + DEVICE + "/.settings")); }
    void keep_settings(const std::string& content) {
        std::filesystem::create_directories(storage.file("updater/" + DEVICE));
        write_file(storage.file("updater/" + DEVICE + "/.settings"), content);
    }

    // The program updater() runs: the tests of the restart waits themselves set the shipped one.
    std::string tool = SHORT_WAITS_UPDATER;
    TemporaryDirectory storage;
    TemporaryDirectory scratch;
};

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

// -G -U fetches the newest build and writes it: a generic image gets the module's serial number,
// so the module ends up with exactly what an image made for it holds. Without the server, the
// newest download is written again.
TEST_F(FirmwareUpdate, DownloadThenUpdateWritesTheImageAndRecordsTheTransfer) {
    TemporaryDirectory catalogue;
    std::filesystem::create_directories(catalogue.file(DEVICE));
    write_bird("generic", catalogue.file(DEVICE + "/120.bird"), {"--build", "120", "--model", MODEL_NAME});
    const ExpectedMemory expected = memory_of(image("made-for-it.bird", "for-serial"));
    VirtualModuleProcess target(module({}));
    {
        LocalUpdateServer server(catalogue.path());
        const ProcessResult result = updater({"-G", "-U", "-d", DEVICE}, server.url());
        ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_TRUE(has_line(result.out, "Updating firmware with build: 120")) << result.out;
        EXPECT_NE(result.out.find("\nUpdate time: "), std::string::npos) << result.out;
        const ModuleMemoryDump memory = written();
        EXPECT_EQ(memory.flash, expected.flash);
        EXPECT_EQ(memory.loader, expected.loader);
        EXPECT_TRUE(has_line(settings(), "LATEST_TRANSFER=120.bird")) << settings();
        EXPECT_NE(settings().find("\nLAST_TRANSFER_DATE="), std::string::npos) << settings();
    }

    const ProcessResult again = updater({"-U", "-d", DEVICE});  // the server is gone
    EXPECT_EQ(again.exit_status, 0) << again.out << again.err;
    EXPECT_TRUE(has_line(again.out, "Updating with the Latest Download")) << again.out;
}

// A named file is written without asking the server, and recorded as it was given; a build that
// is not stored is not fetched.
TEST_F(FirmwareUpdate, NamedFileNeedsNoServerAndABuildNotStoredIsNotLoaded) {
    image("named.bird", "for-serial");
    VirtualModuleProcess target(module({}));
    TemporaryDirectory catalogue;
    const std::string requests = scratch.file("requests.log");
    LocalUpdateServer server(catalogue.path(), {"--request-log", requests});

    const ProcessResult named = updater({"-U", "-d", DEVICE, "-f", "named.bird"}, server.url());
    EXPECT_EQ(named.exit_status, 0) << named.out << named.err;
    EXPECT_TRUE(has_line(settings(), "LATEST_TRANSFER=named.bird")) << settings();
    EXPECT_EQ(written().flash, memory_of(scratch.file("named.bird")).flash);

    const std::string before = settings();
    const ProcessResult missing = updater({"-U", "-d", DEVICE, "-b", "77"}, server.url());
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_TRUE(has_line(missing.err, "Failed to load bird file")) << missing.err;
    EXPECT_EQ(settings(), before);
    EXPECT_EQ(read_file(requests), "");
}

TEST_F(FirmwareUpdate, ImageForAnotherModuleIsRefusedUnlessOverridden) {
    VirtualModuleProcess target(module({}));
    keep_settings("LATEST_TRANSFER=100.bird\n");
    const struct {
        std::string image;
        std::vector<std::string> errors;
    } cases[] = {
        {image("other-serial.bird", "for-serial", {"--serial", "12345678"}), {"Birdfile failed validation"}},
        {image("other-model.bird", "for-serial", {"--model", "Cedar"}),
         {"Connected device model and Bird file model do not match [Ironwood] (0)", "Birdfile failed validation"}},
    };
    for (const auto& c : cases) {
        const ProcessResult refused = updater({"-U", "-d", DEVICE, "-f", c.image});
        EXPECT_EQ(refused.exit_status, 1) << c.image;
        std::string expected_errors;
        for (const std::string& line : c.errors) expected_errors += line + "\n";
        EXPECT_EQ(refused.err, expected_errors) << c.image;
        EXPECT_EQ(settings(), "LATEST_TRANSFER=100.bird\n");
    }
    EXPECT_TRUE(written().flash.empty());

    const ProcessResult overridden = updater({"-U", "-d", DEVICE, "-f", cases[1].image, "-OVERRIDE"});
    EXPECT_EQ(overridden.exit_status, 0) << overridden.out << overridden.err;
    EXPECT_EQ(written().flash, memory_of(cases[1].image).flash);
}

// A store kept under a folder named after the module (-i .../40F5849A) works like any other: the
// module's folder is the one named by its serial number under the store's root, so a second
// update finds the attributes the first one recorded.
TEST_F(FirmwareUpdate, StoreUnderAFolderNamedAfterTheModuleIsUpdatedTwiceInARow) {
    const std::string file = image("named-store.bird", "for-serial");
    VirtualModuleProcess target(module({}));
    const std::string named_store = storage.file(DEVICE);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ProcessOptions options;
        options.timeout = 90s;
        options.working_directory = scratch.path();
        const ProcessResult result = run_process(
            {built_program(tool), "-i", named_store, "-u", NO_SERVER, "-U", "-d", DEVICE, "-f", file}, options);
        ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
        const std::string recorded = read_file(named_store + "/updater/" + DEVICE + "/.settings");
        EXPECT_TRUE(has_line(recorded, "LATEST_TRANSFER=" + file)) << recorded;
    }
    EXPECT_FALSE(std::filesystem::exists(named_store + "/updater/.settings"));
    EXPECT_EQ(written().flash, memory_of(file).flash);
}

// A TCP module that restarts into its new loader on LOAD and into its firmware on REBOOT, ending
// its connection cleanly or with a reset each time, with block size 32768: the update sees the
// module leave at once, finds it again, writes every block whole and does not sit out the reboot.
TEST_F(FirmwareUpdate, TcpModuleThatRestartsOnLoadAndRebootIsUpdatedWithLargeBlocks) {
    const std::string file = image("restarting.bird", "for-serial", {"--firmware-size", "40000"});
    // The last case's loader answers discovery under another serial number: it is found again
    // where it was.
    const std::vector<std::vector<std::string>> cases = {{"--close-on-restart", "clean"},
                                                         {"--close-on-restart", "reset"},
                                                         {"--loader-serial", "EBEBEBFF"}};
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra[1]);
        std::vector<std::string> arguments = {"--restart-on-load", "--block-size", "32768"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        VirtualModuleProcess target(module(arguments));
        const ProcessResult result = updater({"-U", "-d", DEVICE, "-f", file});
        ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_EQ(result.err.find("Link still up"), std::string::npos) << result.err;
        EXPECT_EQ(target.stop(), 0);
        EXPECT_EQ(written().flash, memory_of(file).flash);
        EXPECT_EQ(written().loader, memory_of(file).loader);
    }
}

// The module behind a router is found with the router's bus scan and written over its link.
TEST_F(FirmwareUpdate, RoutedUpdateWritesTheModuleBehindTheRouter) {
    const std::string file = image("routed.bird", "for-serial");
    VirtualModuleProcess router(module({"--address", "6", "--routed", "address=0x10,serial=" + DEVICE + ",model=19"}, ROUTER));
    const ProcessResult result = updater({"-U", "-d", DEVICE, "-r", ROUTER, "-f", file});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(router.stop(), 0);
    EXPECT_EQ(written(SERIAL).flash, memory_of(file).flash);
    EXPECT_TRUE(written(0x4E560001).flash.empty());
    EXPECT_TRUE(has_line(settings(), "LATEST_TRANSFER=" + file)) << settings();
}

// A loader or a link that misbehaves ends the update with a failure and a message within a bounded
// time, and nothing is recorded.
TEST_F(FirmwareUpdate, FaultsEndTheUpdateWithoutRecordingIt) {
    const std::string file = image("faults.bird", "for-serial");
    const struct {
        std::vector<std::string> fault;
        std::string error;
    } cases[] = {
        {{"--wrong-sum", "always"}, "Firmware update of [40F5849A] failed [29, "},
        {{"--prepare-status", "3"}, "Firmware update of [40F5849A] failed [29, "},
        {{"--block-size", "0"}, "Firmware update of [40F5849A] failed [29, "},
        {{"--drop-after", "40"}, "Firmware update of [40F5849A] failed ["},
    };
    for (const auto& c : cases) {
        keep_settings("LATEST_TRANSFER=100.bird\n");
        VirtualModuleProcess target(module(c.fault));
        const auto started = std::chrono::steady_clock::now();
        const ProcessResult result = updater({"-U", "-d", DEVICE, "-f", file});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << c.fault[0];
        EXPECT_EQ(result.exit_status, 1) << c.fault[0] << "\n" << result.out << result.err;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << c.fault[0] << "\n" << result.err;
        EXPECT_EQ(settings(), "LATEST_TRANSFER=100.bird\n") << c.fault[0];
    }
}

// A firmware block is tried five times from its prepare step: a sum that is wrong once costs one
// retry, one that is always wrong ends the update after the fifth try. (The image has no loader
// blocks, so the first sum the module checks is a firmware block's.)
TEST_F(FirmwareUpdate, FirmwareBlockIsTriedFiveTimes) {
    write_bird("custom", scratch.file("no-loader.bird"),
               {"--firmware-random", "0x0", "600", "5", "--firmware-random", "0x10000", "300", "6", "--info", "120",
                "1.0.0", DEVICE, MODEL_NAME});
    const std::string file = scratch.file("no-loader.bird");
    const struct {
        std::string wrong_sum;
        int exit_status;
        std::string last_retry;
    } cases[] = {
        {"once", 0, "  Retry 1"},
        {"always", 1, "  Retry 4"},
    };
    for (const auto& c : cases) {
        VirtualModuleProcess target(module({"--wrong-sum", c.wrong_sum}));
        const ProcessResult result = updater({"-U", "-d", DEVICE, "-f", file});
        EXPECT_EQ(result.exit_status, c.exit_status) << c.wrong_sum << "\n" << result.out << result.err;
        EXPECT_TRUE(has_line(result.out, c.last_retry)) << result.out;
        const std::string next_retry = c.last_retry.substr(0, 8) + char(c.last_retry.back() + 1);
        EXPECT_FALSE(has_line(result.out, next_retry)) << result.out;
        if (c.exit_status == 0) {
            EXPECT_EQ(written().flash, memory_of(file).flash);
        }
    }
}

// A loader block the module did not take in full means the loader is incomplete: it is never
// started. The loader phase goes again from INIT when a sum was wrong, so one wrong sum costs a
// retry and the loader started is whole; a sum that is always wrong ends the update.
TEST_F(FirmwareUpdate, LoaderMissingABlockIsNeverStarted) {
    write_bird("custom", scratch.file("two-loader-blocks.bird"),
               {"--loader", "0x10000000", "0102030405060708", "--loader", "0x10000008", "1112131415161718",
                "--firmware-random", "0x0", "300", "5", "--info", "120", "1.0.0", DEVICE, MODEL_NAME});
    const std::string file = scratch.file("two-loader-blocks.bird");
    for (const char* wrong_sum : {"once", "always"}) {
        SCOPED_TRACE(wrong_sum);
        VirtualModuleProcess target(module({"--wrong-sum", wrong_sum}));
        const ProcessResult result = updater({"-U", "-d", DEVICE, "-f", file});
        EXPECT_EQ(target.stop(), 0);
        if (std::string(wrong_sum) == "once") {
            EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
            EXPECT_TRUE(has_line(result.out, "  Retry 1")) << result.out;
            EXPECT_EQ(written().loader, (MemoryRuns{{0x10000000, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14,
                                                                       0x15, 0x16, 0x17, 0x18}}}));
        } else {
            EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
            EXPECT_EQ(result.out.find("Starting Load on Device"), std::string::npos) << result.out;
            EXPECT_TRUE(written().loader.empty());
            EXPECT_TRUE(written().flash.empty());
        }
    }
}

// A loader start that the module never took is never taken as done: the module that drops its
// link as LOAD arrives (an orderly close or a reset) and answers as before once reached again gets
// no firmware, the update fails naming the step, and nothing is recorded. The fault comes once, so
// the next update of the same module goes through.
TEST_F(FirmwareUpdate, LoadThatTheModuleDidNotTakeFailsTheUpdate) {
    const std::string file = image("load.bird", "for-serial");
    for (const char* close : {"clean", "reset"}) {
        SCOPED_TRACE(close);
        keep_settings("LATEST_TRANSFER=100.bird\n");
        std::filesystem::remove(dump());
        VirtualModuleProcess target(module({"--restart-on-load", "--drop-at-load", "--close-on-drop", close}));
        const ProcessResult refused = updater({"-U", "-d", DEVICE, "-f", file});
        EXPECT_EQ(refused.exit_status, 1) << refused.out << refused.err;
        EXPECT_TRUE(has_line(refused.err, "The module did not confirm the start of its new loader (LOAD); no firmware "
                                          "was sent [18, qErrTimeout]"))
            << refused.err;
        EXPECT_TRUE(has_line(refused.err, "Firmware update of [40F5849A] failed [18, qErrTimeout]")) << refused.err;
        EXPECT_EQ(refused.out.find("Update time"), std::string::npos) << refused.out;
        EXPECT_EQ(settings(), "LATEST_TRANSFER=100.bird\n");
        EXPECT_TRUE(written().loader.empty());
        EXPECT_TRUE(written().flash.empty());

        const ProcessResult again = updater({"-U", "-d", DEVICE, "-f", file});
        EXPECT_EQ(again.exit_status, 0) << again.out << again.err;
        EXPECT_EQ(target.stop(), 0);
        EXPECT_EQ(written().flash, memory_of(file).flash);
        EXPECT_EQ(written().loader, memory_of(file).loader);
    }
}

// What a module does wrong in the middle of the firmware costs a retry, not the update: a module
// that freezes for 2 s and then answers everything late (its late answers never pass for answers
// to later requests), and one that drops its link and listens again half a second later (the link
// is taken up again and the block sent from its start).
TEST_F(FirmwareUpdate, FreezeOrDroppedLinkMidFirmwareCostsARetry) {
    const std::string file = image("mid-firmware.bird", "for-serial");
    const std::vector<std::vector<std::string>> cases = {
        // Pieces under 1000 bytes, whose answers are awaited 1 s (a longer byte array waits 4 s).
        {"--freeze-at-data-packet", "40", "--freeze-ms", "2000", "--block-size", "512"},
        {"--drop-at-data-packet", "40", "--away-after-drop-ms", "500"},
        {"--drop-at-data-packet", "40", "--away-after-drop-ms", "500", "--close-on-drop", "reset"},
    };
    for (const auto& fault : cases) {
        SCOPED_TRACE(fault[0] + " " + fault.back());
        keep_settings("LATEST_TRANSFER=100.bird\n");
        std::filesystem::remove(dump());
        VirtualModuleProcess target(module(fault));
        const ProcessResult result = updater({"-U", "-d", DEVICE, "-f", file});
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_TRUE(has_line(result.out, "  Retry 1")) << result.out;
        EXPECT_TRUE(has_line(settings(), "LATEST_TRANSFER=" + file)) << settings();
        EXPECT_EQ(target.stop(), 0);
        EXPECT_EQ(written().flash, memory_of(file).flash);
        EXPECT_EQ(written().loader, memory_of(file).loader);
    }
}

// A module that never confirms its restart into the new firmware (its link stays up): the
// firmware was written and checked, so the update succeeds, but standard error says the restart
// was not confirmed and what to do.
TEST_F(FirmwareUpdate, RebootThatIsNotConfirmedIsToldButTheCheckedFirmwareCounts) {
    const std::string file = image("reboot.bird", "for-serial");
    VirtualModuleProcess target(module({"--ignore-reboot"}));
    const ProcessResult result = updater({"-U", "-d", DEVICE, "-f", file});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_TRUE(has_line(result.err, "The module did not confirm its restart into the new firmware; the firmware was "
                                     "written and checked. Restart the module (switch it off and on) to run it, then "
                                     "check its version with -D"))
        << result.err;
    EXPECT_TRUE(has_line(settings(), "LATEST_TRANSFER=" + file)) << settings();
    EXPECT_EQ(target.stop(), 0);
    EXPECT_EQ(written().flash, memory_of(file).flash);
}

// Over USB the module restarts into its new loader after LOAD and comes back at another bus
// address, which the update finds as it appears on a fresh view of the bus; it then takes the
// firmware and restarts once more into it. A module that drops its link mid-firmware (it leaves
// the bus and comes back 300 ms later) is found again the same way and the block sent again.
TEST_F(FirmwareUpdate, UsbModuleIsFoundAgainAfterRestartingIntoItsLoaderOrDroppingItsLink) {
    tool = SHIPPED_UPDATER;
    const std::string file = image("usb.bird", "for-serial");
    const std::vector<std::vector<std::string>> cases = {
        {"--restart-ms", "2200"},
        {"--restart-ms", "300", "--drop-at-data-packet", "40", "--away-after-drop-ms", "300"},
    };
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra.size());
        std::vector<std::string> launcher = {built_program("usb-testbed"), "--module", DEVICE, "--restart-on-load",
                                             "--dump-flash", dump()};
        launcher.insert(launcher.end(), extra.begin(), extra.end());
        launcher.push_back("--");
        const ProcessResult result = updater({"-U", "-d", DEVICE, "-f", file}, NO_SERVER, launcher);
        ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
        const ExpectedMemory expected = memory_of(file);
        EXPECT_EQ(written().flash, expected.flash);
        EXPECT_EQ(written().loader, expected.loader);
        EXPECT_TRUE(has_line(settings(), "LATEST_TRANSFER=" + file)) << settings();
    }
}

TEST_F(FirmwareUpdate, UsbModuleThatNeverComesBackFailsInBoundedTime) {
    const std::string file = image("usb.bird", "for-serial");
    keep_settings("LATEST_TRANSFER=100.bird\n");
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult result =
        updater({"-U", "-d", DEVICE, "-f", file}, NO_SERVER,
                {built_program("usb-testbed"), "--module", DEVICE, "--restart-on-load", "--never-back-after", "load",
                 "--"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    EXPECT_TRUE(has_line(result.err, "Module [40F5849A] did not come back after its loader started")) << result.err;
    EXPECT_EQ(settings(), "LATEST_TRANSFER=100.bird\n");
}
