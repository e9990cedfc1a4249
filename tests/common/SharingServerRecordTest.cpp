// The record a sharing server answers a discovery with, and the beacon that asks for it: only a
// whole record is taken, its path always ends inside its field, and only the discovery text asks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "discover.h"
#include "discoveryBeacon.h"
#include "sharingServerRecord.h"

TEST(SharingServerRecord, OnlyAWholeRecordIsTakenAndItsPathEndsInsideIt) {
    linkSpec sent{};
    sent.type = linkTypeQEther;
    sent.serialNumber = 0x40F5849A;
    sent.model = 0x13;
    sent.transport.ip.address = 0x0100007F;
    sent.transport.ip.port = 9000;
    std::vector<uint8_t> wire(sizeof sent);
    memcpy(wire.data(), &sent, sizeof sent);

    linkSpec received;
    ASSERT_TRUE(sharingServerRecord_Parse(wire.data(), wire.size(), &received));
    EXPECT_EQ(memcmp(&received, &sent, sizeof sent), 0);

    // A record whose path has no end gets one in its last byte.
    std::vector<uint8_t> unended(LINKSPEC_SIZE, 'x');
    ASSERT_TRUE(sharingServerRecord_Parse(unended.data(), unended.size(), &received));
    EXPECT_EQ(strlen(received.transport.serial.port), static_cast<size_t>(LINKSPEC_SERIAL_PORT_SIZE - 1));

    for (size_t length : {size_t{0}, size_t{4}, size_t{LINKSPEC_SIZE - 1}, size_t{LINKSPEC_SIZE + 1}}) {
        std::vector<uint8_t> answer(length, 0x11);
        linkSpec untouched;
        memset(&untouched, 0x5A, sizeof untouched);
        linkSpec spec = untouched;
        EXPECT_FALSE(sharingServerRecord_Parse(answer.data(), answer.size(), &spec)) << length;
        EXPECT_EQ(memcmp(&spec, &untouched, sizeof spec), 0) << length;
    }
    EXPECT_FALSE(sharingServerRecord_Parse(nullptr, LINKSPEC_SIZE, &received));
}

TEST(DiscoveryBeacon, OnlyThePayloadsThatBeginWithTheDiscoveryTextAsk) {
    const std::string query = DISCOVERY_BEACON_FILTER;
    struct Case {
        std::string payload;
        bool asks;
    } cases[] = {
        {query, true},
        {query + "and more", true},
        {query.substr(0, query.size() - 1), false},  // one byte short
        {"x" + query, false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(discoveryBeacon_IsQuery(reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size()), c.asks)
            << c.payload;
    }
    EXPECT_FALSE(discoveryBeacon_IsQuery(nullptr, query.size()));
}
