// Fingerprint and recovery of an i.MX part: the unmodified updater on the emulated USB bus with the
// simulated boot ROM as its HID device; after the jump into the liveloader the ROM leaves the bus
// and the liveloader comes on as module EBEBEBFF.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "ConditionWait.h"
#include "FlashDump.h"
#include "LocalUpdateServer.h"
#include "ProcessRunner.h"
#include "RecoveryFixture.h"
#include "UpdateCatalogue.h"
#include "qByteOrder.h"

using namespace recovery_test;
using namespace test_support;

namespace {

const std::string DEVICE = "40F5849A";
constexpr uint32_t LIVELOADER_SERIAL_NUMBER = 0xEBEBEBFF;
// The chip's unique id as the liveloader gives it, in fingerprint order.
const std::string UNIQUE_ID_OPTION = "0xA1A2A3A4,0xB1B2B3B4,0xC1C2C3C4,0xD1D2D3D4";
const std::string RECOVERY_LINE = "A1A2A3A4 B1B2B3B4 C1C2C3C4 D1D2D3D4 40F5849A 130\n";
const std::string FINGERPRINT_LINE = "[ A1A2A3A4 B1B2B3B4 C1C2C3C4 D1D2D3D4 ]";
// Long enough that the liveloader is not back within the run.
const std::string NEVER = "600000";

// The boot ROM's UART side (build/imx-boot-rom) on a pseudo-terminal for the length of a test. Its
// lines go to a file, since it reports the jump on standard output after it got ready.
class RomOnTerminal {
public:
    RomOnTerminal(const std::string& output, const std::string& dump) {
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sh", "sh", "-c", "exec \"$0\" --pty --dump \"$1\" >\"$2\"",
                  built_program("imx-boot-rom").c_str(), dump.c_str(), output.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::optional<std::string> path = value_within(
            [&]() -> std::optional<std::string> {
                const std::string lines = std::filesystem::exists(output) ? read_file(output) : "";
                const size_t pty = lines.find("pty ");
                if (lines.find("\nready\n") == std::string::npos || pty == std::string::npos) return std::nullopt;
                return lines.substr(pty + 4, lines.find('\n', pty) - pty - 4);
            },
            5s, 10ms);
        if (!path) throw std::runtime_error("imx-boot-rom did not get ready");
        path_ = *path;
    }
    ~RomOnTerminal() { stop(); }
    RomOnTerminal(const RomOnTerminal&) = delete;
    RomOnTerminal& operator=(const RomOnTerminal&) = delete;

    const std::string& path() const { return path_; }
    // Ends it (SIGTERM) and waits; true when it exited on its own terms.
    bool stop() {
        if (pid_ <= 0) return false;
        const int status = stop_child(pid_, 3s);
        pid_ = -1;
        return status == 0;
    }

private:
    pid_t pid_ = -1;
    std::string path_;
};

class ImxRecovery : public RecoveryRun {
protected:
    void SetUp() override {
        RecoveryRun::SetUp();
    }

    // The updater on a bus holding the boot ROM; rom_options describe the ROM and its liveloader.
    ProcessResult on_bus(const std::vector<std::string>& arguments, const std::string& url,
                         std::vector<std::string> rom_options = {}) {
        std::vector<std::string> launcher = {built_program("usb-testbed"), "--imx-boot-rom", "--unique-id",
                                             UNIQUE_ID_OPTION, "--dump-flash", scratch.file("liveloader.txt"),
                                             "--rom-dump", scratch.file("rom.txt")};
        launcher.insert(launcher.end(), rom_options.begin(), rom_options.end());
        launcher.push_back("--");
        return updater(arguments, url, launcher);
    }
    // The server knows the chip and keeps its recovery build (firmware blocks only: the
    // liveloader is the loader).
    void offer_recovery(UpdateCatalogue& catalogue) {
        catalogue.set_recovery(RECOVERY_LINE);
        std::filesystem::create_directories(catalogue.path() + "/" + DEVICE);
        write_bird("custom", recovery_build(catalogue),
                   {"--firmware-random", "0x60000000", "6000", "31", "--firmware-random", "0x60010000", "1024", "32",
                    "--info", "130", "4.0.0", DEVICE, "Ironwood"});
    }
    static std::string recovery_build(const UpdateCatalogue& catalogue) {
        return catalogue.path() + "/" + DEVICE + "/130.bird";
    }
    ModuleMemoryDump liveloader_memory() {
        if (!std::filesystem::exists(scratch.file("liveloader.txt"))) return {};
        auto found = find_module(read_flash_dump(scratch.file("liveloader.txt")), LIVELOADER_SERIAL_NUMBER);
        return found ? *found : ModuleMemoryDump{};
    }
};

// The updater's own error output: the emulated bus's library reports on the shared standard error
// when the ROM's device leaves the bus (umockdev's uevent sender), which is not the program's.
std::string program_errors(const std::string& err) {
    static const std::string bus_noise = "ERROR: uevent_sender_send: ";
    std::string kept;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(start, bus_noise.size(), bus_noise) != 0) kept += err.substr(start, end - start);
        start = end;
    }
    return kept;
}

