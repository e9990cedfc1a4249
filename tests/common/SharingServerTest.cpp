// The link sharing server over a scripted module: client links connect to it over ZeroMQ, and the
// test plays the module at the far end of the shared link, so it sees exactly which bytes reach
// the module and when. Each test runs in a network of its own: the server answers discovery on
// the loopback multicast group, or with beacons on a veth pair.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <dirent.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "PeerLink.h"
#include "PrivateNetwork.h"
#include "discover.h"
#include "qLinkManagerInternal.h"
#include "qServer_ZeroMQ.h"
#include "qHandles.h"

using namespace std::chrono_literals;
using namespace test_support;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* HOST_SIDE = "10.77.0.1";
constexpr const char* PEER_SIDE = "10.77.0.2";

uint32_t address(const char* text) {
    in_addr value{};
    inet_pton(AF_INET, text, &value);
    return value.s_addr;
}

using Packet = qPacketHandle;

std::string wire_of(const qPacket* packet) {
    std::string wire{static_cast<char>(packet->address), static_cast<char>(packet->length)};
    wire.append(reinterpret_cast<const char*>(packet->data), packet->length);
    return wire;
}

// A byte-array part of 24 value bytes (a full packet) for module 2: command 3, option 0x82, index 0x21.
std::string byte_array_part(uint8_t sequence_byte, uint8_t fill) {
    return bytes("02 1C 03 82 21") + std::string(24, static_cast<char>(fill)) + std::string(1, static_cast<char>(sequence_byte));
}

struct Recorder {
    std::vector<linkSpec> specs;
    static bool callback(const linkSpec* spec, bool* found, void* reference) {
        static_cast<Recorder*>(reference)->specs.push_back(*spec);
        *found = true;
        return true;
    }
};

size_t entries_in(const char* directory) {
    size_t count = 0;
    if (DIR* listing = opendir(directory)) {
        while (readdir(listing) != nullptr) ++count;
        closedir(listing);
    }
    return count;
}

// The count once it has not changed for 200 ms (at most 3 s).
size_t settled_count(const char* directory) {
    size_t count = entries_in(directory);
    auto stable_since = Clock::now();
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() - stable_since < 200ms && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        size_t now = entries_in(directory);
        if (now != count) stable_since = Clock::now();
        count = now;
    }
    return count;
}

bool count_comes_back(const char* directory, size_t expected) {
    const auto deadline = Clock::now() + 3s;
    while (entries_in(directory) > expected) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class SharingServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string problem = enter_process_private_network();
        if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out";
        add_veth_pair({"vm0", HOST_SIDE, "vm1", PEER_SIDE});
        module = std::make_unique<PeerLink>();
        ASSERT_TRUE(module->started()) << module->start_failure;
    }

    void TearDown() override {
        for (qLinkID& client : clients) qLink_Destroy(&client);
        if (server != nullptr) qServer_Destroy(&server);
        module.reset();
    }

    void start_server(bool local_only = true, uint32_t interface = 0) {
        server = qServer_Create(module->id, interface, local_only);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(qServer_Start(server), qErrNone);
        ASSERT_EQ(qServer_GetPort(server, &port), qErrNone);
        ASSERT_NE(port, 0);
    }

    qLinkID connect_client() {
        qLinkID id = qLink_CreateClient(loopback_address(), port, 0);
        EXPECT_NE(id, 0u);
        clients.push_back(id);
        return id;
    }

    static void send(qLinkID client, const std::string& wire) {
        Packet packet(qPacket_CreateWithData(static_cast<uint8_t>(wire[0]), static_cast<uint8_t>(wire[1]),
                                             reinterpret_cast<const uint8_t*>(wire.data()) + 2));
        ASSERT_EQ(qLink_PutPacket(client, packet.get()), qErrNone);
    }

    // The next packet the client received, as hexadecimal text ("" when none came in time).
    static std::string reply(qLinkID client, std::chrono::milliseconds timeout = 1000ms) {
        Packet packet(qLink_AwaitPacket(client, static_cast<uint32_t>(timeout.count())));
        return packet ? hex(wire_of(packet.get())) : "";
    }

    std::unique_ptr<PeerLink> module;
    qServer* server = nullptr;
    uint16_t port = 0;
    std::vector<qLinkID> clients;
};

}  // namespace

