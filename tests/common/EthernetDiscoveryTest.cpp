// The Ethernet search inside a network of the test's own (a veth pair and the loopback): virtual
// modules and a small responder answer the request that goes out through every interface.
// Each search waits 2 s after the last reply, so the cases are few and each checks much.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "ByteText.h"
#include "ConditionWait.h"
#include "PrivateNetwork.h"
#include "UdpResponder.h"
#include "VirtualModuleProcess.h"
#include "discover.h"
#include "qHandles.h"

using namespace test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The two ends of the veth pair that ENTER_PRIVATE_NETWORK(true) creates; a found module's address
// must be one of them.
constexpr const char* HOST_SIDE = "10.77.0.1";
constexpr const char* PEER_SIDE = "10.77.0.2";
// Group and port the discovery request is sent to, and the port replies come back on; the
// responder listens on the first pair, the flood thread sends to REPLY_PORT.
constexpr const char* REQUEST_GROUP = "232.2.2.2";
constexpr uint16_t REQUEST_PORT = 9888;
constexpr uint16_t REPLY_PORT = 9889;

// Wrapped in do-while(false) so a use is one statement; GTEST_SKIP returns from the test body
// itself, which a helper function could not do, and with_veth false leaves only the loopback.
#define ENTER_PRIVATE_NETWORK(with_veth)                                                                      \
    do {                                                                                                      \
        std::string problem = enter_private_network();                                                        \
        if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out"; \
        if (with_veth) add_veth_pair({"vm0", HOST_SIDE, "vm1", PEER_SIDE});                                   \
    } while (false)

// Turns a network-order address into dotted text to compare with HOST_SIDE and PEER_SIDE; the
// buffer starts zeroed, so a failed conversion gives an empty string.
std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr value{address};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

// Copies every spec the search hands to the callback so the test can check them after the search
// returns; go_on is what the callback returns, and false asks the search to stop.
struct Recorder {
    std::vector<linkSpec> specs;
    bool go_on = true;

    static bool callback(const linkSpec* spec, bool* found, void* reference) {
        auto* self = static_cast<Recorder*>(reference);
        self->specs.push_back(*spec);
        *found = true;
        return self->go_on;
    }
};

using Spec = qLinkSpecHandle;

// A blocking TCP connect: true only when something accepts at that address and port; a failed
// socket() gives fd -1, the connect then fails, and false is returned.
bool can_connect(uint32_t address, uint32_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = address;
    target.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return connected;
}

// The serial as text for the module's command line and as a number to match the linkSpec.
struct ModuleIdentity {
    const char* serial;
    uint32_t serial_number;
    uint32_t address;
    uint32_t model;
};

}  // namespace

