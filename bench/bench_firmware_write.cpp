// Writing a 256 KB firmware block into the virtual module over TCP loopback with the upgrade
// entity, (a) in 26-byte data packets and (b) as UEI byte arrays with pooled packets, next to its
// bound: the same protocol run over a bare socket against the same module, interleaved.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "BareSocket.h"
#include "BytePattern.h"
#include "Interleaved.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "VirtualModuleRunner.h"

using Tolveric::Lumenvane::Module;

namespace {

using Clock = std::chrono::steady_clock;

// The block handed to both paths is these bytes plus a 4-byte load address in front, so
// block.size() is IMAGE_BYTES + 4; through_socket counts IMAGE_BYTES from block.data() + 4.
constexpr uint32_t IMAGE_BYTES = 256 * 1024;
// Given to the virtual module as --block-size; through_socket cuts the image into pieces of this
// size, 256 pieces for 256 KB.
constexpr uint16_t BLOCK_SIZE = 1024;
constexpr uint32_t LOAD_ADDRESS = 0x00020000;
constexpr uint8_t MODULE_ADDRESS = 2;
// A 1024-byte piece goes out as 39 packets of 26 bytes and one of 10 (39 * 26 = 1014), each
// waiting for its own reply.
constexpr uint32_t DATA_PACKET_BYTES = 26;

// Each repetition runs the link once and the bare socket once; print_comparison shows GOAL as the
// ratio to stay under.
constexpr int REPETITIONS = 7;
constexpr double GOAL = 1.15;

// The loader's requests and replies on the wire, for the bare-socket run of the same protocol.
constexpr uint8_t UPGRADE = 0x5F;
// Every reply length here fits the 64-byte buffer that exchange reads into.
constexpr size_t INIT_REPLY = 8;      // 02 06 5F 00 BASE(4)
constexpr size_t PREPARE_REPLY = 7;   // 02 05 5F 07 STATUS SIZE(2)
constexpr size_t DATA_REPLY = 5;      // 02 03 5F 01 COUNT
constexpr size_t SUM_REPLY = 9;       // 02 07 5F 07 STATUS SUM(4)
constexpr size_t WRITE_REPLY = 5;     // 02 03 5F 07 STATUS
constexpr size_t ARRAY_ACK = 5;       // 02 03 5F CA 00
constexpr uint8_t UEI_SET_OPTION_10 = 0x8A;
constexpr uint8_t UEI_INDEX_REQUEST = 0x20;
// A 1024-byte piece takes 43 UEI packets: 42 of 24 bytes and a last one of 16.
constexpr size_t UEI_BYTES_PER_PACKET = 24;

// Drops all progress and messages, so FirmwareTransfer's reporting adds no printing to the timed
// run.
class QuietDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// Only the address goes through htonl; the port is stored as given.
linkSpec loopback(uint16_t port) {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.transport.ip.address = htonl(INADDR_LOOPBACK);
    spec.transport.ip.port = port;
    return spec;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The block through the link with the upgrade entity: seconds, -1 when it failed.
double through_link(Module& module, const std::vector<uint8_t>& block, bool byte_arrays) {
    UpdaterEntity upgrade;
    upgrade.init(&module, 0, true, false);
    // Byte arrays need both UEI data and pooled packets; without them -1 makes interleave stop and
    // mark the comparison incomplete.
    if (byte_arrays && (upgrade.CheckUEIDataSupport() != qErrNone || upgrade.CheckPooledPacketsSupport() != qErrNone)) {
        return -1;
    }
    QuietDisplay display;
    uint16_t block_size = 0;
    // Timing starts at LoaderInit, matching through_socket, which times from its init request.
    auto start = Clock::now();
    if (upgrade.LoaderInit() != qErrNone ||
        upgrade.TransferPrepare(block.data(), block.size(), 0, block_size) != qErrNone || block_size == 0 ||
        upgrade.FirmwareTransfer(block.data(), block.size(), block_size, display) != qErrNone) {
        return -1;
    }
    return seconds_since(start);
}

// Prepends the module address and the payload length: {0x5F, 0x00} becomes {2, 2, 0x5F, 0x00}.
std::vector<uint8_t> packet(std::vector<uint8_t> data) {
    data.insert(data.begin(), {MODULE_ADDRESS, static_cast<uint8_t>(data.size())});
    return data;
}

// The reply bytes are discarded; only whether the exchange succeeded counts.
bool exchange(BareSocket& socket, const std::vector<uint8_t>& request, size_t reply_length) {
    uint8_t reply[64];
    return socket.exchange(request.data(), request.size(), reply, reply_length);
}

// The same protocol over a bare socket: the same requests, one at a time, each waiting for its
// reply; a byte array goes out as one send of its whole run. Seconds, -1 when it failed.
double through_socket(BareSocket& socket, const std::vector<uint8_t>& block, bool byte_arrays) {
    auto start = Clock::now();
    // The prepare request carries the first four bytes of the block, the load address.
    if (!exchange(socket, packet({UPGRADE, 0x00}), INIT_REPLY) ||
        !exchange(socket, packet({UPGRADE, 0x03, 0, block[0], block[1], block[2], block[3]}), PREPARE_REPLY)) {
        return -1;
    }
    const uint8_t* data = block.data() + 4;
    uint32_t remaining = IMAGE_BYTES;
    std::vector<uint8_t> run;
    while (remaining > 0) {
        uint32_t piece = std::min<uint32_t>(remaining, BLOCK_SIZE);
        if (byte_arrays) {
            run.clear();
            uint32_t sent = 0;
            // The sequence is masked to 7 bits and its top bit marks that more packets follow, so
            // only the last packet of a piece has 0x80 clear.
            for (uint8_t sequence = 0; sent < piece; ++sequence) {
                uint32_t chunk = std::min<uint32_t>(UEI_BYTES_PER_PACKET, piece - sent);
                bool more = sent + chunk < piece;
                // The length byte chunk + 4 covers the three header bytes after it plus the
                // trailing sequence byte.
                run.insert(run.end(), {MODULE_ADDRESS, static_cast<uint8_t>(chunk + 4), UPGRADE, UEI_SET_OPTION_10,
                                       UEI_INDEX_REQUEST});
                run.insert(run.end(), data + sent, data + sent + chunk);
                run.push_back(static_cast<uint8_t>((sequence & 0x7F) | (more ? 0x80 : 0)));
                sent += chunk;
            }
            // The whole run of packets goes in one send and the module answers the piece with a
            // single acknowledgement.
            if (!exchange(socket, run, ARRAY_ACK)) return -1;
        } else {
            for (uint32_t sent = 0; sent < piece; sent += DATA_PACKET_BYTES) {
                uint32_t chunk = std::min<uint32_t>(DATA_PACKET_BYTES, piece - sent);
                std::vector<uint8_t> request = {UPGRADE, 0x01};
                request.insert(request.end(), data + sent, data + sent + chunk);
                if (!exchange(socket, packet(request), DATA_REPLY)) return -1;
            }
        }
        // After each piece, a checksum request, then a write whose size is big-endian: 1024 gives
        // 0x04, 0x00.
        if (!exchange(socket, packet({UPGRADE, 0x04}), SUM_REPLY) ||
            !exchange(socket, packet({UPGRADE, 0x05, static_cast<uint8_t>(piece >> 8), static_cast<uint8_t>(piece)}),
                      WRITE_REPLY)) {
            return -1;
        }
        data += piece;
        remaining -= piece;
    }
    return seconds_since(start);
}

// The placement is set before the runner starts, so the virtual module runs on the same CPUs as
// the benchmark.
void pass(bench::Placement placement, const std::vector<uint8_t>& block) {
    printf("  %s\n", bench::placement_name(placement));
    if (!bench::place(placement)) {
        printf("    the threads could not be placed; pass skipped\n");
        return;
    }
    // No heartbeats: only the transfer crosses the connection.
    VirtualModuleRunner runner({"--tcp", "127.0.0.1:0", "--heartbeat-ms", "0", "--block-size",
                                std::to_string(BLOCK_SIZE), "--protocol-features", "0x80000001"});
    if (!runner.ready()) {
        printf("    virtual-module did not start; is it built (build/virtual-module)?\n");
        return;
    }
    // Each mode gets a fresh Module and BareSocket on the same runner; a failed connection returns
    // at once, leaving any later mode unmeasured.
    for (bool byte_arrays : {false, true}) {
        Module module(MODULE_ADDRESS, false, 0);
        BareSocket socket(runner.tcp_port());
        if (module.connectFromSpec(loopback(runner.tcp_port())) != qErrNone || !socket.connected()) {
            printf("    no connection to the module\n");
            return;
        }
        // Link and socket alternate within each repetition, so both meet the same load; any -1
        // ends the comparison with the runs before it.
        bench::Comparison c = bench::interleave(
            REPETITIONS, [&] { return through_link(module, block, byte_arrays); },
            [&] { return through_socket(socket, block, byte_arrays); });
        // Figures are seconds, scaled by 1000 to print as milliseconds.
        bench::print_comparison(byte_arrays ? "(b) UEI byte arrays, pooled" : "(a) data packets", "ms", 1000.0, c,
                                GOAL);
    }
}

}  // namespace

int main() {
    // The load address goes first, big-endian: 0x00020000 becomes 00 02 00 00, followed by the
    // image pattern.
    std::vector<uint8_t> block = {static_cast<uint8_t>(LOAD_ADDRESS >> 24), static_cast<uint8_t>(LOAD_ADDRESS >> 16),
                                  static_cast<uint8_t>(LOAD_ADDRESS >> 8), static_cast<uint8_t>(LOAD_ADDRESS)};
    const std::vector<uint8_t> firmware = test_support::byte_pattern(IMAGE_BYTES);
    block.insert(block.end(), firmware.begin(), firmware.end());
    printf("Firmware write of %u KB to the virtual module over TCP loopback, block size %u: %d repetitions,\n"
           "through the link and the same protocol over a bare socket interleaved\n",
           IMAGE_BYTES / 1024, BLOCK_SIZE, REPETITIONS);
    // The second pass widens the affinity again to all CPUs, undoing the first pass's pinning for
    // the module started after it.
    pass(bench::Placement::OneCpu, block);
    pass(bench::Placement::AllCpus, block);
    return 0;
}