// Requests from several clients reach the module one at a time, and each reply goes to the client
// that asked, a reply with a single data byte (three bytes, like a server command) included.
// Force-routes from clients never reach the module, and no reply is waited for on their behalf.
TEST_F(SharingServer, EachReplyGoesToTheClientThatAsked) {
    start_server();
    qLinkID first = connect_client();
    qLinkID second = connect_client();
    ASSERT_EQ(qLink_ForceRoute(first, 1), qErrNone);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        send(first, bytes("02 01 0A"));
        send(second, bytes("02 03 03 49 20"));
        // The module answers whichever request comes first; the other comes only after that.
        for (int request = 0; request < 2; ++request) {
            std::string head = module->peer.receive(3);
            if (head == bytes("02 01 0A")) {
                module->peer.send(bytes("02 01 1A"));
            } else {
                ASSERT_EQ(hex(head + module->peer.receive(2)), "02 03 03 49 20");
                module->peer.send(bytes("02 07 03 09 00 40 F5 84 9A"));
            }
        }
        EXPECT_EQ(reply(first), "02 01 1A");
        EXPECT_EQ(reply(second), "02 07 03 09 00 40 F5 84 9A");
    }
    EXPECT_EQ(hex(module->peer.receive_until_quiet(100ms)), "") << "the clients' force-routes stay at the server";
    EXPECT_EQ(reply(first, 50ms), "");
    EXPECT_EQ(reply(second, 50ms), "");
}

// UEI requests from several clients reach the module without waiting for each other's replies.
// Each reply goes to the oldest request still waiting with the same module, command, option and
// index: replies with one header come in request order, one with another header may pass them.
TEST_F(SharingServer, SeveralRequestsAreAtTheModuleAtOnce) {
    start_server();
    struct Case {
        const char* request;
        const char* reply;
    };
    // Two reads of the serial number and one of the model, answered model first.
    const Case cases[] = {
        {"02 03 03 49 20", "02 07 03 09 00 40 F5 84 9A"},
        {"02 03 03 49 20", "02 07 03 09 00 11 22 33 44"},
        {"02 03 03 48 20", "02 04 03 08 00 13"},
    };
    std::vector<qLinkID> asking;
    for (const Case& each : cases) {
        asking.push_back(connect_client());
        send(asking.back(), bytes(each.request));
        EXPECT_EQ(module->peer.expect(bytes(each.request)), "") << each.request << " waited for an earlier reply";
    }
    for (size_t i : {2, 0, 1}) module->peer.send(bytes(cases[i].reply));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(reply(asking[i]), cases[i].reply) << "client " << i;
    for (qLinkID client : asking) EXPECT_EQ(reply(client, 50ms), "");
}

// A reply that comes after its request was given up goes to nobody, not even to a later client
// whose request carries the same header, and neither does any later part of a late byte array;
// that client gets its own reply.
TEST_F(SharingServer, LateReplyAfterAGiveUpGoesToNobody) {
    start_server();
    const std::string late_byte_array = bytes("02 1C 03 09 00") + std::string(24, '\x11') + bytes("80") +
                                        bytes("02 1C 03 09 00") + std::string(24, '\x22') + bytes("81") +
                                        bytes("02 05 03 09 00 33 02");
    for (const std::string& late : {bytes("02 07 03 09 00 0B AD 0B AD"), late_byte_array}) {
        SCOPED_TRACE(hex(late).substr(0, 20));
        qLinkID given_up = connect_client();
        qLinkID later = connect_client();
        send(given_up, bytes("02 03 03 49 20"));
        EXPECT_EQ(module->peer.expect(bytes("02 03 03 49 20")), "");
        // Past the 2000 ms the server waits for a reply.
        EXPECT_EQ(reply(given_up, 2300ms), "");
        send(later, bytes("02 03 03 49 20"));
        EXPECT_EQ(module->peer.expect(bytes("02 03 03 49 20")), "");
        module->peer.send(late + bytes("02 07 03 09 00 40 F5 84 9A"));
        EXPECT_EQ(reply(later), "02 07 03 09 00 40 F5 84 9A");
        EXPECT_EQ(reply(later, 50ms), "");
        EXPECT_EQ(reply(given_up, 50ms), "");
    }
}

