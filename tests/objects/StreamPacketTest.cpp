// Stream keys, the layout of sample packets and the callback queue: the parts of stream
// subscriptions that need no link.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "LocklessQueue_SPSC.h"
#include "ScriptedPeer.h"
#include "qHandles.h"

using Tolveric::Lumenvane::Link;
using Tolveric::Lumenvane::LocklessQueue_SPSC;
using test_support::bytes;

namespace {

using Packet = qPacketHandle;

// A packet from module 2 with these data bytes.
Packet packet(const std::string& hex_data) {
    // Every packet comes from module address 2, and its length is the number of bytes decoded from
    // the text.
    std::string data = bytes(hex_data);
    return Packet(qPacket_CreateWithData(2, static_cast<uint8_t>(data.size()),
                                         reinterpret_cast<const uint8_t*>(data.data())));
}

// Eight bytes, high 32-bit word 1 then low word 2, most significant first: they decode to
// 0x100000002, the value checked after each successful sample.
const std::string TIMESTAMP = "00 00 00 01 00 00 00 02 ";  // 2^32 + 2

}  // namespace

TEST(StreamKey, PacksTheFiveFieldsAndTakesThemBackOut) {
    // The expected 0xFF02030405 shows the layout: subindex in bits 32 to 39, then module, command,
    // option and index down to bits 0 to 7.
    uint64_t key = Link::createStreamKey(2, 3, 4, 5, 0xFF);
    EXPECT_EQ(key, 0xFF02030405u);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::KEY_MODULE), 2);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::KEY_COMMAND), 3);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::KEY_OPTION), 4);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::KEY_INDEX), 5);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::KEY_SUBINDEX), 0xFF);
    // An element past the five named ones reads as 0.
    EXPECT_EQ(Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(5)), 0);
}