TEST(EthernetDiscovery, FindsEveryVirtualModuleWithWhatItReported) {
    ENTER_PRIVATE_NETWORK(true);
    // Different addresses and models, so each spec can only match its own module's fields.
    const ModuleIdentity identities[] = {{"40F5849A", 0x40F5849A, 6, 19}, {"4E560002", 0x4E560002, 8, 5}};
    std::vector<std::unique_ptr<VirtualModuleProcess>> modules;
    for (const ModuleIdentity& identity : identities) {
        modules.push_back(std::make_unique<VirtualModuleProcess>(std::vector<std::string>{
            "--tcp", "0.0.0.0:0", "--discovery", "vm0", "--serial", identity.serial, "--address",
            std::to_string(identity.address), "--model", std::to_string(identity.model)}));
    }

    Recorder recorder;
    uint8_t count = qDiscovery_EnumerateModules(linkTypeTCPIP, Recorder::callback, &recorder, 0);
    EXPECT_EQ(count, recorder.specs.size()) << "every reply counts: one heard on two interfaces counts twice";
    std::map<uint32_t, linkSpec> found;
    // Keyed by serial, so a module heard on two interfaces leaves one entry; hence exactly two
    // entries for two modules.
    for (const linkSpec& spec : recorder.specs) found[spec.serialNumber] = spec;
    ASSERT_EQ(found.size(), 2u);
    for (size_t i = 0; i < modules.size(); ++i) {
        const ModuleIdentity& identity = identities[i];
        SCOPED_TRACE(identity.serial);
        ASSERT_TRUE(found.count(identity.serial_number));
        const linkSpec& spec = found[identity.serial_number];
        EXPECT_EQ(spec.type, static_cast<uint32_t>(linkTypeTCPIP));
        EXPECT_EQ(spec.moduleAddress, identity.address);
        EXPECT_EQ(spec.routerAddress, identity.address);
        EXPECT_EQ(spec.routerSerialNumber, identity.serial_number);
        EXPECT_EQ(spec.model, identity.model);
        // The virtual module was told port 0, so this is whatever port the kernel gave it.
        EXPECT_EQ(spec.transport.ip.port, modules[i]->tcp_port());
        EXPECT_TRUE(dotted(spec.transport.ip.address) == HOST_SIDE || dotted(spec.transport.ip.address) == PEER_SIDE)
            << dotted(spec.transport.ip.address);
        EXPECT_TRUE(can_connect(spec.transport.ip.address, spec.transport.ip.port)) << "the link specifier leads to the module";
    }

    // The handle owns the returned spec; null means no reply carried this serial.
    Spec second(qDiscovery_FindModule(linkTypeTCPIP, 0x4E560002, 0));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->type, static_cast<uint32_t>(linkTypeTCPIP));
    EXPECT_EQ(second->moduleAddress, 8u) << "the module's fields, not the request's";
    EXPECT_EQ(second->model, 5u);
    EXPECT_EQ(second->transport.ip.port, modules[1]->tcp_port());
    EXPECT_NE(second->transport.ip.address, 0u);

    // A serial no virtual module has yields no spec.
    EXPECT_EQ(Spec(qDiscovery_FindModule(linkTypeTCPIP, 0x12345678, 0)), nullptr);
}

TEST(EthernetDiscovery, ACallbackThatStopsAtOnceEndsTheSearch) {
    ENTER_PRIVATE_NETWORK(true);
    VirtualModuleProcess module({"--tcp", "127.0.0.1:0", "--discovery", "vm0", "--serial", "40F5849A"});

    Recorder recorder;
    // Stopping at the first callback must end the search without the usual 2 s wait for more
    // replies.
    recorder.go_on = false;
    auto started = Clock::now();
    EXPECT_EQ(qDiscovery_EnumerateModules(linkTypeTCPIP, Recorder::callback, &recorder, 0), 1);
    EXPECT_LT(Clock::now() - started, 1500ms) << "no wait for further replies";
    ASSERT_EQ(recorder.specs.size(), 1u);
    EXPECT_EQ(recorder.specs[0].serialNumber, 0x40F5849Au);
}

TEST(EthernetDiscovery, RequestsGoThroughEveryInterfaceButLoopbackAndShortRepliesLackTheModel) {
    ENTER_PRIVATE_NETWORK(true);
    // A module answering with its first 12 bytes only, and a stray 3-byte datagram that carries
    // no serial number at all.
    // It listens on the loopback too, where no request may arrive.
    auto answer = [](const UdpDatagram& request) {
        std::vector<UdpDatagram> answers;
        if (request.address == HOST_SIDE) {
            answers.push_back({bytes_of("02 0A 39 30 4D 3C 2B 1A 00 00 00 00"), request.address, REPLY_PORT});
            answers.push_back({bytes_of("02 0A 39"), request.address, REPLY_PORT});
        }
        return answers;
    };
    // Listening on the loopback as well lets a request wrongly sent there show up in requests().
    UdpResponder responder(REQUEST_PORT, REQUEST_GROUP, {HOST_SIDE, PEER_SIDE, "127.0.0.1"}, answer);

    Recorder recorder;
    EXPECT_EQ(qDiscovery_EnumerateModules(linkTypeTCPIP, Recorder::callback, &recorder, 0), 1);
    ASSERT_EQ(recorder.specs.size(), 1u);
    const linkSpec& spec = recorder.specs[0];
    EXPECT_EQ(spec.serialNumber, 0x1A2B3C4Du);
    EXPECT_EQ(spec.moduleAddress, 10u);
    EXPECT_EQ(spec.transport.ip.port, 12345u);
    EXPECT_EQ(spec.model, 255u) << "a reply that ends before the model code";

    std::set<std::string> senders;
    for (const UdpDatagram& request : responder.requests()) {
        senders.insert(request.address);
        // Every request is 16 bytes with a first byte of 1, whichever interface it went through.
        EXPECT_EQ(request.bytes.size(), 16u);
        EXPECT_EQ(request.bytes.at(0), 1) << "a request starts with 1";
    }
    EXPECT_EQ(senders, (std::set<std::string>{HOST_SIDE, PEER_SIDE})) << "one request per interface, none on loopback";
}