// After a flush the clients then waiting get nothing, and the replies still owed to them are not
// handed to the clients that ask next.
TEST_F(SharingServer, FlushedClientsGetNoReplyAndNobodyElseGetsTheirs) {
    start_server();
    qLinkID flushed = connect_client();
    qLinkID next = connect_client();
    send(flushed, bytes("02 01 0A"));
    EXPECT_EQ(module->peer.expect(bytes("02 01 0A")), "");
    ASSERT_EQ(qServer_FlushFIFO(server), qErrNone);
    send(next, bytes("02 01 0B"));
    module->peer.send(bytes("02 01 1A"));
    EXPECT_EQ(module->peer.expect(bytes("02 01 0B")), "");
    module->peer.send(bytes("02 01 1B"));
    EXPECT_EQ(reply(next), "02 01 1B");
    EXPECT_EQ(reply(flushed, 50ms), "");
}

// A client's byte array is held at the server until its last part, then goes to the module in one
// piece: a request from another client sent in between reaches the module first, never between
// the parts.
TEST_F(SharingServer, ByteArrayReachesTheModuleWhole) {
    start_server();
    qLinkID sender = connect_client();
    qLinkID other = connect_client();
    send(sender, byte_array_part(0x80, 0x11));
    send(sender, byte_array_part(0x81, 0x22));
    // Not part of the array: it passes, which also shows that the two parts came before it.
    send(sender, bytes("02 01 49"));
    EXPECT_EQ(module->peer.expect(bytes("02 01 49")), "");
    module->peer.send(bytes("02 01 59"));
    EXPECT_EQ(reply(sender), "02 01 59");

    send(other, bytes("02 03 03 49 20"));
    EXPECT_EQ(module->peer.expect(bytes("02 03 03 49 20")), "");
    module->peer.send(bytes("02 07 03 09 00 40 F5 84 9A"));
    EXPECT_EQ(reply(other), "02 07 03 09 00 40 F5 84 9A");

    const std::string last = bytes("02 06 03 82 21 33 33 02");
    send(sender, last);
    EXPECT_EQ(module->peer.expect(byte_array_part(0x80, 0x11) + byte_array_part(0x81, 0x22) + last), "");
    module->peer.send(bytes("02 04 03 C2 21 55"));
    EXPECT_EQ(reply(sender), "02 04 03 C2 21 55");
    EXPECT_EQ(reply(other, 50ms), "");
}

// A byte array longer than the link's queue and than one round of sequence numbers (which wrap
// after 127) still reaches the module whole and in order.
TEST_F(SharingServer, LongByteArrayReachesTheModuleWhole) {
    start_server();
    qLinkID sender = connect_client();
    ASSERT_NE(sender, 0u);
    constexpr int PARTS = 1200;
    std::string expected;
    auto received = std::async(std::launch::async, [&] { return module->peer.receive(PARTS * 30 - 22, 20000ms); });
    for (int part = 0; part < PARTS; ++part) {
        uint8_t sequence = part % 128;
        std::string wire = part + 1 < PARTS ? byte_array_part(0x80 | sequence, static_cast<uint8_t>(part))
                                            : bytes("02 06 03 82 21 33 33") + std::string(1, static_cast<char>(sequence));
        expected += wire;
        // The client's own queue is paced here as the object layer paces it.
        while (qPacketFifo_GetLength(sGetLink(sender)->outbound) >= 500) std::this_thread::sleep_for(1ms);
        send(sender, wire);
    }
    std::string arrived = received.get();
    EXPECT_EQ(arrived.size(), expected.size());
    EXPECT_TRUE(arrived == expected) << "the parts reached the module in another order or incomplete";
    module->peer.send(bytes("02 04 03 C2 21 55"));
    EXPECT_EQ(reply(sender), "02 04 03 C2 21 55");
}