// What the boot ROM must have taken from a liveloader image: its loader blocks, runs of
// consecutive bytes joined, then the jump to its start address.
std::string rom_record_of(const std::string& path) {
    BirdFile image(path);
    MemoryRuns runs;
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_LOADER)) {
        Bytes payload(block.Payload(), block.Payload() + block.PayloadLength());
        auto before = runs.empty() ? runs.end() : std::prev(runs.end());
        if (before != runs.end() && before->first + before->second.size() == block.address) {
            before->second.insert(before->second.end(), payload.begin(), payload.end());
        } else {
            runs[block.address] = payload;
        }
    }
    std::string record;
    char line[64];
    for (const auto& [address, bytes] : runs) {
        std::snprintf(line, sizeof line, "write %08X %zu ", address, bytes.size());
        record += line;
        for (uint8_t byte : bytes) {
            std::snprintf(line, sizeof line, "%02X", byte);
            record += line;
        }
        record += "\n";
    }
    const std::vector<BirdBlock> start = image.FindBlocks(BirdFile::BLOCK_START_ADDRESS);
    uint32_t jump = 0x20000400u;
    if (!start.empty()) qByteOrder_GetBig32(start.front().data, start.front().length, 0, &jump);
    std::snprintf(line, sizeof line, "jump %08X\n", jump);
    return record + line;
}

MemoryRuns firmware_of(const std::string& path) {
    MemoryRuns runs;
    BirdFile image(path);
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        runs[block.address] = Bytes(block.Payload(), block.Payload() + block.PayloadLength());
    }
    return runs;
}

// The liveloader image is fetched into the store the first time, written through the ROM's HID
// device and started; its fingerprint names the device and the recovery build, whose firmware
// goes through the liveloader into flash.
TEST_F(ImxRecovery, RecoveryOverHidWritesTheFirmwareThroughTheLiveloader) {
    // The liveloader is looked for with the real pauses, after the jump and after its reset.
    tool = SHIPPED_UPDATER;
    UpdateCatalogue catalogue;
    offer_recovery(catalogue);
    LocalUpdateServer server(catalogue.path());

    const ProcessResult result = on_bus({"-U", "-t", "RECOVER", "-s", "USB"}, server.url());
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(program_errors(result.err), "");
    EXPECT_TRUE(has_line(result.out, "Recovering firmware with build: 130")) << result.out;
    EXPECT_TRUE(has_line(result.out, "Transferred 2 blocks, 7032 total bytes")) << result.out;
    EXPECT_NE(result.out.find("\nUpdate time: "), std::string::npos) << result.out;

    EXPECT_TRUE(std::filesystem::exists(store_file(LIVELOADER + "/1.bird")));
    EXPECT_EQ(liveloader_memory().flash, firmware_of(recovery_build(catalogue)));
    // What the ROM took is the stored liveloader's loader, and it jumped into it.
    EXPECT_EQ(read_file(scratch.file("rom.txt")), rom_record_of(store_file(LIVELOADER + "/1.bird")));
    EXPECT_EQ(attributes().count(DEVICE) ? attributes().at(DEVICE).find("TRANSFER") : std::string::npos,
              std::string::npos);
}

