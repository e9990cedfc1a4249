// The Ethernet module's answer to the discovery request, read from datagrams of every length a
// socket can deliver: no field is read past the datagram, and one without a serial number is
// no module.
#include <gtest/gtest.h>

#include <cstring>

#include "ByteText.h"
#include "discoveryReply.h"

using test_support::bytes_of;
using test_support::Bytes;

TEST(DiscoveryReply, EachLengthGivesTheFieldsItHolds) {
    constexpr uint32_t SENDER = 0x0100007F;
    struct Case {
        const char* datagram;
        bool parsed;
        uint32_t serial;
        uint32_t address;
        uint32_t port;
        uint32_t model;
    } cases[] = {
        {"00 06 88 13 9A 84 F5 40 00 00 00 00 23 00 00 00", true, 0x40F5849A, 6, 5000, 0x23},
        // Bytes past the 16 a reply may hold are none of its fields.
        {"00 06 88 13 9A 84 F5 40 00 00 00 00 23 00 00 00 77 77", true, 0x40F5849A, 6, 5000, 0x23},
        {"00 06 88 13 9A 84 F5 40 00 00 00 00 23", true, 0x40F5849A, 6, 5000, 0x23},
        {"00 06 88 13 9A 84 F5 40 00 00 00 00", true, 0x40F5849A, 6, 5000, DISCOVERY_REPLY_NO_MODEL},
        {"00 06 88 13 9A 84 F5 40", true, 0x40F5849A, 6, 5000, DISCOVERY_REPLY_NO_MODEL},
        {"00 06 88 13 9A 84 F5", false, 0, 0, 0, 0},  // cut inside the serial number
        {"01", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datagram);
        const Bytes datagram = bytes_of(c.datagram);
        linkSpec spec;
        memset(&spec, 0xA5, sizeof spec);
        const linkSpec untouched = spec;
        ASSERT_EQ(discoveryReply_Parse(datagram.data(), datagram.size(), SENDER, &spec), c.parsed);
        if (!c.parsed) {
            EXPECT_EQ(memcmp(&spec, &untouched, sizeof spec), 0);
            continue;
        }
        EXPECT_EQ(spec.type, static_cast<uint32_t>(linkTypeTCPIP));
        EXPECT_EQ(spec.serialNumber, c.serial);
        EXPECT_EQ(spec.routerSerialNumber, c.serial);
        EXPECT_EQ(spec.moduleAddress, c.address);
        EXPECT_EQ(spec.routerAddress, c.address);
        EXPECT_EQ(spec.transport.ip.address, SENDER);
        EXPECT_EQ(spec.transport.ip.port, c.port);
        EXPECT_EQ(spec.model, c.model);
    }
    linkSpec spec{};
    EXPECT_FALSE(discoveryReply_Parse(nullptr, 16, SENDER, &spec));
}
