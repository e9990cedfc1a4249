// The boot-ROM loader over a UART: the simulated ROM (build/imx-boot-rom) on a pseudo-terminal,
// its memory compared with what was loaded, the faults, and the waits that protect a recovery
// from a port that stops taking data or still holds bytes on their way to the ROM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "BytePattern.h"
#include "FileContents.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "TestPaths.h"
#include "VirtualModuleProcess.h"

using namespace std::chrono_literals;
using test_support::byte_pattern;
using test_support::read_file;
using test_support::TemporaryDirectory;
using test_support::VirtualModuleProcess;

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// The ROM on its pseudo-terminal and a loader with the serial transport opened on it.
struct RomOnUart {
    explicit RomOnUart(std::vector<std::string> arguments) : rom("imx-boot-rom", with_pty(std::move(arguments))) {
        EXPECT_TRUE(loader.setLoader(new Serial_SDPLoader(rom.pty_path())));
        EXPECT_EQ(loader.init(), SDPLoader::SUCCESS);
    }
    static std::vector<std::string> with_pty(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--pty");
        return arguments;
    }

    VirtualModuleProcess rom;
    SDPLoader loader;
};

using Clock = std::chrono::steady_clock;

}  // namespace

TEST(SerialSdpLoader, LoaderLandsByteExactAndTheFuseWordsAndTheJumpGoThrough) {
    TemporaryDirectory scratch;
    const std::string dump = scratch.file("rom.txt");
    RomOnUart uart({"--cfg0", "0x0BADF00D", "--cfg1", "0xC0FFEE42", "--hab-closed", "--dump", dump});
    const std::vector<uint8_t> image = byte_pattern(5000);
    ASSERT_EQ(uart.loader.writeLoader(image, 0x20001000), SDPLoader::SUCCESS);
    uint64_t fingerprint = 0;
    ASSERT_EQ(uart.loader.getFingerprint(fingerprint), SDPLoader::SUCCESS);
    EXPECT_EQ(fingerprint, 0xC0FFEE420BADF00Dull);
    uart.loader.startLoader(0x20001000);
    EXPECT_EQ(uart.rom.stop(), 0);
    EXPECT_EQ(read_file(dump), "write 20001000 5000 " + hex(image) + "\njump 20001000\n");
}

struct UartFault {
    const char* name;
    std::vector<std::string> arguments;
    int code;
    size_t image_bytes = 3000;
};

class SerialSdpLoaderFault : public ::testing::TestWithParam<UartFault> {};

TEST_P(SerialSdpLoaderFault, EndsTheWriteWithItsCodeWithinTheStatedWaits) {
    RomOnUart uart(GetParam().arguments);
    const auto started = Clock::now();
    EXPECT_EQ(uart.loader.writeLoader(byte_pattern(GetParam().image_bytes), 0x20000000), GetParam().code);
    // Five status attempts of 100 ms, or the final wait of 100 ms plus what the wire still held.
    EXPECT_LT(Clock::now() - started, 1500ms);
}

// The host hears the ROM between two reports only while the line still holds data: 40 KB at
// 115200 baud outlast the terminal's buffer by far.
INSTANTIATE_TEST_SUITE_P(
    Faults, SerialSdpLoaderFault,
    ::testing::Values(UartFault{"Silent", {"--silent"}, SDPLoader::NO_ANSWER},
                      UartFault{"FinalStatusNotComplete", {"--final-status", "0xF0F0F0F0"}, SDPLoader::TRANSFER_INCOMPLETE},
                      UartFault{"TalksDuringDataPhase", {"--wire-time", "--talk-after-data", "0"},
                                SDPLoader::DEVICE_TALKED_DURING_DATA, 40 * 1024}),
    [](const ::testing::TestParamInfo<UartFault>& info) { return std::string(info.param.name); });

// The writes return once the bytes are in the terminal's buffer; at 115200 baud the ROM has the
// last of 16 KB about 1.4 s after the first, well after a fixed 100 ms wait would have ended.
TEST(SerialSdpLoader, TheFinalStatusWaitCoversTheBytesStillOnTheWire) {
    RomOnUart uart({"--wire-time"});
    const auto started = Clock::now();
    EXPECT_EQ(uart.loader.writeLoader(byte_pattern(16 * 1024), 0x20000000), SDPLoader::SUCCESS);
    const auto wire_time = std::chrono::milliseconds((16 * 1024 + 16 + 16) * 10 * 1000 / 115200);
    EXPECT_GE(Clock::now() - started, wire_time);
}

TEST(SerialSdpLoader, AWriteToAPortThatTakesNothingFailsAfterTheStallLimit) {
    // A terminal whose far end never reads: its buffer fills and then every write is refused.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    Serial_SDPLoader port(ptsname(master));
    ASSERT_TRUE(port.init());
    std::vector<uint8_t> report(1 << 20, 0x5A);
    const auto started = Clock::now();
    const int64_t written = port.writeData(report);
    const auto took = Clock::now() - started;
    EXPECT_GE(written, 0);
    EXPECT_LT(written, static_cast<int64_t>(report.size() - 1));
    EXPECT_GE(took, Serial_SDPLoader::WRITE_STALL_LIMIT);
    EXPECT_LT(took, Serial_SDPLoader::WRITE_STALL_LIMIT + 1500ms);
    ::close(master);
}