// -N reads the fingerprint from the liveloader and resets it: a liveloader that stays away after a
// restart is gone from the bus when the fingerprint has been printed.
TEST_F(ImxRecovery, FingerprintOverHidLeavesTheLiveloaderReset) {
    TemporaryDirectory catalogue;
    LocalUpdateServer server(catalogue.path());
    const std::string updater_in_store = built_program(tool) + " -i " + storage.path();
    ProcessOptions options;
    options.timeout = 60s;
    const ProcessResult result = run_process(
        {built_program("usb-testbed"), "--imx-boot-rom", "--unique-id", UNIQUE_ID_OPTION, "--restart-ms", NEVER, "--",
         "/bin/sh", "-c", updater_in_store + " -u " + server.url() + " -N -s USB && " + updater_in_store + " -D -t USB"},
        options);
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_TRUE(has_line(result.out, FINGERPRINT_LINE)) << result.out;
    EXPECT_TRUE(has_line(result.out, "Searching for Lumenvane devices")) << result.out;
    EXPECT_EQ(result.out.find("EBEBEBFF"), std::string::npos) << result.out;
}

// Over the ROM's UART: the recovery first looks for an LPC boot loader on the port, then writes the
// liveloader through the ROM's serial download protocol and starts it. The ROM's UART side is its
// own program, so the liveloader here is a module on the bus from the start.
// The LPC probe's "?" reaches the ROM first; the ROM drops that partial command after a pause, so
// the 16-byte commands that follow stay in step.
TEST_F(ImxRecovery, RecoveryOverSerialPortWritesTheLiveloaderThroughTheUart) {
    UpdateCatalogue catalogue;
    offer_recovery(catalogue);
    LocalUpdateServer server(catalogue.path());
    RomOnTerminal rom(scratch.file("rom-output.txt"), scratch.file("rom.txt"));

    const ProcessResult result =
        updater({"-U", "-t", "RECOVER", "-s", rom.path()}, server.url(),
                {built_program("usb-testbed"), "--module", LIVELOADER, "--unique-id", UNIQUE_ID_OPTION,
                 "--dump-flash", scratch.file("liveloader.txt"), "--"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(program_errors(result.err), "");
    EXPECT_TRUE(rom.stop());
    EXPECT_EQ(read_file(scratch.file("rom.txt")), rom_record_of(store_file(LIVELOADER + "/1.bird")));
    EXPECT_EQ(liveloader_memory().flash, firmware_of(recovery_build(catalogue)));
}

// Each failure ends within its bound with its message and exit status 1; nothing about the device
// is recorded.
TEST_F(ImxRecovery, FailuresEndWithTheirMessage) {
    UpdateCatalogue knows_the_chip;
    offer_recovery(knows_the_chip);
    LocalUpdateServer server(knows_the_chip.path());
    TemporaryDirectory knows_nothing;
    LocalUpdateServer unaware(knows_nothing.path());
    const struct {
        std::string name;
        std::vector<std::string> rom;
        std::string url;
        std::string error;
        std::chrono::seconds bound;
    } cases[] = {
        {"ROM refuses the loader", {"--final-status", "0xF0F0F0F0"}, server.url(), "Could not get Device Identifier\n", 10s},
        {"fingerprint unknown", {}, unaware.url(), "Failed to retrieve recovery information from Tolveric server\n", 15s},
        // 15 attempts a second apart.
        {"liveloader never enumerates", {"--liveloader-delay-ms", NEVER}, server.url(), "Could not get Device Identifier\n", 40s},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const ProcessResult result = on_bus({"-U", "-t", "RECOVER", "-s", "USB"}, c.url, c.rom);
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.bound) << c.name;
        EXPECT_EQ(result.exit_status, 1) << c.name << "\n" << result.out << result.err;
        EXPECT_EQ(program_errors(result.err), c.error) << c.name;
        EXPECT_EQ(attributes().count(DEVICE), 0u) << c.name;
    }
}

}  // namespace
