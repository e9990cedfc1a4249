// How fast an update finds a module that restarts: `updater -U` over the emulated USB bus against
// the same update over TCP (256 KB and 1 MB, the module away 300 ms after LOAD), the TCP update of a
// module away 300 ms against one that stays, and an i.MX recovery over the emulated HID device (the
// liveloader comes on the bus 500 ms after the boot ROM's jump). Each pair alternates, the figures
// are medians with their spread, once with everything on CPU 0 and once free. The update's module
// search sends discovery datagrams, so the benchmark moves into a network of its own first.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "Interleaved.h"
#include "LocalUpdateServer.h"
#include "PrivateNetwork.h"
#include "ProcessRunner.h"
#include "TestPaths.h"
#include "UpdateCatalogue.h"
#include "VirtualModuleRunner.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int REPETITIONS = 5;
const std::string DEVICE = "40F5849A";
const std::string NO_SERVER = "http://127.0.0.1:1/cgi/u";
const std::string RESTART_MS = "300";
constexpr double RESTART_SECONDS = 0.3;
// The goals: a TCP update of a module away 300 ms; the USB update's margin over the TCP one beyond
// the restart (the synchronisations and the emulation's own cost for the data come on top); the
// recovery beyond the liveloader's start delay.
constexpr double TCP_RESTART_GOAL = 0.5;
constexpr double USB_MARGIN = 0.4;
const std::string LIVELOADER_DELAY_MS = "500";
constexpr double LIVELOADER_DELAY = 0.5;
constexpr double RECOVERY_GOAL_BEYOND_DELAY = 2.0;