TEST(EthernetDiscovery, NothingIsSentOrAwaitedWithoutAnInterfaceButLoopback) {
    ENTER_PRIVATE_NETWORK(false);
    // With no veth pair, only the loopback is left to listen on.
    UdpResponder responder(REQUEST_PORT, REQUEST_GROUP, {"127.0.0.1"}, [](const UdpDatagram&) {
        return std::vector<UdpDatagram>{};
    });
    Recorder recorder;
    auto started = Clock::now();
    EXPECT_EQ(qDiscovery_EnumerateModules(linkTypeTCPIP, Recorder::callback, &recorder, 0), 0);
    EXPECT_LT(Clock::now() - started, 1500ms) << "no reply wait when no request went out";
    // A datagram of the test's own after the search: once it has arrived, whatever the search had
    // sent to the same port would have arrived before it.
    const Bytes marker = bytes_of("4D 41 52 4B");
    // UDP on the loopback arrives in send order, so once the marker is seen, any earlier request
    // would have been recorded first.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(REQUEST_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(marker.size()));
    ::close(fd);
    ASSERT_TRUE(becomes_true([&] { return !responder.requests().empty(); }));
    const std::vector<UdpDatagram> received = responder.requests();
    // The marker is the only datagram, so the search sent none.
    ASSERT_EQ(received.size(), 1u) << "the search sent nothing";
    EXPECT_EQ(received[0].bytes, marker);
}

TEST(EthernetDiscovery, RepliesThatNeverStopCannotHoldTheSearch) {
    ENTER_PRIVATE_NETWORK(true);
    // A peer that sends a reply every 300 ms for as long as anyone listens.
    std::atomic<bool> flooding{true};
    // Sends a complete reply every 300 ms for up to 200 rounds (about a minute), so a search that
    // waited for 2 s of silence would never end on its own.
    std::thread flood([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(REPLY_PORT);
        inet_pton(AF_INET, HOST_SIDE, &target.sin_addr);
        // Serial 0x40F5849A, address 6, port 12345 and model 0x13, read low byte first.
        Bytes reply = bytes_of("02 06 39 30 9A 84 F5 40 00 00 00 00 13 00 00 00");
        for (int sent = 0; flooding && sent < 200; ++sent) {
            ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
            std::this_thread::sleep_for(300ms);
        }
        ::close(fd);
    });

    Recorder recorder;
    auto started = Clock::now();
    qDiscovery_EnumerateModules(linkTypeTCPIP, Recorder::callback, &recorder, 0);
    auto took = Clock::now() - started;
    // Set only once the search has returned; the flood thread sees it within one 300 ms sleep.
    flooding = false;
    flood.join();
    EXPECT_LT(took, 15s);
    // At one reply per 300 ms, more than 10 specs means replies kept being handed over during the
    // search.
    EXPECT_GT(recorder.specs.size(), 10u) << "replies were taken while they came";
}
