// Fingerprint and recovery of an LPC part: the unmodified updater against the simulated LPC boot
// loader on a pseudo-terminal and the local update server.
#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "ByteText.h"
#include "LocalUpdateServer.h"
#include "LpcIspSimulator.h"
#include "UpdateCatalogue.h"
#include "RecoveryFixture.h"

using namespace recovery_test;
using namespace test_support;

namespace {

const std::string DEVICE = "40F5849A";
// The chip's device serial number words, its fingerprint.
const std::vector<std::string> WORDS = {"1A2B3C4D", "5E6F7081", "92A3B4C5", "D6E7F809"};
const std::string SERIAL_NUMBER_OPTION = "0x1A2B3C4D,0x5E6F7081,0x92A3B4C5,0xD6E7F809";
const std::string FINGERPRINT_LINE = "[ 1A2B3C4D 5E6F7081 92A3B4C5 D6E7F809 ]";
constexpr unsigned RECOVERY_BUILD = 130;
constexpr uint8_t ERASED = 0xFF;

// Firmware blocks that span more than one staging chunk, one that ends in a short chunk, and the
// four-byte block that ends a recovery image.
const std::vector<std::string> RECOVERY_BLOCKS = {
    "--firmware-random", "0x0",     "9000", "11",                                 //
    "--firmware-random", "0x18000", "1028", "12",                                 //
    "--firmware",        "0x7FF00", "A5A5A5A5",                                   //
    "--info",            "130",     "3.1.0",    DEVICE, "Ironwood"};

class LpcRecovery : public RecoveryRun {
protected:
    // A recovery build for the chip, encoded with its fingerprint (or plain, for -f checks).
    std::string recovery_image(const std::string& path, bool encoded = true,
                               std::vector<std::string> blocks = RECOVERY_BLOCKS) {
        if (encoded) {
            blocks.push_back("--encode-for");
            blocks.insert(blocks.end(), WORDS.begin(), WORDS.end());
        }
        write_bird("custom", path, blocks);
        return path;
    }
    // The catalogue maps the fingerprint to the device and its recovery build.
    void offer_recovery(UpdateCatalogue& catalogue) {
        catalogue.set_recovery(WORDS[0] + " " + WORDS[1] + " " + WORDS[2] + " " + WORDS[3] + " " + DEVICE + " " +
                               std::to_string(RECOVERY_BUILD) + "\n");
        std::filesystem::create_directories(catalogue.path() + "/" + DEVICE);
        recovery_image(catalogue.path() + "/" + DEVICE + "/" + std::to_string(RECOVERY_BUILD) + ".bird");
    }
};

// What flash must hold after the image: the plain payload of every firmware block before the end
// marker at its address; everything else erased.
std::vector<uint8_t> expected_flash(const std::string& plain_image, size_t flash_size) {
    std::vector<uint8_t> flash(flash_size, ERASED);
    BirdFile image(plain_image);
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        if (block.PayloadLength() == 4) break;
        std::copy(block.Payload(), block.Payload() + block.PayloadLength(), flash.begin() + block.address);
    }
    return flash;
}

TEST_F(LpcRecovery, FingerprintIsTheDeviceSerialNumber) {
    LpcIspSimulator chip({"--serial-number", SERIAL_NUMBER_OPTION});
    const ProcessResult result = updater({"-N", "-s", chip.pty_path()});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_TRUE(has_line(result.out, FINGERPRINT_LINE)) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(attributes().empty());
}

// The fingerprint is read at 115200 baud whatever -o says; the server names the device and its
// build, which is fetched, decoded with the fingerprint and programmed at the -o rate, after the
// boot loader (which keeps the rate it synchronised at, as a real UART does with wire time on) was
// switched to it. Flash then holds the plain firmware byte for byte, and nothing past the end marker.
TEST_F(LpcRecovery, RecoveryProgramsTheDecodedFirmware) {
    UpdateCatalogue catalogue;
    offer_recovery(catalogue);
    LocalUpdateServer server(catalogue.path());
    LpcIspSimulator chip({"--serial-number", SERIAL_NUMBER_OPTION, "--flash-timing", "--wire-time"});

    const ProcessResult result =
        updater({"-X", "0x1000", "-U", "-t", "RECOVER", "-s", chip.pty_path(), "-o", "57600"}, server.url());
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    const size_t fingerprint_port = result.err.find("stream baud:6(115200)");
    const size_t programming_port = result.err.find("stream baud:5(57600)");
    EXPECT_NE(fingerprint_port, std::string::npos) << result.err;
    EXPECT_NE(programming_port, std::string::npos) << result.err;
    EXPECT_LT(fingerprint_port, programming_port);

    // Three firmware blocks, the last the end marker: the counts say two.
    for (const char* line : {"Recovering firmware with build: 130", "Transferring firmware block 1 of 2, 9000 bytes",
                             "Transferring firmware block 2 of 2, 1028 bytes", "Transferred 2 blocks, 10028 total bytes",
                             "Rebooting Device"}) {
        EXPECT_TRUE(has_line(result.out, line)) << line << "\n" << result.out;
    }
    EXPECT_EQ(result.out.find("block 3 of"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nUpdate time: "), std::string::npos) << result.out;

    ASSERT_TRUE(chip.stop());
    EXPECT_TRUE(chip.started());
    const std::string plain = recovery_image(scratch.file("plain.bird"), false);
    EXPECT_TRUE(chip.flash() == expected_flash(plain, chip.flash().size()));
    // The recovery records nothing about the device beyond the download of its build.
    EXPECT_EQ(attributes().at(DEVICE).find("TRANSFER"), std::string::npos);
}

// Each failure ends within its bound with its message and exit status 1, and nothing about the
// device is recorded.
TEST_F(LpcRecovery, FailuresEndWithTheirMessage) {
    UpdateCatalogue no_recovery;
    LocalUpdateServer server(no_recovery.path());
    const std::string encoded = recovery_image(scratch.file("encoded.bird"));
    write_bird("generic", scratch.file("generic.bird"), {"--model", "Ironwood"});
    const struct {
        std::string name;
        std::vector<std::string> chip;
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {"unknown fingerprint", {}, {}, "Failed to retrieve recovery information from Tolveric server\n"},
        {"generic image", {}, {"-f", scratch.file("generic.bird")}, "Updater does not support offline recovery\n"},
        // The programming steps report to the log only.
        {"silent after the first copy", {"--silent-at", "C"}, {"-f", encoded}, ""},
        {"copy refused", {"--fail", "C=9@2"}, {"-f", encoded}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> chip_arguments = {"--serial-number", SERIAL_NUMBER_OPTION};
        chip_arguments.insert(chip_arguments.end(), c.chip.begin(), c.chip.end());
        LpcIspSimulator chip(chip_arguments);
        std::vector<std::string> arguments = {"-U", "-t", "RECOVER", "-s", chip.pty_path()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());

        const auto started = std::chrono::steady_clock::now();
        const ProcessResult result = updater(arguments, server.url());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;
        EXPECT_EQ(result.exit_status, 1) << c.name << "\n" << result.out << result.err;
        EXPECT_EQ(result.err, c.error) << c.name;
        EXPECT_EQ(result.out.find("Rebooting Device"), std::string::npos) << c.name;
        EXPECT_TRUE(attributes().empty()) << c.name;
        chip.stop();
        EXPECT_FALSE(chip.started()) << c.name;
    }
}

}  // namespace