// Frames from a client that is not a client link: two packets in one frame (a pooled write) both
// go through; a frame that is not whole packets is dropped without leaving anyone waiting.
TEST_F(SharingServer, FramesAreSplitIntoPacketsAndBrokenFramesDropped) {
    start_server();
    zsock_t* raw = zsock_new_dealer(("tcp://127.0.0.1:" + std::to_string(port)).c_str());
    ASSERT_NE(raw, nullptr);
    zsock_set_rcvtimeo(raw, 1000);
    const std::string broken = bytes("02 05 03");
    zframe_t* frame = zframe_new(broken.data(), broken.size());
    zframe_send(&frame, raw, 0);
    const std::string pooled = bytes("02 01 0A 02 01 0B");
    frame = zframe_new(pooled.data(), pooled.size());
    zframe_send(&frame, raw, 0);

    for (const char* answer : {"02 01 1A", "02 01 1B"}) {
        EXPECT_EQ(hex(module->peer.receive(3)).substr(0, 6), "02 01 ");
        module->peer.send(bytes(answer));
        zframe_t* received = zframe_recv(raw);
        ASSERT_NE(received, nullptr);
        EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(zframe_data(received)), zframe_size(received))), answer);
        zframe_destroy(&received);
    }
    zsock_destroy(&raw);
}

// A request the module never answers is given up after 2000 ms: the next client's request waits
// behind it until then, gets its own reply, and the first client is never sent anyone's.
TEST_F(SharingServer, UnansweredRequestIsGivenUpAfterTwoSeconds) {
    start_server();
    qLinkID waiting = connect_client();
    qLinkID next = connect_client();
    send(waiting, bytes("02 01 0A"));
    EXPECT_EQ(module->peer.expect(bytes("02 01 0A")), "");
    const auto asked = Clock::now();
    send(next, bytes("02 01 0B"));
    EXPECT_EQ(module->peer.expect(bytes("02 01 0B"), 3000ms), "");
    const auto waited = Clock::now() - asked;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 2900ms);
    module->peer.send(bytes("02 01 1B"));
    EXPECT_EQ(reply(next), "02 01 1B");
    EXPECT_EQ(reply(waiting, 100ms), "");
}

// Stream samples gathered from the module go to every client that subscribed, at the module's
// next heartbeat, which the shared link still answers itself.
TEST_F(SharingServer, StreamSamplesReachEverySubscriber) {
    start_server();
    qLinkID subscribers[] = {connect_client(), connect_client()};
    qLinkID bystander = connect_client();
    for (qLinkID subscriber : subscribers) {
        send(subscriber, bytes("02 07 5D 81 20 00 00 03 05"));
        EXPECT_EQ(module->peer.expect(bytes("02 07 5D 81 20 00 00 03 05")), "");
        module->peer.send(bytes("02 03 5D C1 00"));
        EXPECT_EQ(reply(subscriber), "02 03 5D C1 00");
    }
    module->peer.send(bytes("02 07 03 05 41 00 00 00 2A 02 07 03 05 41 00 00 00 2B 02 02 00 00"));
    EXPECT_EQ(module->peer.expect(bytes("02 02 00 02")), "") << "the heartbeat is answered";
    for (qLinkID subscriber : subscribers) {
        EXPECT_EQ(reply(subscriber), "02 07 03 05 41 00 00 00 2A");
        EXPECT_EQ(reply(subscriber), "02 07 03 05 41 00 00 00 2B");
    }
    EXPECT_EQ(reply(bystander, 100ms), "");
}

