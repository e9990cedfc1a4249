// Programming 64 KB and 256 KB into the simulated LPC17xx boot loader at 115200 baud with wire
// time on: NXPSerialClass through the recovery's sequence (sync, unlock, prepare and erase all,
// echo off, 4096-byte write + prepare + copy chunks) next to the stock lpc21isp client writing
// the same image into the same simulator. The bound is the bytes that crossed the wire both ways
// times 10 bit times. Runs alternate (ours, lpc21isp, ours, ...), free and then pinned to CPU 0;
// each figure is the median with the spread of its runs. Prints figures, never fails.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Interleaved.h"
#include "LpcIspSimulator.h"
#include "NXPSerial.h"
#include "ProcessRunner.h"
#include "TestPaths.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t BAUD = 115200;
constexpr double BITS_PER_BYTE = 10.0;
constexpr uint32_t CHUNK = 4096;
constexpr int LAST_SECTOR = 29;
constexpr const char* LPC21ISP = "/usr/bin/lpc21isp";
constexpr const char* CRYSTAL_KHZ = "14746";
constexpr int DEFAULT_ROUNDS = 3;

struct Sample {
    bool ok = false;
    double seconds = 0;
    double wire_bound = 0;
};

std::vector<uint8_t> make_image(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t seed = 2026;
    for (uint8_t& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

// The dialogue with the echo off is half duplex: the bytes of both directions add up.
double wire_seconds(const test_support::LpcIspSimulator& simulator) {
    return static_cast<double>(simulator.bytes_from_host() + simulator.bytes_to_host()) * BITS_PER_BYTE / BAUD;
}

// With the echo on both directions run at once, so the busier one bounds the time.
double one_way_wire_seconds(const test_support::LpcIspSimulator& simulator) {
    return static_cast<double>(std::max(simulator.bytes_from_host(), simulator.bytes_to_host())) * BITS_PER_BYTE / BAUD;
}

Sample run_ours(const std::vector<uint8_t>& image) {
    test_support::LpcIspSimulator simulator({"--wire-time"});
    Sample sample;
    auto start = Clock::now();
    bool ok = true;
    {
        NXPSerialClass client;
        ok = client.Connect(simulator.pty_path(), BAUD) == qErrNone && client.Sync() == qErrNone &&
             client.Unlock() == qErrNone && client.Prepare(0, LAST_SECTOR) == qErrNone &&
             client.Erase(0, LAST_SECTOR) == qErrNone && client.SetEcho(false) == qErrNone;
        for (uint32_t offset = 0; ok && offset < image.size(); offset += CHUNK) {
            uint32_t count = std::min<uint32_t>(CHUNK, static_cast<uint32_t>(image.size()) - offset);
            ok = client.Write(NXPSerialClass::WRITE_ADDRESS, count, image.data() + offset) == qErrNone &&
                 client.Prepare(NXPSerialClass::SectorFromAddress(offset),
                                NXPSerialClass::SectorFromAddress(offset + count - 1)) == qErrNone &&
                 client.CopyToFlash(offset, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(count)) ==
                     qErrNone;
        }
        ok = ok && client.SetEcho(true) == qErrNone && client.ExecuteFrom(0) == qErrNone;
    }
    sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ok = simulator.stop() && ok;
    sample.ok = ok && std::equal(image.begin(), image.end(), simulator.flash().begin());
    sample.wire_bound = wire_seconds(simulator);
    return sample;
}

Sample run_lpc21isp(const std::string& image_path, const std::vector<uint8_t>& image) {
    test_support::LpcIspSimulator simulator({"--wire-time"});
    test_support::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(600000);
    Sample sample;
    auto start = Clock::now();
    auto result = test_support::run_process(
        {LPC21ISP, "-bin", image_path, simulator.pty_path(), std::to_string(BAUD), CRYSTAL_KHZ}, options);
    sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    bool stopped = simulator.stop();
    // The client rewrites vector word 7 with its checksum; the rest must match.
    sample.ok = result.exit_status == 0 && stopped &&
                std::equal(image.begin() + 32, image.end(), simulator.flash().begin() + 32);
    sample.wire_bound = one_way_wire_seconds(simulator);
    return sample;
}

void measure(size_t size, int rounds, const char* placement, bool have_lpc21isp) {
    std::vector<uint8_t> image = make_image(size);
    test_support::TemporaryDirectory scratch;
    std::string image_path = scratch.file("image.bin");
    std::ofstream(image_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    std::vector<double> ours, ours_bound, ours_ratio, theirs, theirs_bound, versus;
    bool all_ok = true;
    for (int round = 0; round < rounds; ++round) {
        Sample a = run_ours(image);
        all_ok = all_ok && a.ok;
        ours.push_back(a.seconds);
        ours_bound.push_back(a.wire_bound);
        ours_ratio.push_back(a.wire_bound > 0 ? a.seconds / a.wire_bound : 0);
        if (have_lpc21isp) {
            Sample b = run_lpc21isp(image_path, image);
            all_ok = all_ok && b.ok;
            theirs.push_back(b.seconds);
            theirs_bound.push_back(b.wire_bound);
            versus.push_back(b.seconds > 0 ? a.seconds / b.seconds : 0);
        }
    }
    bench::Spread t = bench::spread_of(ours), w = bench::spread_of(ours_bound), r = bench::spread_of(ours_ratio);
    std::printf(
        "%3zu KB %-6s NXPSerialClass %7.3f s [%.3f..%.3f]  wire bound %7.3f s  ratio %.3f [%.3f..%.3f] (goal <= "
        "1.10)\n",
        size / 1024, placement, t.median, t.low, t.high, w.median, r.median, r.low, r.high);
    if (have_lpc21isp) {
        bench::Spread l = bench::spread_of(theirs), lw = bench::spread_of(theirs_bound), v = bench::spread_of(versus);
        std::printf(
            "%3zu KB %-6s lpc21isp       %7.3f s [%.3f..%.3f]  its wire bound %7.3f s (echo on: the busier "
            "direction)\n",
            size / 1024, placement, l.median, l.low, l.high, lw.median);
        std::printf("%3zu KB %-6s ours / lpc21isp %.3f [%.3f..%.3f] (goal < 1)\n", size / 1024, placement, v.median,
                    v.low, v.high);
    }
    if (!all_ok) std::printf("%3zu KB %-6s (some run did not leave the image in flash)\n", size / 1024, placement);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : DEFAULT_ROUNDS;
    bool have_lpc21isp = access(LPC21ISP, X_OK) == 0;
    if (!have_lpc21isp) std::printf("lpc21isp is not installed: only NXPSerialClass is measured\n");
    std::printf("115200 baud, wire time on, flash timing off; %d round(s), median [min..max]\n", rounds);
    for (const char* placement : {"free", "pinned"}) {
        if (std::strcmp(placement, "pinned") == 0) {
            // Children (the simulator, lpc21isp) inherit the affinity.
            if (!bench::place(bench::Placement::OneCpu)) {
                std::printf("cannot pin to CPU 0; pinned figures skipped\n");
                break;
            }
        }
        for (size_t size : {size_t{64} * 1024, size_t{256} * 1024}) measure(size, rounds, placement, have_lpc21isp);
    }
    return 0;
}
