// Links from creation to destruction: the table, use counts, start and stop, reset, and the
// module identification queries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include "PeerLink.h"
#include "qLinkManagerInternal.h"

using namespace std::chrono_literals;
using namespace test_support;
using Clock = std::chrono::steady_clock;

namespace {

// Reset at the start of the test that uses it, then compared after the failed create.
std::atomic<int> broken_streams_deleted{0};

// A stream whose reads and writes always fail with qErrIO, so a link on it can never start; its
// delete callback counts how often it is released.
qErr broken_get(uint8_t*, void*) { return qErrIO; }
qErr broken_write(const uint8_t*, size_t, void*) { return qErrIO; }
qErr broken_delete(void*) {
    ++broken_streams_deleted;
    return qErrNone;
}

// qPacket_Destroy takes the address of the pointer, so the deleter passes its local copy's
// address.
struct PacketDeleter {
    void operator()(qPacket* packet) const { qPacket_Destroy(&packet); }
};
using Packet = std::unique_ptr<qPacket, PacketDeleter>;

// The first two bytes of wire become the packet's two header arguments and the data pointer starts
// after them: "04 03 01 02 03" gives 04, 03 and data 01 02 03; wire needs at least two bytes.
Packet make_packet(const std::string& wire) {
    return Packet(qPacket_CreateWithData(static_cast<uint8_t>(wire[0]), static_cast<uint8_t>(wire[1]),
                                         reinterpret_cast<const uint8_t*>(wire.data()) + 2));
}

// A filter that takes every packet.
bool accept_all(const qPacket*, void*) { return true; }

// A TCP/IP link to the listener and the peer at its far end, which has seen the start's
// force-route 1; id 0 or no peer when that did not work.
struct TcpLink {
    // Zero when qLink_CreateTCPIP failed.
    qLinkID id = 0;
    // Null when no connection arrived or the peer did not first see force-route on.
    std::unique_ptr<ScriptedPeer> peer;
};

TcpLink open_tcp_link(LoopbackListener& listener) {
    TcpLink link;
    link.id = qLink_CreateTCPIP(loopback_address(), listener.port());
    if (link.id != 0) link.peer = listener.accept_peer();
    // expect returns an empty string on a match, so any text means the start was wrong and the
    // peer is dropped.
    if (link.peer != nullptr && !link.peer->expect(force_route_on()).empty()) link.peer.reset();
    return link;
}

}  // namespace

TEST(LinkLifecycle, StartAnnouncesTheLinkAndStopSendsWhatIsQueuedThenForceRouteOff) {
    PeerLink link;
    ASSERT_TRUE(link.started()) << link.start_failure;
    EXPECT_EQ(qLink_GetStatus(link.id), qLinkStatusRunning);

    Packet request = make_packet(bytes("04 03 01 02 03"));
    ASSERT_EQ(qLink_PutPacket(link.id, request.get()), qErrNone);
    qLinkID id = link.id;
    // Destroy zeroes the caller's id, so a copy is kept to ask the status afterwards.
    EXPECT_EQ(qLink_Destroy(&link.id), qErrNone);
    EXPECT_EQ(link.id, 0u);
    // The queued packet goes out before force-route off, and nothing follows them.
    EXPECT_EQ(link.peer.expect(bytes("04 03 01 02 03") + force_route_off()), "");
    EXPECT_EQ(link.peer.receive_until_quiet(20ms), "");
    EXPECT_EQ(qLink_GetStatus(id), qLinkStatusNoStream);
    // Destroying the same id a second time is refused.
    EXPECT_EQ(qLink_Destroy(&id), qErrParam);
}

