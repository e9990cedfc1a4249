// One UEI get through a TCP link to the virtual module and back (the caller puts the request
// and awaits the reply with a filter, as the object layer does), next to the same bytes
// exchanged over a bare socket with the same module in the same run, interleaved: what the link
// engine adds to a loopback round trip.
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
#include "Interleaved.h"
#include "VirtualModuleRunner.h"
#include "qLink.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int REPETITIONS = 11;
constexpr int ROUND_TRIPS = 1000;
constexpr int WARM_UP = 50;
constexpr double GOAL = 1.2;
constexpr uint32_t REPLY_TIMEOUT_MS = 1000;
// A get of the system entity's serial number from module 2, and the reply's length on the wire.
constexpr uint8_t MODULE = 2;
constexpr uint8_t REQUEST[] = {MODULE, 3, 3, 0x49, 0x20};
constexpr size_t REPLY_WIRE_LENGTH = 9;

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

bool is_serial_reply(const qPacket* packet, void*) {
    return packet->address == MODULE && packet->length == REPLY_WIRE_LENGTH - 2 && packet->data[0] == REQUEST[2] &&
           packet->data[1] == (REQUEST[3] & 0x3F);
}

// One repetition through the link: the median round trip in microseconds, -1 when a reply did
// not come. The caller puts the request and awaits the reply with a filter, as the object layer does.
double through_link(qLinkID id, const qPacket* request) {
    std::vector<double> samples;
    for (int i = 0; i < WARM_UP + ROUND_TRIPS; ++i) {
        auto start = Clock::now();
        qLink_PutPacket(id, request);
        qPacket* reply = qLink_AwaitFirst(id, is_serial_reply, nullptr, REPLY_TIMEOUT_MS);
        auto end = Clock::now();
        if (reply == nullptr) return -1;
        qPacket_Destroy(&reply);
        if (i >= WARM_UP) samples.push_back(microseconds(end - start));
    }
    return bench::median(samples);
}

// The same exchange over a bare socket to the same module.
double through_socket(BareSocket& connection) {
    std::vector<double> samples;
    uint8_t reply[REPLY_WIRE_LENGTH];
    for (int i = 0; i < WARM_UP + ROUND_TRIPS; ++i) {
        auto start = Clock::now();
        if (!connection.exchange(REQUEST, sizeof REQUEST, reply, sizeof reply)) return -1;
        auto end = Clock::now();
        if (i >= WARM_UP) samples.push_back(microseconds(end - start));
    }
    return bench::median(samples);
}

void pass(bench::Placement placement) {
    printf("  %s\n", bench::placement_name(placement));
    if (!bench::place(placement)) {
        printf("    the threads could not be placed; pass skipped\n");
        return;
    }
    // No heartbeats: only the request and its reply cross the connection. Started after the
    // placement, so the module runs where the benchmark does.
    VirtualModuleRunner module({"--tcp", "127.0.0.1:0", "--heartbeat-ms", "0"});
    if (!module.ready()) {
        printf("    virtual-module did not start; is it built (build/virtual-module)?\n");
        return;
    }
    qLinkID id = qLink_CreateTCPIP(htonl(INADDR_LOOPBACK), module.tcp_port());
    BareSocket connection(module.tcp_port());
    if (id == 0 || !connection.connected()) {
        printf("    no connection to the module\n");
        if (id != 0) qLink_Destroy(&id);
        return;
    }
    qPacket* request = qPacket_CreateWithData(MODULE, sizeof REQUEST - 2, REQUEST + 2);
    bench::Comparison c = bench::interleave(
        REPETITIONS, [&] { return through_link(id, request); }, [&] { return through_socket(connection); });
    bench::print_comparison("UEI round trip through the link", "us", 1.0, c, GOAL);
    qPacket_Destroy(&request);
    qLink_Destroy(&id);
}

}  // namespace

int main() {
    printf("UEI get round trip to the virtual module over TCP loopback: %d repetitions of %d round trips,\n"
           "link and bare socket interleaved, each repetition's median\n",
           REPETITIONS, ROUND_TRIPS);
    pass(bench::Placement::OneCpu);
    pass(bench::Placement::AllCpus);
    return 0;
}