// A server bound to the loopback interface is found by the search on this host, but only once it
// knows its module's model.
TEST_F(SharingServer, LocalServerAnswersTheMulticastQueryOnceItsModelIsKnown) {
    start_server();
    uint32_t interface = 0;
    ASSERT_EQ(qServer_GetInterface(server, &interface), qErrNone);
    EXPECT_EQ(interface, address("127.0.0.1"));
    Recorder before;
    EXPECT_EQ(qDiscovery_Enumerate_qEtherModules(Recorder::callback, &before, 0), 0);

    ASSERT_EQ(qServer_SetModel(server, 19), qErrNone);
    Recorder after;
    EXPECT_EQ(qDiscovery_Enumerate_qEtherModules(Recorder::callback, &after, 0), 1);
    ASSERT_EQ(after.specs.size(), 1u);
    EXPECT_EQ(after.specs[0].type, static_cast<uint32_t>(linkTypeQEther));
    EXPECT_EQ(after.specs[0].model, 19u);
    EXPECT_EQ(after.specs[0].transport.ip.address, address("127.0.0.1"));
    EXPECT_EQ(after.specs[0].transport.ip.port, port);

    // What the search hands out reaches the server.
    qLinkID client = qLink_CreateClient(after.specs[0].transport.ip.address, port, 0);
    ASSERT_NE(client, 0u);
    clients.push_back(client);
    send(client, bytes("02 01 0A"));
    EXPECT_EQ(module->peer.expect(bytes("02 01 0A")), "");
}

// A server on a network interface answers discovery beacons there with its record.
TEST_F(SharingServer, ServerOnANetworkAnswersTheDiscoveryBeacon) {
    start_server(false, address(HOST_SIDE));
    ASSERT_EQ(qServer_SetModel(server, 19), qErrNone);
    Recorder recorder;
    EXPECT_EQ(qDiscovery_Enumerate_qEtherModules(Recorder::callback, &recorder, address(HOST_SIDE)), 1);
    ASSERT_EQ(recorder.specs.size(), 1u);
    EXPECT_EQ(recorder.specs[0].transport.ip.address, address(HOST_SIDE));
    EXPECT_EQ(recorder.specs[0].transport.ip.port, port);
    qLinkID client = qLink_CreateClient(address(HOST_SIDE), port, 0);
    EXPECT_NE(client, 0u);
    clients.push_back(client);
}

// Nobody listening, or a server that goes away: a client link is refused, or learns that its
// server is gone and stops waiting for replies.
TEST_F(SharingServer, ClientsLearnWhenTheServerIsGone) {
    {
        LoopbackListener closed;  // a port nobody listens on once this ends
        port = closed.port();
    }
    const auto refused = Clock::now();
    EXPECT_EQ(qLink_CreateClient(loopback_address(), port, 0), 0u);
    EXPECT_LT(Clock::now() - refused, 1500ms);

    start_server();
    qLinkID client = connect_client();
    ASSERT_EQ(qLink_GetStatus(client), qLinkStatusRunning);
    qServer_Destroy(&server);
    EXPECT_TRUE(status_becomes(client, qLinkStatusIOError, 2000ms));
}

// Starting and ending servers and clients leaves no thread and no descriptor behind.
TEST_F(SharingServer, LeavesNoThreadOrSocketBehind) {
    auto cycle = [&] {
        start_server();
        qLinkID client = connect_client();
        send(client, bytes("02 01 0A"));
        EXPECT_EQ(module->peer.expect(bytes("02 01 0A")), "");
        module->peer.send(bytes("02 01 1A"));
        EXPECT_EQ(reply(client), "02 01 1A");
        for (qLinkID& id : clients) qLink_Destroy(&id);
        clients.clear();
        qServer_Destroy(&server);
    };
    cycle();  // the messaging library keeps its own threads from its first use on
    // Sockets are closed by the messaging library's own thread shortly after they are destroyed.
    const size_t threads = settled_count("/proc/self/task");
    const size_t descriptors = settled_count("/proc/self/fd");
    for (int round = 0; round < 3; ++round) cycle();
    EXPECT_TRUE(count_comes_back("/proc/self/task", threads));
    EXPECT_TRUE(count_comes_back("/proc/self/fd", descriptors)) << entries_in("/proc/self/fd") << " descriptors, "
                                                                 << descriptors << " before";
}