TEST(LinkLifecycle, UnknownIdsAreRefusedAndIdsAreNeverReused) {
    // A high id no link in this run is expected to have.
    const qLinkID unknown = 0xFFFFFF00;
    qLinkID id = unknown;
    EXPECT_EQ(qLink_GetStatus(unknown), qLinkStatusNoStream);
    EXPECT_EQ(qLink_Destroy(&id), qErrParam);
    // The id is zeroed even though the destroy was refused.
    EXPECT_EQ(id, 0u);
    Packet packet = make_packet(bytes("04 00"));
    EXPECT_EQ(qLink_PutPacket(unknown, packet.get()), qErrParam);
    EXPECT_EQ(qLink_GetPacket(unknown), nullptr);
    EXPECT_EQ(qLink_AwaitPacket(unknown, 10), nullptr);
    EXPECT_EQ(qLink_AwaitFirst(unknown, accept_all, nullptr, 10), nullptr);
    EXPECT_EQ(qLink_DrainPackets(unknown, accept_all, nullptr), 0u);
    EXPECT_EQ(qLink_InstallUserPacketFilter(unknown, accept_all, nullptr), qErrParam);
    EXPECT_EQ(qLink_EnablePooledPackets(unknown, true), qErrParam);
    EXPECT_EQ(qLink_Reset(unknown), qErrParam);
    // Port 1 with no callbacks gives no server link.
    EXPECT_EQ(qLink_CreateServer(1, nullptr, nullptr, false), 0u);
    EXPECT_EQ(qLink_CreateClient(loopback_address(), 1, unknown), 0u) << "a reference that names no link";

    qLinkID first = 0;
    {
        PeerLink link;
        ASSERT_TRUE(link.started()) << link.start_failure;
        first = link.id;
        EXPECT_EQ(qLink_PutPacket(link.id, nullptr), qErrParam);
    }
    PeerLink second;
    ASSERT_TRUE(second.started()) << second.start_failure;
    // A new link gets a higher id than the destroyed one, so an id is not handed out twice.
    EXPECT_GT(second.id, first);
}

TEST(LinkLifecycle, LinksToOneModuleShareOneLinkUntilTheLastUseEnds) {
    LoopbackListener listener;
    auto [first, peer] = open_tcp_link(listener);
    ASSERT_NE(first, 0u);
    ASSERT_NE(peer, nullptr);

    // Same address and port returns the same id and opens no second connection, which the 50 ms
    // accept confirms.
    qLinkID second = qLink_CreateTCPIP(loopback_address(), listener.port());
    EXPECT_EQ(second, first);
    EXPECT_EQ(listener.accept_peer(50ms), nullptr);  // no second connection

    EXPECT_EQ(qLink_Destroy(&first), qErrNone);
    EXPECT_EQ(qLink_GetStatus(second), qLinkStatusRunning);
    // The heartbeat 04 02 00 00 is answered with 04 02 00 02 while one use remains.
    peer->send(bytes("04 02 00 00"));
    EXPECT_EQ(peer->expect(bytes("04 02 00 02")), "");  // still served, no force-route 0

    qLinkID last = second;
    EXPECT_EQ(qLink_Destroy(&second), qErrNone);
    EXPECT_EQ(peer->expect(force_route_off()), "");
    EXPECT_EQ(qLink_GetStatus(last), qLinkStatusNoStream);
    // The last destroy removes the table entry keyed by the address.
    EXPECT_EQ(sLookupEntryByIdentifier(loopback_address()), nullptr);
}

TEST(LinkLifecycle, ModulesOnOneAddressWithOtherPortsGetLinksOfTheirOwn) {
    LoopbackListener first_module;
    LoopbackListener second_module;
    // Two listeners on the loopback differ only in port; each gets its own link, and destroying
    // one leaves the other running.
    auto [first, first_peer] = open_tcp_link(first_module);
    auto [second, second_peer] = open_tcp_link(second_module);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    ASSERT_NE(second_peer, nullptr);
    EXPECT_EQ(qLink_Destroy(&first), qErrNone);
    EXPECT_EQ(qLink_GetStatus(second), qLinkStatusRunning);
    EXPECT_EQ(qLink_Destroy(&second), qErrNone);
}

