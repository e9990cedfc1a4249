// Recovery and fingerprint where no boot loader answers: each ends within its bound with its
// message and exit status 1, and records nothing about the device.
#include <filesystem>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "ByteText.h"
#include "Fingerprint.h"
#include "LocalUpdateServer.h"
#include "RecoveryFixture.h"

using namespace recovery_test;
using namespace test_support;

namespace {

class Recovery : public RecoveryRun {};

// Neither boot loader answers on the port: the LPC dialogue finds no sync and the i.MX boot ROM
// no acknowledgement. The liveloader image is still fetched into the store the first time, with
// the download's messages kept off the console.
TEST_F(Recovery, NoChipAnsweringEndsWithItsMessage) {
    SilentTerminal port;
    TemporaryDirectory catalogue;
    LocalUpdateServer server(catalogue.path());
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"-N", "-s", port.path()}, "Got no response from chip\n"},
        {{"-U", "-t", "RECOVER", "-s", port.path()}, "Could not get Device Identifier\n"},
        {{"-U", "-t", "RECOVER", "-s", "USB"}, "Could not get Device Identifier\n"},
        {{"-U", "-t", "RECOVER", "-s", scratch.file("no-such-port")}, "Could not get Device Identifier\n"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const ProcessResult result = updater(c.arguments, server.url());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.arguments.back();
        EXPECT_EQ(result.exit_status, 1) << c.arguments.back();
        EXPECT_EQ(result.err, c.error) << c.arguments.back();
        EXPECT_EQ(result.out.find("Retrieving build"), std::string::npos) << result.out;
    }
    EXPECT_TRUE(std::filesystem::exists(store_file(LIVELOADER + "/1.bird")));
    const auto recorded = attributes();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(has_line(recorded.at(LIVELOADER), "LATEST_DOWNLOAD=1.bird")) << recorded.at(LIVELOADER);
    EXPECT_EQ(recorded.at(LIVELOADER).find("TRANSFER"), std::string::npos);
}

// A named image on the i.MX path needs the device it was made for: without -d it would be taken
// for the liveloader's own.
TEST_F(Recovery, NamedImageWithoutSerialNumberIsRefusedOnTheImxPath) {
    SilentTerminal port;
    write_bird("for-serial", scratch.file("device.bird"), {"--serial", "40F5849A"});
    const ProcessResult result = updater({"-U", "-t", "RECOVER", "-s", port.path(), "-f", scratch.file("device.bird")});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err,
              "Add serial number or remove the bird filename to use a default recovery image.\n"
              "Could not get Device Identifier\n");
    EXPECT_TRUE(attributes().empty());
}

// The server's recovery builds are encoded for one chip: decoding with that chip's fingerprint
// gives back the plain firmware, block by block (the key restarts with each), and leaves every
// other block alone; another chip's fingerprint does not.
TEST_F(Recovery, RecoveryBuildDecodesWithItsFingerprintOnly) {
    const std::vector<std::string> blocks = {"--loader",          "0x10000000", "0102030405060708",
                                             "--firmware-random", "0x0",        "5000", "7",
                                             "--firmware-random", "0x10000",    "300",  "8",
                                             "--firmware",        "0x7FFFC",    "A5A5A5A5"};
    const Fingerprint chip{{0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978}};
    std::vector<std::string> encoded = blocks;
    encoded.insert(encoded.end(), {"--encode-for", "12345678", "9ABCDEF0", "0F1E2D3C", "4B5A6978"});
    write_bird("custom", scratch.file("plain.bird"), blocks);
    write_bird("custom", scratch.file("encoded.bird"), encoded);

    BirdFile plain(scratch.file("plain.bird"));
    BirdFile for_chip(scratch.file("encoded.bird"));
    BirdFile for_other(scratch.file("encoded.bird"));
    for_chip.DecodeFirmwareBlocks(chip.words);
    const Fingerprint other{{0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6979}};
    for_other.DecodeFirmwareBlocks(other.words);

    const auto payloads = [](const BirdFile& image, BirdFile::BLOCK_TYPE type) {
        std::vector<Bytes> found;
        for (const BirdBlock& block : image.FindBlocks(type)) {
            found.emplace_back(block.data, block.data + block.length);
        }
        return found;
    };
    EXPECT_EQ(payloads(for_chip, BirdFile::BLOCK_FIRMWARE), payloads(plain, BirdFile::BLOCK_FIRMWARE));
    EXPECT_EQ(payloads(for_chip, BirdFile::BLOCK_LOADER), payloads(plain, BirdFile::BLOCK_LOADER));
    EXPECT_NE(payloads(for_other, BirdFile::BLOCK_FIRMWARE), payloads(plain, BirdFile::BLOCK_FIRMWARE));
}

}  // namespace
