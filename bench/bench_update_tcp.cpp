// A whole `updater -U` of a 256 KB image over TCP to the virtual module, as an operator runs it:
// module search, connection, loader, firmware, reboot. Once to a module that stays in place when
// its loader starts, once to one that restarts on LOAD (and on REBOOT), ending its connection
// cleanly; the two alternate. The search sends discovery datagrams, so the benchmark moves into a
// network of its own first, where nothing leaves the machine.
#include <chrono>
#include <cstdio>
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
const std::string DEVICE = "40F5849A";
const std::string FIRMWARE_BYTES = "262144";
constexpr double GOAL_STAYS = 1.5;
constexpr double GOAL_RESTARTS = 2.0;

// Seconds for one update, or -1 when it failed.
double update(const test_support::TemporaryDirectory& scratch, const std::string& image) {
    test_support::TemporaryDirectory store;
    test_support::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    options.working_directory = scratch.path();
    auto start = Clock::now();
    test_support::ProcessResult result =
        test_support::run_process({test_support::built_program("updater"), "-i", store.path(), "-u",
                                   "http://127.0.0.1:1/cgi/u", "-U", "-d", DEVICE, "-f", image},
                                  options);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result.exit_status == 0 ? seconds : -1;
}

void pass(bench::Placement placement, const test_support::TemporaryDirectory& scratch, const std::string& image) {
    printf("  %s\n", bench::placement_name(placement));
    if (!bench::place(placement)) {
        printf("    the threads could not be placed; pass skipped\n");
        return;
    }
    const std::vector<std::string> common = {"--tcp", "0.0.0.0:0", "--discovery", "vm0", "--serial", DEVICE};
    std::vector<double> stays, restarts;
    for (int i = 0; i < REPETITIONS; ++i) {
        {
            VirtualModuleRunner module(common);
            stays.push_back(module.ready() ? update(scratch, image) : -1);
        }
        {
            std::vector<std::string> arguments = common;
            arguments.push_back("--restart-on-load");
            VirtualModuleRunner module(arguments);
            restarts.push_back(module.ready() ? update(scratch, image) : -1);
        }
    }
    for (auto [name, runs, goal] : {std::make_tuple("module that stays", &stays, GOAL_STAYS),
                                    std::make_tuple("module that restarts on LOAD", &restarts, GOAL_RESTARTS)}) {
        int failed = 0;
        std::vector<double> good;
        for (double seconds : *runs) (seconds < 0 ? ++failed : (good.push_back(seconds), 0));
        bench::Spread s = bench::spread_of(good);
        printf("    %-30s median %.3f s  (%.3f .. %.3f)  goal <= %.1f s%s\n", name, s.median, s.low, s.high, goal,
               failed > 0 ? ("   " + std::to_string(failed) + " failed").c_str() : "");
    }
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
    const std::string image = scratch.file("image.bird");
    test_support::write_bird("for-serial", image,
                             {"--serial", DEVICE, "--build", "120", "--model", "Ironwood", "--firmware-size", FIRMWARE_BYTES});
    printf("updater -U of a %s-byte image over TCP to the virtual module, %d runs each, alternating\n",
           FIRMWARE_BYTES.c_str(), REPETITIONS);
    pass(bench::Placement::OneCpu, scratch, image);
    pass(bench::Placement::AllCpus, scratch, image);
    return 0;
}
