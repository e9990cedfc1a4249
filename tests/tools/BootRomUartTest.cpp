// The simulated boot ROM's UART side answers Debian's stock imx_uart as a real RT1050 does: the
// association, the write-file command with its data, and the status words; what imx_uart sent
// lands in the ROM's memory byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "BootRom.h"
#include "BytePattern.h"
#include "FileContents.h"
#include "SdpProtocol.h"
#include "ProcessRunner.h"
#include "TestPaths.h"
#include "VirtualModuleProcess.h"

using test_support::byte_pattern_text;
using test_support::read_file;
using test_support::run_process;
using test_support::source_file;
using test_support::TemporaryDirectory;
using test_support::VirtualModuleProcess;
using test_support::write_file;

namespace {

constexpr const char* kImxUart = "/usr/bin/imx_uart";

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

}  // namespace

TEST(BootRomUart, StockImxUartLoadsAnImageIntoTheSimulatedRom) {
    if (access(kImxUart, X_OK) != 0) GTEST_SKIP() << "imx_uart is missing: scripts/setup installs imx-usb-loader";
    TemporaryDirectory scratch;
    const std::string image = byte_pattern_text(6000);
    write_file(scratch.file("image.bin"), image);
    // The target's description from the repository, and one job: the image at 0x20002000.
    write_file(scratch.file("job.conf"), read_file(source_file("tools/imx-boot-rom/imxrt1050_uart.conf")) +
                                             scratch.file("image.bin") + ":load 0x20002000\n");
    VirtualModuleProcess rom("imx-boot-rom", {"--pty", "--hab-closed", "--dump", scratch.file("rom.txt")});

    // -n: a pseudo-terminal has no RTS/CTS lines; -v: imx_uart reads the image back to verify it.
    const auto result = run_process({kImxUart, "-n", "-v", rom.pty_path(), scratch.file("job.conf")});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("status 0x88888888"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Verify success"), std::string::npos) << result.out;
    EXPECT_EQ(rom.stop(), 0);
    EXPECT_EQ(read_file(scratch.file("rom.txt")), "write 20002000 6000 " + hex(image) + "\n");
}

// A stray byte of another protocol (an autobaud "?") is dropped once the line has been quiet for a
// while, so the next command is read whole and answered as on a fresh line; without the pause the
// stray byte shifts the command and the ROM takes it for an unknown one.
TEST(BootRomUart, AHalfReceivedCommandIsDroppedAfterAPause) {
    using namespace std::chrono_literals;
    const uint8_t stray = '?';
    const uint8_t error_status[imx_boot_rom::kCommandBytes] = {0x05, 0x05};
    const auto start = std::chrono::steady_clock::now();
    imx_boot_rom::BootRom fresh;
    fresh.receive_serial(error_status, sizeof error_status, start);
    const std::vector<uint8_t> fresh_answer = fresh.take_serial_output();
    ASSERT_EQ(fresh_answer.size(), 8u);

    const struct {
        const char* name;
        std::chrono::milliseconds pause;
        bool answered_as_fresh;
    } cases[] = {{"after a pause", 150ms, true}, {"at once", 0ms, false}};
    for (const auto& c : cases) {
        imx_boot_rom::BootRom rom;
        rom.receive_serial(&stray, 1, start);
        rom.receive_serial(error_status, sizeof error_status, start + c.pause);
        EXPECT_EQ(rom.take_serial_output() == fresh_answer, c.answered_as_fresh) << c.name;
    }
}