// Each case follows the 8-bit layout: four header bytes, for kinds 5 to 7 a subindex byte, the
// timestamp, the value, then one trailing byte. A trailing 0x80 or a nonzero trailing byte marks a
// byte-array run, kind 4.
TEST(StreamPacket, ClassifiesAndDecodesSamples) {
    struct Case {
        const char* what;
        std::string data;
        bool stream;
        int kind;          // what getStreamPacketType reports
        qErr sample;       // what getStreamSample returns
        uint32_t value;
        uint8_t subindex;
    } cases[] = {
        {"8-bit", "70 01 40 01 " + TIMESTAMP + "AB 00", true, 1, qErrNone, 0xAB, 0},
        {"16-bit", "70 02 41 02 " + TIMESTAMP + "12 34 00", true, 2, qErrNone, 0x1234, 0},
        {"32-bit", "70 03 40 03 " + TIMESTAMP + "DE AD BE EF 00", true, 3, qErrNone, 0xDEADBEEF, 0},
        {"8-bit with subindex", "70 04 40 05 02 " + TIMESTAMP + "CD 00", true, 5, qErrNone, 0xCD, 2},
        {"16-bit with subindex", "70 05 40 06 03 " + TIMESTAMP + "56 78 00", true, 6, qErrNone, 0x5678, 3},
        {"32-bit with subindex", "70 06 40 07 01 " + TIMESTAMP + "01 02 03 04 00", true, 7, qErrNone, 0x01020304, 1},
        {"8-bit one byte too long", "70 01 40 01 " + TIMESTAMP + "AB CD 00", true, 1, qErrPacket, 0, 0},
        {"32-bit one byte short", "70 03 40 03 " + TIMESTAMP + "DE AD BE 00", true, 3, qErrPacket, 0, 0},
        {"part of a byte-array run", "70 01 40 01 " + TIMESTAMP + "AB 80", true, 4, qErrSize, 0, 0},
        {"later packet of a run", "70 01 40 01 " + TIMESTAMP + "AB 01", true, 4, qErrSize, 0, 0},
        {"unknown kind", "70 01 40 09 " + TIMESTAMP + "AB 00", true, 0, qErrUnknown, 0, 0},
        {"a get reply, not a sample", "70 41 40 01 " + TIMESTAMP + "AB 00", false, 0, qErrPacket, 0, 0},
        {"no stream flag", "70 01 00 01 " + TIMESTAMP + "AB 00", false, 0, qErrPacket, 0, 0},
        {"a store-slot packet", "04 01 40 01 " + TIMESTAMP + "AB 00", false, 0, qErrPacket, 0, 0},
        {"too short", "70 01 40 01", false, 0, qErrPacket, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Packet sample = packet(c.data);
        ASSERT_TRUE(sample);
        EXPECT_EQ(Link::isStreamPacket(sample.get()), c.stream);
        // kind is compared with c.kind even when classification fails, so for the cases whose kind
        // is 0 getStreamPacketType has to leave kind at 0.
        Link::STREAM_PACKET kind = Link::STREAM_PACKET_BYTES;
        EXPECT_EQ(Link::getStreamPacketType(sample.get(), &kind), c.kind != 0);
        EXPECT_EQ(kind, c.kind);
        // Only kinds 5, 6 and 7 carry a subindex byte.
        EXPECT_EQ(Link::isSubindexType(kind), c.kind >= 5);
        // isStreamSample agrees with getStreamSample: run packets (qErrSize) and values of the
        // wrong length (qErrPacket) are not samples.
        EXPECT_EQ(Link::isStreamSample(sample.get()), c.sample == qErrNone);
        uint64_t timestamp = 0;
        uint32_t value = 0;
        // 0xEE shows that a sample without a subindex writes 0 rather than leaving the output as
        // it was.
        uint8_t subindex = 0xEE;
        ASSERT_EQ(Link::getStreamSample(sample.get(), &timestamp, &value, &subindex), c.sample);
        if (c.sample != qErrNone) continue;
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(subindex, c.subindex);
        EXPECT_EQ(timestamp, 0x100000002u);
        // Each output pointer may be null when the caller does not want that field.
        EXPECT_EQ(Link::getStreamSample(sample.get(), nullptr, nullptr, nullptr), qErrNone);
    }
    EXPECT_EQ(Link::getStreamSample(nullptr, nullptr, nullptr, nullptr), qErrPacket);

    uint32_t high = 0;
    uint32_t low = 0;
    // 0x0123456789ABCDEF splits into high word 0x01234567 and low word 0x89ABCDEF.
    Link::getTimestampParts(0x0123456789ABCDEFu, &high, &low);
    EXPECT_EQ(high, 0x01234567u);
    EXPECT_EQ(low, 0x89ABCDEFu);
}

TEST(LocklessQueue, HoldsOneItemLessThanItsSlotsInOrder) {
    LocklessQueue_SPSC<int, 500> queue;
    // A queue of 500 slots takes 499 items, and the push of a 500th is refused.
    for (int item = 0; item < 499; ++item) ASSERT_TRUE(queue.push(int{item})) << item;
    int refused = 499;
    EXPECT_FALSE(queue.push(std::move(refused)));

    int taken = -1;
    // One pop frees exactly one slot, so one more push fits and the next is refused again.
    ASSERT_TRUE(queue.pop(taken));
    EXPECT_EQ(taken, 0);
    EXPECT_TRUE(queue.push(int{499}));
    EXPECT_FALSE(queue.push(int{500}));
    // Item 499 was pushed after the indices wrapped, and it still comes out last.
    for (int expected = 1; expected <= 499; ++expected) {
        ASSERT_TRUE(queue.pop(taken));
        EXPECT_EQ(taken, expected);
    }
    EXPECT_FALSE(queue.pop(taken));
}

TEST(LocklessQueue, MovesItemsFromOneThreadToAnotherWithoutLossOrReordering) {
    constexpr int ITEMS = 20000;
    // unique_ptr items show that values are moved through the queue; a lost move would arrive as
    // null.
    LocklessQueue_SPSC<std::unique_ptr<int>, 8> queue;  // a small ring wraps often
    // One thread only pushes and the test thread only pops, the single-producer, single-consumer
    // use the queue is built for.
    std::thread producer([&] {
        for (int item = 0; item < ITEMS; ++item) {
            auto boxed = std::make_unique<int>(item);
            while (!queue.push(std::move(boxed))) std::this_thread::yield();
        }
    });
    int expected = 0;
    bool in_order = true;
    while (expected < ITEMS) {
        std::unique_ptr<int> item;
        if (!queue.pop(item)) {
            std::this_thread::yield();
            continue;
        }
        // The result is gathered into one flag, so a fault reports once instead of once for each
        // of 20000 items.
        in_order = in_order && item != nullptr && *item == expected;
        ++expected;
    }
    // The producer is joined before the check, so it has finished with the queue.
    producer.join();
    EXPECT_TRUE(in_order);
}
