// The whole recovery of an LPC part as an operator runs it (updater -U -t RECOVER with a 256 KB
// recovery image): both port openings, the fingerprint at 115200 baud, the decoding and the
// programming at 115200 baud, into the simulated boot loader with wire time on. Next to it the
// wire bound of the same run: every byte the boot loader saw and sent, 10 bit times each.
// Runs alternate pinned to one CPU and free; the figure is the median ratio with its spread.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "Interleaved.h"
#include "LpcIspSimulator.h"
#include "PrivateNetwork.h"
#include "ProcessRunner.h"
#include "TestPaths.h"

using namespace test_support;

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned IMAGE_BYTES = 256 * 1024;
constexpr double BAUD = 115200;
constexpr double BITS_PER_BYTE = 10;
constexpr int RUNS_PER_MODE = 3;
constexpr double GOAL = 1.10;
const std::string SERIAL_NUMBER_OPTION = "0x1A2B3C4D,0x5E6F7081,0x92A3B4C5,0xD6E7F809";
const std::vector<std::string> FINGERPRINT = {"1A2B3C4D", "5E6F7081", "92A3B4C5", "D6E7F809"};

struct Run {
    bool complete = false;
    double seconds = 0;
    double bound = 0;
};

// The simulator and the updater inherit this process's CPUs.
Run recover(const std::string& image, const std::string& storage) {
    Run run;
    LpcIspSimulator chip({"--serial-number", SERIAL_NUMBER_OPTION, "--wire-time"});
    ProcessOptions options;
    options.timeout = std::chrono::seconds(300);
    const auto started = Clock::now();
    const ProcessResult result = run_process({built_program("updater"), "-i", storage, "-U", "-t", "RECOVER", "-s",
                                              chip.pty_path(), "-o", "115200", "-f", image},
                                             options);
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!chip.stop() || result.exit_status != 0 || !chip.started()) {
        std::printf("  run failed (exit %d): %s\n", result.exit_status, result.err.c_str());
        return run;
    }
    run.bound = static_cast<double>(chip.bytes_from_host() + chip.bytes_to_host()) * BITS_PER_BYTE / BAUD;
    run.complete = true;
    return run;
}

void report(const char* mode, std::vector<Run>& runs) {
    std::vector<double> ratios;
    for (const Run& run : runs) {
        if (run.complete) ratios.push_back(run.seconds / run.bound);
    }
    if (ratios.empty()) {
        std::printf("%-7s no complete run\n", mode);
        return;
    }
    const bench::Spread spread = bench::spread_of(ratios);
    std::printf("%-7s median %.3f x the wire bound (spread %.3f to %.3f, %zu runs; goal %.2f)\n", mode,
                spread.median, spread.low, spread.high, ratios.size(), GOAL);
}

}  // namespace

int main() {
    // Recovery falls back to the i.MX path, which looks for its liveloader with module discovery,
    // when the LPC boot loader does not answer: that must stay in a network of our own.
    const std::string problem = enter_private_network();
    if (!problem.empty()) {
        std::printf("skipped: no private network (%s)\n", problem.c_str());
        return 0;
    }
    TemporaryDirectory scratch;
    const std::string image = scratch.file("recovery.bird");
    std::vector<std::string> blocks = {"--firmware-random", "0x0", std::to_string(IMAGE_BYTES), "1",
                                       "--firmware",        "0x7FF00", "A5A5A5A5", "--encode-for"};
    blocks.insert(blocks.end(), FINGERPRINT.begin(), FINGERPRINT.end());
    write_bird("custom", image, blocks);

    std::vector<Run> pinned;
    std::vector<Run> free_runs;
    std::printf("LPC recovery of %u KB at %.0f baud with wire time, updater -U -t RECOVER:\n", IMAGE_BYTES / 1024,
                BAUD);
    for (int round = 0; round < RUNS_PER_MODE; ++round) {
        for (bool pin : {true, false}) {
            bench::place(pin ? bench::Placement::OneCpu : bench::Placement::AllCpus);
            TemporaryDirectory storage;
            Run run = recover(image, storage.path());
            if (run.complete) {
                std::printf("  %-6s %.2f s, wire bound %.2f s, ratio %.3f\n", pin ? "pinned" : "free", run.seconds,
                            run.bound, run.seconds / run.bound);
            }
            (pin ? pinned : free_runs).push_back(run);
        }
    }
    bench::place(bench::Placement::AllCpus);
    report("pinned", pinned);
    report("free", free_runs);
    return 0;
}