// Seconds the command took, or -1 when it failed.
double timed(std::vector<std::string> command, const std::string& directory) {
    test_support::ProcessOptions options;
    options.timeout = std::chrono::seconds(90);
    options.working_directory = directory;
    const auto start = Clock::now();
    const test_support::ProcessResult result = test_support::run_process(command, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result.exit_status == 0 ? seconds : -1;
}

std::vector<std::string> update_command(const std::string& store, const std::string& image) {
    return {test_support::built_program("updater"), "-i", store, "-u", NO_SERVER, "-U", "-d", DEVICE, "-f", image};
}

double tcp_update(const std::string& scratch, const std::string& image, bool restarts) {
    std::vector<std::string> arguments = {"--tcp", "0.0.0.0:0", "--discovery", "vm0", "--serial", DEVICE};
    if (restarts) arguments.insert(arguments.end(), {"--restart-on-load", "--restart-ms", RESTART_MS});
    VirtualModuleRunner module(arguments);
    if (!module.ready()) return -1;
    test_support::TemporaryDirectory store;
    return timed(update_command(store.path(), image), scratch);
}

double usb_update(const std::string& scratch, const std::string& image) {
    test_support::TemporaryDirectory store;
    std::vector<std::string> command = {test_support::built_program("usb-testbed"), "--module", DEVICE,
                                        "--restart-on-load", "--restart-ms", RESTART_MS, "--"};
    const std::vector<std::string> update = update_command(store.path(), image);
    command.insert(command.end(), update.begin(), update.end());
    return timed(command, scratch);
}

void print_spread(const char* what, const bench::Spread& s) {
    printf("    %-44s median %7.3f s  (%.3f .. %.3f)\n", what, s.median, s.low, s.high);
}

void usb_against_tcp(const std::string& scratch, const std::string& image, const char* size) {
    const bench::Comparison c = bench::interleave(
        REPETITIONS, [&] { return usb_update(scratch, image); }, [&] { return tcp_update(scratch, image, true); });
    if (!c.complete) printf("    a run failed; the figures cover the runs before it\n");
    printf("  -U of %s, module away %s ms after LOAD\n", size, RESTART_MS.c_str());
    print_spread("over USB (emulated bus)", c.measured);
    print_spread("over TCP", c.bound);
    printf("    %-44s median %7.3f s;  goal: <= restart %.1f s + %.1f s + two synchronisations + 1.5 x the "
           "emulation's cost for the data\n",
           "USB beyond TCP", c.measured.median - c.bound.median, RESTART_SECONDS, USB_MARGIN);
}

void tcp_restart(const std::string& scratch, const std::string& image) {
    const bench::Comparison c = bench::interleave(
        REPETITIONS, [&] { return tcp_update(scratch, image, true); }, [&] { return tcp_update(scratch, image, false); });
    if (!c.complete) printf("    a run failed; the figures cover the runs before it\n");
    printf("  -U of 256 KB over TCP\n");
    print_spread("module away 300 ms after LOAD", c.measured);
    print_spread("module that stays", c.bound);
    printf("    %-44s goal <= %.1f s: %s\n", "", TCP_RESTART_GOAL, c.measured.median <= TCP_RESTART_GOAL ? "met" : "missed");
}

// The recovery's server: the chip's fingerprint names the module and its recovery build.
struct RecoveryServer {
    test_support::UpdateCatalogue catalogue;
    std::unique_ptr<test_support::LocalUpdateServer> server;
    RecoveryServer() {
        catalogue.set_recovery("A1A2A3A4 B1B2B3B4 C1C2C3C4 D1D2D3D4 " + DEVICE + " 130\n");
        std::filesystem::create_directories(catalogue.path() + "/" + DEVICE);
        test_support::write_bird("custom", catalogue.path() + "/" + DEVICE + "/130.bird",
                                 {"--firmware-random", "0x60000000", "16384", "31", "--firmware-random", "0x60010000",
                                  "2048", "32", "--info", "130", "4.0.0", DEVICE, "Ironwood"});
        server = std::make_unique<test_support::LocalUpdateServer>(catalogue.path());
    }
};

double imx_recovery(const std::string& scratch, const RecoveryServer& recovery) {
    test_support::TemporaryDirectory store;
    return timed({test_support::built_program("usb-testbed"), "--imx-boot-rom", "--unique-id",
                  "0xA1A2A3A4,0xB1B2B3B4,0xC1C2C3C4,0xD1D2D3D4", "--liveloader-delay-ms", LIVELOADER_DELAY_MS, "--",
                  test_support::built_program("updater"), "-i", store.path(), "-u", recovery.server->url(), "-U",
                  "-t", "RECOVER", "-s", "USB"},
                 scratch);
}

void recovery(const std::string& scratch, const RecoveryServer& server) {
    std::vector<double> runs;
    for (int i = 0; i < REPETITIONS; ++i) runs.push_back(imx_recovery(scratch, server));
    std::vector<double> good;
    for (double seconds : runs) {
        if (seconds >= 0) good.push_back(seconds);
    }
    printf("  i.MX recovery of 18 KB over the emulated HID device, liveloader on the bus %s ms after the jump\n",
           LIVELOADER_DELAY_MS.c_str());
    print_spread("recovery", bench::spread_of(good));
    printf("    %-44s goal <= %.1f s (the delay + %.1f s)%s\n", "", LIVELOADER_DELAY + RECOVERY_GOAL_BEYOND_DELAY,
           RECOVERY_GOAL_BEYOND_DELAY,
           good.size() < runs.size() ? ("; " + std::to_string(runs.size() - good.size()) + " failed").c_str() : "");
}

void pass(bench::Placement placement, const std::string& scratch, const std::string& small, const std::string& large,
          const RecoveryServer& server) {
    printf("%s\n", bench::placement_name(placement));
    if (!bench::place(placement)) {
        printf("  the threads could not be placed; pass skipped\n");
        return;
    }
    tcp_restart(scratch, small);
    usb_against_tcp(scratch, small, "256 KB");
    usb_against_tcp(scratch, large, "1 MB");
    recovery(scratch, server);
}

}  // namespace

int main() {
    const std::string problem = test_support::enter_private_network();
    if (!problem.empty()) {
        printf("no private network (%s): the update's module search may not run here; skipped\n", problem.c_str());
        return 0;
    }
    try {
        test_support::add_veth_pair({"vm0", "10.77.0.1", "vm1", "10.77.0.2"});
    } catch (const std::exception& failure) {
        printf("no veth pair (%s); skipped\n", failure.what());
        return 0;
    }
    test_support::TemporaryDirectory scratch;
    const std::string small = scratch.file("256k.bird");
    const std::string large = scratch.file("1m.bird");
    for (const auto& [path, bytes] : {std::pair{small, "262144"}, std::pair{large, "1048576"}}) {
        test_support::write_bird("for-serial", path,
                                 {"--serial", DEVICE, "--build", "120", "--model", "Ironwood", "--firmware-size", bytes});
    }
    RecoveryServer server;
    printf("finding restarted modules: %d runs of each, alternating\n", REPETITIONS);
    pass(bench::Placement::OneCpu, scratch.path(), small, large, server);
    pass(bench::Placement::AllCpus, scratch.path(), small, large, server);
    return 0;
}
