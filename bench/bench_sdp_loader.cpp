// A 64 KB loader written into the simulated i.MX boot ROM: over a pseudo-terminal at 115200 baud
// of wire time by SDPLoader and by Debian's imx_uart, interleaved (SDPLoader, imx_uart, ...), free
// and pinned to CPU 0, each as a median with its spread and a ratio to the wire bound; then over
// the emulated USB bus's HID device. Goal: within 1.10 x the wire bound on the UART and no slower
// than imx_uart. The figures are printed; nothing fails.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BootRomHidDevice.h"
#include "BytePattern.h"
#include "FileContents.h"
#include "HID_SDPLoader.h"
#include "Interleaved.h"
#include "PreloadEnvironment.h"
#include "ProcessRunner.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "TestPaths.h"
#include "UsbTestbed.h"
#include "VirtualModuleProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t LOADER_BYTES = 64 * 1024;
constexpr uint32_t LOAD_ADDRESS = 0x20000000;
constexpr int UART_ROUNDS = 3;  // each load takes about 5.7 s
constexpr int HID_ROUNDS = 5;
constexpr double BITS_PER_SECOND = 115200.0;
constexpr double BITS_PER_BYTE = 10.0;
// The write-file command and its 8-byte answer travel too.
constexpr double WIRE_BOUND_SECONDS = (LOADER_BYTES + 16 + 8) * BITS_PER_BYTE / BITS_PER_SECOND;
constexpr double GOAL_RATIO = 1.10;
constexpr const char* IMX_UART = "/usr/bin/imx_uart";

std::vector<uint8_t> loader_image() { return test_support::byte_pattern(LOADER_BYTES); }

// SDPLoader's writeLoader alone (the port's one-second settling after opening is not counted).
double time_sdp_loader(const std::string& pty, const std::vector<uint8_t>& image) {
    SDPLoader loader;
    loader.setLoader(new Serial_SDPLoader(pty));
    if (loader.init() != SDPLoader::SUCCESS) return -1;
    const auto started = Clock::now();
    const int result = loader.writeLoader(image, LOAD_ADDRESS);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (result != SDPLoader::SUCCESS) std::printf("  (an SDPLoader load ended with code %d after %.3f s)\n", result, seconds);
    return result == SDPLoader::SUCCESS ? seconds : -1;
}

// imx_uart from start to end: opening the port, the association, the load.
double time_imx_uart(const std::string& pty, const std::string& job) {
    const auto started = Clock::now();
    const test_support::ProcessResult result = test_support::run_process({IMX_UART, "-n", pty, job});
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return result.exit_status == 0 ? seconds : -1;
}

void uart_rounds(const char* label, const std::vector<uint8_t>& image, const std::string& job) {
    test_support::VirtualModuleProcess rom("imx-boot-rom", {"--pty", "--wire-time"});
    const bool have_imx_uart = access(IMX_UART, X_OK) == 0;
    std::vector<double> ours, theirs;
    for (int round = 0; round < UART_ROUNDS; ++round) {
        const double a = time_sdp_loader(rom.pty_path(), image);
        if (a > 0) ours.push_back(a);
        if (!have_imx_uart) continue;
        const double b = time_imx_uart(rom.pty_path(), job);
        if (b > 0) theirs.push_back(b);
    }
    const bench::Spread a = bench::spread_of(ours);
    std::printf("%s:\n", label);
    std::printf("  SDPLoader  median %.3f s (%.3f .. %.3f, %zu loads), %.3f x the wire bound\n", a.median, a.low, a.high,
                ours.size(), a.median / WIRE_BOUND_SECONDS);
    if (theirs.empty()) {
        std::printf("  imx_uart   not measured%s\n", have_imx_uart ? " (its loads failed)" : " (not installed)");
        return;
    }
    const bench::Spread b = bench::spread_of(theirs);
    std::printf("  imx_uart   median %.3f s (%.3f .. %.3f, %zu loads), %.3f x the wire bound\n", b.median, b.low, b.high,
                theirs.size(), b.median / WIRE_BOUND_SECONDS);
    std::printf("  SDPLoader / imx_uart %.3f; goal (<= %.2f x bound, no slower than imx_uart): %s\n", a.median / b.median,
                GOAL_RATIO, a.median <= GOAL_RATIO * WIRE_BOUND_SECONDS && a.median <= b.median ? "met" : "not met");
}

int hid_rounds(char** argv) {
    usb_emulation::ensure_running_under_preload(argv);
    if (!usb_emulation::preload_active()) return 0;
    prctl(PR_SET_TIMERSLACK, 1);
    usb_emulation::UsbTestbed bus;
    auto rom = std::make_shared<usb_emulation::BootRomHidDevice>();
    bus.plug_hid(rom, usb_emulation::BootRomHidDevice::usb_identity());
    const std::vector<uint8_t> image = loader_image();
    std::vector<double> seconds;
    for (int round = 0; round < HID_ROUNDS; ++round) {
        SDPLoader loader;
        loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
        if (loader.init() != SDPLoader::SUCCESS) break;
        const auto started = Clock::now();
        if (loader.writeLoader(image, LOAD_ADDRESS) != SDPLoader::SUCCESS) break;
        seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    }
    const bench::Spread s = bench::spread_of(seconds);
    std::printf("emulated USB HID (64 data reports, each after a zero-time-out read):\n");
    std::printf("  SDPLoader  median %.3f s (%.3f .. %.3f, %zu loads)\n", s.median, s.low, s.high, seconds.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--hid") == 0) return hid_rounds(argv);

    test_support::TemporaryDirectory scratch;
    const std::vector<uint8_t> image = loader_image();
    test_support::write_file(scratch.file("loader.bin"), std::string(image.begin(), image.end()));
    const std::string job = scratch.file("job.conf");
    test_support::write_file(job, test_support::read_file(test_support::source_file("tools/imx-boot-rom/imxrt1050_uart.conf")) +
                                      scratch.file("loader.bin") + ":load 0x20000000\n");

    std::printf("64 KB loader into the simulated boot ROM at 115200 baud; wire bound %.3f s\n", WIRE_BOUND_SECONDS);
    uart_rounds("free", image, job);
    // The ROM and imx_uart started from now on inherit the pinning.
    if (bench::place(bench::Placement::OneCpu)) uart_rounds("pinned to CPU 0", image, job);

    std::fflush(stdout);
    const test_support::ProcessResult hid = test_support::run_process({"/proc/self/exe", "--hid"});
    std::fputs(hid.out.c_str(), stdout);
    return 0;
}