TEST(LinkLifecycle, LinksThatCannotConnectLeaveNothingBehind) {
    uint16_t closed_port;
    {
        LoopbackListener gone;
        // The listener is gone when the scope ends, so connects to its port are refused.
        closed_port = gone.port();
    }
    EXPECT_EQ(qLink_CreateTCPIP(loopback_address(), closed_port), 0u);
    EXPECT_EQ(sLookupEntryByIdentifier(loopback_address()), nullptr);

    const uint32_t serial_identifier = 0x5E71A100;
    // A device path that does not exist creates no link and no entry.
    EXPECT_EQ(qLink_CreateSerial(serial_identifier, "/dev/no-such-port", 9600), 0u);
    EXPECT_EQ(sLookupEntryByIdentifier(serial_identifier), nullptr);
}

TEST(LinkLifecycle, SerialLinkWithAnUnlistedRateLeavesNoEntryAndAListedOneWorks) {
    int controller = -1;
    int port = -1;
    char name[256] = {};
    // The controller side plays the module; the other side is closed because the link opens the
    // port by its name.
    ASSERT_EQ(openpty(&controller, &port, name, nullptr, nullptr), 0);
    close(port);  // the link opens the port by its name
    auto peer = ScriptedPeer::adopt(controller);
    const uint32_t identifier = 0x5E71A101;

    // 300 is not an accepted rate: no link and no table entry.
    EXPECT_EQ(qLink_CreateSerial(identifier, name, 300), 0u);
    EXPECT_EQ(sLookupEntryByIdentifier(identifier), nullptr);

    qLinkID id = qLink_CreateSerial(identifier, name, 9600);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(peer->expect(force_route_on()), "");
    // Heartbeat 04 02 00 01 is answered with 04 02 00 03.
    peer->send(bytes("04 02 00 01"));
    EXPECT_EQ(peer->expect(bytes("04 02 00 03")), "");
    // The same identifier returns the same id; two destroys are needed, and force-route off comes
    // only after the second.
    qLinkID again = qLink_CreateSerial(identifier, name, 9600);
    EXPECT_EQ(again, id);
    EXPECT_EQ(qLink_Destroy(&again), qErrNone);
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
    EXPECT_EQ(peer->expect(force_route_off()), "");
}

TEST(LinkLifecycle, ALinkThatNeverRunsFailsAfterTwoSecondsAndReleasesItsStream) {
    broken_streams_deleted = 0;
    // The create waits about 2 s for the link to run, then fails, releases the stream once and
    // leaves no entry.
    qStream* broken = qStream_Create(broken_get, nullptr, broken_write, broken_delete, nullptr);
    ASSERT_NE(broken, nullptr);
    auto start = Clock::now();
    EXPECT_EQ(qLink_Create(broken), 0u);
    EXPECT_GE(Clock::now() - start, 2000ms);
    EXPECT_EQ(broken_streams_deleted, 1);
    EXPECT_EQ(sLookupEntryByIdentifier(qLINK_STREAM_IDENTIFIER), nullptr);

    // A null stream is refused.
    EXPECT_EQ(qLink_Create(nullptr), 0u);
}

