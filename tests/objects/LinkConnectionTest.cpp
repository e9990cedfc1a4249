// A Link from construction to disconnection: its configuration and specifier rules, connecting
// by transport, sharing another Link's engine link, and the module-address query.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FakeUsbBus.h"
#include "LinkTestSupport.h"

using namespace link_test;
using namespace test_support;

namespace {

// The status getStatus reports whenever a Link has no engine link: when it is new, after a
// disconnect, and after a failed connect.
constexpr int STATUS_NO_ENGINE_LINK = 8;

}  // namespace

TEST(LinkConfiguration, StartsUnconnectedWithTheDefaultsAndItsName) {
    Link link("first");
    EXPECT_STREQ(link.getName(), "first");
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.getStatus(), STATUS_NO_ENGINE_LINK);

    // enabled is set to false first, so the true value read back proves that getConfig overwrote
    // the record instead of leaving it untouched.
    qEtherConfig config;
    config.enabled = false;
    ASSERT_EQ(link.getConfig(&config), qErrNone);
    EXPECT_TRUE(config.enabled);
    EXPECT_TRUE(config.fallback);
    EXPECT_TRUE(config.localOnly);
    EXPECT_EQ(config.port, 0);
    const uint8_t loopback[] = {127, 0, 0, 1};  // network byte order, as a socket address holds it
    EXPECT_EQ(memcmp(&config.networkInterface, loopback, sizeof loopback), 0);
    EXPECT_EQ(link.getConfig(nullptr), qErrParam);

    linkSpec spec{};
    // A Link built from a name alone stores no specifier, so connect fails as a configuration
    // error before it tries any transport.
    EXPECT_EQ(link.getLinkSpecifier(&spec), qErrNotFound);
    EXPECT_EQ(link.connect(), qErrConfiguration);

    // A null name stays null, and a longer name is cut: 2000 'n' characters read back as 1024.
    EXPECT_EQ(Link(nullptr).getName(), nullptr);
    EXPECT_EQ(strlen(Link(std::string(2000, 'n').c_str()).getName()), 1024u);
}

// VirtualModuleLink holds a Link already given a TCP/IP specifier for its module's port, which the
// stored specifier below confirms.
TEST(LinkConfiguration, SpecifierAndConfigurationAreFixedWhileConnected) {
    VirtualModuleLink target;
    Link& link = target.link;
    ASSERT_EQ(link.connect(), qErrNone);
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.getStatus(), qLinkStatusRunning);

    qEtherConfig changed;
    changed.enabled = false;
    // While connected, each change is refused with its own code: configuration qErrMode, specifier
    // qErrBusy, and a second connect qErrConnection.
    EXPECT_EQ(link.setConfig(changed), qErrMode);
    EXPECT_EQ(link.setLinkSpecifier(usb_spec(1)), qErrBusy);
    EXPECT_EQ(link.connect(), qErrConnection);
    linkSpec stored{};
    ASSERT_EQ(link.getLinkSpecifier(&stored), qErrNone);
    EXPECT_EQ(stored.type, static_cast<uint32_t>(linkTypeTCPIP));
    EXPECT_EQ(stored.transport.ip.port, target.module.tcp_port());
    qEtherConfig config;
    ASSERT_EQ(link.getConfig(&config), qErrNone);
    EXPECT_TRUE(config.enabled);

    // Disconnecting keeps specifier and configuration, so the link connects again.
    EXPECT_EQ(link.disconnect(), qErrNone);
    EXPECT_EQ(link.getStatus(), STATUS_NO_ENGINE_LINK);
    // The configuration with sharing switched off is accepted once disconnected and does not stop
    // the TCP/IP link from connecting again.
    EXPECT_EQ(link.setConfig(changed), qErrNone);
    ASSERT_EQ(link.connect(), qErrNone);
    uei reply{};
    // Reading option 9 after reconnecting shows the link reaches the same module again
    // (0x4E560001).
    EXPECT_EQ(get_option(link, cmdSYSTEM, 9, &reply), qErrNone);
    EXPECT_EQ(reply.value.intVal, 0x4E560001u);
    EXPECT_EQ(link.disconnect(), qErrNone);
    EXPECT_EQ(link.setLinkSpecifier(usb_spec(1)), qErrNone);
}

// What connecting gives for each transport when nothing answers; nothing is left behind.
TEST(LinkConnect, ReportsEachTransportsFailureAndKeepsNoEngineLink) {
    // The listener is destroyed when the block ends, so closed_port is a loopback port that is no
    // longer listening. The TCP-based cases use it.
    uint16_t closed_port = 0;
    {
        LoopbackListener listener;
        closed_port = listener.port();
    }
    linkSpec serial{};
    serial.type = linkTypeSerial;
    serial.serialNumber = 0x4E560001;
    serial.transport.serial.baud = 115200;
    strcpy(serial.transport.serial.port, "/dev/no-such-serial-port");
    linkSpec qether = tcp_spec(closed_port);
    qether.type = linkTypeQEther;
    linkSpec unknown = tcp_spec(closed_port);
    // Type 9 is no transport the Link handles, so it fails with qErrMode instead of a connection
    // error.
    unknown.type = 9;

    struct Case {
        const char* what;
        linkSpec spec;
        bool sharing_enabled;
        qErr expected;
    } cases[] = {
        // The default configuration reaches USB modules through a sharing server of its own.
        {"USB through the sharing server, no such module", usb_spec(0x4E560001), true, qErrConnection},
        {"USB directly, no such module", usb_spec(0x4E560001), false, qErrConnection},
        {"networked link", qether, true, qErrConnection},
        {"networked link switched off", qether, false, qErrConfiguration},
        {"TCP/IP, nobody listening", tcp_spec(closed_port), true, qErrConnection},
        {"serial, no such port", serial, true, qErrConnection},
        {"unknown transport", unknown, true, qErrMode},
    };
    // Each case changes only enabled on a default configuration, so fallback and localOnly keep
    // their defaults.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Link link(c.spec, "failing");
        qEtherConfig config;
        config.enabled = c.sharing_enabled;
        ASSERT_EQ(link.setConfig(config), qErrNone);
        EXPECT_EQ(link.connect(), c.expected);
        EXPECT_FALSE(link.isConnected());
        EXPECT_EQ(link.getStatus(), STATUS_NO_ENGINE_LINK);
        qEtherConfig after;
        link.getConfig(&after);
        // The port is still 0 after the failure, as it was by default.
        EXPECT_EQ(after.port, 0);
    }
}

