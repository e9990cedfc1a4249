// A rack in one run: `updater -U -d A,B,...` writing one image into 8 modules side by side, against
// `updater -U -d A` writing it into one of them, both as an operator runs them (search,
// connections, loader, firmware, reboot). The goal: 8 modules take at most 1.5 times one module's
// update. Over TCP to virtual modules (the search sends discovery datagrams, so the benchmark
// moves into a network of its own first), and on the emulated USB bus, where every module's
// transfers pass through the one emulation thread. The same modules run for both figures.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "Interleaved.h"
#include "PrivateNetwork.h"
#include "ProcessRunner.h"
#include "TestPaths.h"
#include "VirtualModuleRunner.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int REPETITIONS = 5;
constexpr int RACK_SIZE = 8;
constexpr double GOAL = 1.5;
const std::string FIRMWARE_BYTES = "65536";
constexpr int RAISED_PRIORITY = -15;

std::string serial_of(int index) {
    char text[9];
    snprintf(text, sizeof text, "1A2B3C%02X", index + 1);
    return text;
}

std::string serial_list(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i == 0 ? "" : ",") + serial_of(i);
    return list;
}

// Seconds for one run of the program, or -1 when it failed.
double timed_run(const std::vector<std::string>& command) {
    test_support::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    const auto start = Clock::now();
    const test_support::ProcessResult result = test_support::run_process(command, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result.exit_status != 0) fprintf(stderr, "a run failed:\n%s%s", result.out.c_str(), result.err.c_str());
    return result.exit_status == 0 ? seconds : -1;
}

std::vector<std::string> update_command(const std::string& image, const std::string& modules,
                                        const std::vector<std::string>& extra) {
    static test_support::TemporaryDirectory store;
    std::vector<std::string> command = {test_support::built_program("updater"), "-i", store.path(), "-u",
                                        "http://127.0.0.1:1/cgi/u", "-U", "-d", modules, "-f", image};
    command.insert(command.end(), extra.begin(), extra.end());
    return command;
}

void report(const char* transport, const bench::Comparison& comparison) {
    if (!comparison.complete) printf("    %s: a run failed; figures cover the runs before it\n", transport);
    printf("    %-5s %d modules in one run  median %7.3f s  (%.3f .. %.3f)\n", transport, RACK_SIZE,
           comparison.measured.median, comparison.measured.low, comparison.measured.high);
    printf("    %-5s one module            median %7.3f s  (%.3f .. %.3f)\n", transport, comparison.bound.median,
           comparison.bound.low, comparison.bound.high);
    printf("    %-5s ratio                 median %7.2f    (%.2f .. %.2f)  goal <= %.1f: %s\n", transport,
           comparison.ratio.median, comparison.ratio.low, comparison.ratio.high, GOAL,
           comparison.ratio.median <= GOAL ? "met" : "NOT met");
}

void tcp_pass(const std::string& image) {
    std::vector<std::unique_ptr<VirtualModuleRunner>> modules;
    for (int i = 0; i < RACK_SIZE; ++i) {
        modules.push_back(std::make_unique<VirtualModuleRunner>(
            std::vector<std::string>{"--tcp", "0.0.0.0:0", "--discovery", "vm0", "--serial", serial_of(i)}));
        if (!modules.back()->ready()) {
            printf("    TCP: a virtual module did not start; skipped\n");
            return;
        }
    }
    report("TCP", bench::interleave(
                      REPETITIONS, [&] { return timed_run(update_command(image, serial_list(RACK_SIZE), {})); },
                      [&] { return timed_run(update_command(image, serial_of(0), {})); }));
}

void usb_pass(const std::string& image) {
    std::vector<std::string> bus = {test_support::built_program("usb-testbed")};
    for (int i = 0; i < RACK_SIZE; ++i) bus.insert(bus.end(), {"--module", serial_of(i)});
    bus.push_back("--");
    auto on_bus = [&](std::vector<std::string> command) {
        command.insert(command.begin(), bus.begin(), bus.end());
        return command;
    };
    report("USB", bench::interleave(
                      REPETITIONS,
                      [&] { return timed_run(on_bus(update_command(image, serial_list(RACK_SIZE), {"-t", "USB"}))); },
                      [&] { return timed_run(on_bus(update_command(image, serial_of(0), {"-t", "USB"}))); }));
}

}  // namespace

int main() {
    const std::string problem = test_support::enter_private_network();
    if (!problem.empty()) {
        printf("no private network (%s): the module search may not run here; skipped\n", problem.c_str());
        return 0;
    }
    try {
        test_support::add_veth_pair({"vm0", "10.77.0.1", "vm1", "10.77.0.2"});
    } catch (const std::exception& failure) {
        printf("no veth pair (%s); skipped\n", failure.what());
        return 0;
    }
    test_support::TemporaryDirectory scratch;
    const std::string image = scratch.file("image.bird");
    test_support::write_bird("generic", image,
                             {"--build", "120", "--model", "Ironwood", "--firmware-size", FIRMWARE_BYTES});
    printf("updater -U of a %s-byte image into %d modules in one run, against one module; %d runs each, "
           "alternating\n",
           FIRMWARE_BYTES.c_str(), RACK_SIZE, REPETITIONS);
    for (bench::Placement placement : {bench::Placement::OneCpu, bench::Placement::AllCpus}) {
        printf("  %s\n", bench::placement_name(placement));
        if (!bench::place(placement)) {
            printf("    the threads could not be placed; pass skipped\n");
            continue;
        }
        tcp_pass(image);
        usb_pass(image);
    }
    // A rack's modules wait on one another's round trips only through the CPUs: on a machine that
    // other programs keep busy, every wake-up of a module's threads waits its turn. Run ahead of
    // them (as root), the figures show what the rack itself costs.
    if (setpriority(PRIO_PROCESS, 0, RAISED_PRIORITY) == 0) {
        printf("  free (all CPUs), ahead of other programs (nice %d)\n", RAISED_PRIORITY);
        tcp_pass(image);
        usb_pass(image);
    }
    return 0;
}