TEST(LinkLifecycle, ResetReconnectsATcpLinkAsNew) {
    LoopbackListener listener;
    auto [id, first] = open_tcp_link(listener);
    ASSERT_NE(id, 0u);
    ASSERT_NE(first, nullptr);
    // Filter, pooled packets and packet debug are set before the reset so the test can see they do
    // not survive it.
    ASSERT_EQ(qLink_InstallUserPacketFilter(id, accept_all, nullptr), qErrNone);
    ASSERT_EQ(qLink_EnablePooledPackets(id, true), qErrNone);
    ASSERT_EQ(qLink_PacketDebug_Enable(id), qErrNone);

    // The reset blocks until the new connection is brought in step, which needs the peer to
    // answer, so it runs on another thread.
    auto reset = std::async(std::launch::async, [&] { return qLink_Reset(id); });
    EXPECT_EQ(first->expect(force_route_off()), "");
    auto second = listener.accept_peer();
    ASSERT_NE(second, nullptr);
    // The new connection is brought in step before the reset returns.
    EXPECT_EQ(second->expect(force_route_on() + sync_round()), "");
    // The answer to the sync round, which lets the reset return.
    second->send(bytes("04 00 04 00"));
    EXPECT_EQ(reset.get(), qErrNone);
    EXPECT_EQ(qLink_GetStatus(id), qLinkStatusRunning);
    EXPECT_EQ(qLink_PacketDebug_Disable(id), qErrNotReady);  // no log after a reset
    // The filter went with the reset: heartbeats are answered again.
    second->send(bytes("04 02 00 00"));
    EXPECT_EQ(second->expect(bytes("04 02 00 02")), "");
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
}

TEST(LinkLifecycle, ResetOfALinkThatCannotBeRemadeFailsAtOnce) {
    // A PeerLink's link cannot be remade, so the reset fails with qErrParam well under a second,
    // leaves no stream, and the link can still be destroyed.
    PeerLink link;
    ASSERT_TRUE(link.started()) << link.start_failure;
    auto start = Clock::now();
    EXPECT_EQ(qLink_Reset(link.id), qErrParam);
    EXPECT_LT(Clock::now() - start, 1000ms);
    EXPECT_EQ(qLink_GetStatus(link.id), qLinkStatusNoStream);
    Packet packet = make_packet(bytes("04 00"));
    EXPECT_NE(qLink_PutPacket(link.id, packet.get()), qErrNone);
    EXPECT_EQ(qLink_Destroy(&link.id), qErrNone);
}

TEST(LinkIdentification, ModuleAddressAndModelComeFromTheModulesAnswers) {
    PeerLink link;
    ASSERT_TRUE(link.started()) << link.start_failure;
    struct Case {
        const char* answer;
        qErr result;
        uint8_t address;
    };
    // "06 00" gives address 6; "06 01 00" is refused with qErrIO and leaves the address at 0.
    for (const Case& c : {Case{"06 00", qErrNone, 6}, Case{"06 01 00", qErrIO, 0}}) {
        uint8_t address = 0;
        // The query waits for the peer's answer, so it runs on another thread while the test plays
        // the module.
        auto asked = std::async(std::launch::async, [&] { return _qLink_GetModuleAddress(link.id, &address); });
        EXPECT_EQ(link.peer.expect(bytes("AD 00")), "");
        link.peer.send(bytes(c.answer));
        EXPECT_EQ(asked.get(), c.result) << c.answer;
        EXPECT_EQ(address, c.address) << c.answer;
    }
    struct ModelCase {
        const char* answer;
        qErr result;
        uint8_t model;
    };
    // Only the first answer yields a model, 0x2A from its last byte; the second starts with 08
    // rather than the address 6 asked, and the third is one byte short.
    for (const ModelCase& c : {ModelCase{"06 04 03 08 00 2A", qErrNone, 0x2A}, ModelCase{"08 04 03 08 00 2A", qErrIO, 0},
                               ModelCase{"06 03 03 08 00", qErrIO, 0}}) {
        uint8_t model = 0;
        auto asked = std::async(std::launch::async, [&] { return _qLink_GetModel(link.id, 6, &model); });
        EXPECT_EQ(link.peer.expect(bytes("06 03 03 48 20")), "");
        link.peer.send(bytes(c.answer));
        EXPECT_EQ(asked.get(), c.result) << c.answer;
        EXPECT_EQ(model, c.model) << c.answer;
    }
    uint8_t address = 0;
    // With no answer queued, the query ends with qErrTimeout.
    EXPECT_EQ(_qLink_GetModuleAddress(link.id, &address), qErrTimeout);  // a silent module
}