// A module on the (pretend) USB bus reached directly, as the update workflow does (the default
// configuration, through a sharing server, is LinkSharingTest's).
TEST(LinkConnect, UsbModuleIsReachedDirectlyWithSharingSwitchedOff) {
    // The pretend bus holds one device whose serial matches usb_spec(0x40F5849A). The responder
    // answers only the packet AD 00 and sends nothing for any other packet.
    FakeUsbBus bus;
    FakeUsbDevice device;
    device.serial = "40F5849A";
    FakeUsbDevice& attached = bus.add(device);
    bus.set_responder([](const std::string& packet) { return packet == bytes("AD 00") ? bytes("02 00") : ""; });

    Link link(usb_spec(0x40F5849A), "usb");
    qEtherConfig direct;
    direct.enabled = false;
    // Sharing and fallback are both off, so connect has to open the device on the bus itself.
    direct.fallback = false;
    ASSERT_EQ(link.setConfig(direct), qErrNone);
    ASSERT_EQ(link.connect(), qErrNone);
    EXPECT_TRUE(link.isConnected());
    // The device stays claimed while the link is connected and is released by disconnect.
    EXPECT_TRUE(attached.claimed);
    EXPECT_EQ(link.disconnect(), qErrNone);
    EXPECT_FALSE(attached.claimed);
}

TEST(LinkConnect, ThroughAnotherLinkSharesItsEngineLink) {
    VirtualModuleLink target;
    Link& router = target.link;
    Link unconnected("unconnected");
    Link routed(tcp_spec(target.module.tcp_port()), "routed");
    // A router that has never connected gives qErrInitialization, before the router's connect
    // below.
    EXPECT_EQ(routed.connectThroughLinkModule(unconnected), qErrInitialization);
    ASSERT_EQ(router.connect(), qErrNone);

    // Without a specifier nothing is created, and the router's link is not ours to end.
    {
        // This Link is destroyed at the end of the block, and the check after it shows the
        // router's connection survived.
        Link without_specifier("no specifier");
        EXPECT_EQ(without_specifier.connectThroughLinkModule(router), qErrConfiguration);
        EXPECT_FALSE(without_specifier.isConnected());
    }
    ASSERT_TRUE(router.isConnected());

    ASSERT_EQ(routed.connectThroughLinkModule(router), qErrNone);
    EXPECT_TRUE(routed.isConnected());
    // A Link already connected through the router cannot connect again.
    EXPECT_EQ(routed.connectThroughLinkModule(router), qErrConnection);
    // A value set through routed and read back through router shows that both reach the same
    // module.
    EXPECT_EQ(set_option(routed, cmdSIGNAL, SIGNAL_BYTE, ueiTypeByte, 0x5A), qErrNone);
    uei reply{};
    ASSERT_EQ(get_option(router, cmdSIGNAL, SIGNAL_BYTE, &reply), qErrNone);
    EXPECT_EQ(reply.value.byteVal, 0x5A);

    // Each holds a use of the one engine link: the router's goes on when the other goes.
    EXPECT_EQ(routed.disconnect(), qErrNone);
    EXPECT_TRUE(router.isConnected());
    EXPECT_EQ(get_option(router, cmdSIGNAL, SIGNAL_BYTE, &reply), qErrNone);
}

TEST(LinkConnect, ModuleAddressQueryAnswersTheModulesOwnAddress) {
    Link unconnected("unconnected");
    // address starts at 99, so the 0 read after the failure shows that the query clears its
    // output.
    uint8_t address = 99;
    EXPECT_EQ(unconnected.getModuleAddress(&address), qErrNotReady);
    EXPECT_EQ(address, 0);

    // The virtual module is started at address 6, so the answer comes from the module and is not a
    // default.
    VirtualModuleLink at_six({"--address", "6"});
    ASSERT_EQ(at_six.link.connect(), qErrNone);
    EXPECT_EQ(at_six.link.getModuleAddress(&address), qErrNone);
    EXPECT_EQ(address, 6);
    EXPECT_EQ(at_six.link.getModuleAddress(nullptr), qErrParam);
}

TEST(LinkConnect, ModuleAddressQueryWithoutAnAnswerIsNotReady) {
    // With --silent-sync the module sends no answer to the query, so it reports not ready and sets
    // the output to 0.
    VirtualModuleLink silent({"--silent-sync"});
    ASSERT_EQ(silent.link.connect(), qErrNone);
    uint8_t address = 99;
    EXPECT_EQ(silent.link.getModuleAddress(&address), qErrNotReady);
    EXPECT_EQ(address, 0);
}
