/*
 * These tests cover packet assembly, creation, copying and destruction, field extraction and the
 * UEI helpers. Packets come from two places: qPacket_Create filled through qPacket_AddByte
 * (address byte, then length byte, then data), or qPacket_CreateWithData. Each packet is held in a
 * qPacketHandle that destroys it at scope end, except where a test destroys it itself to check the
 * result codes. Assembly rules are checked as tables of byte sequences, and every expected result
 * is compared, including those after a refusal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "qModuleContract.h"
#include "qPacket.h"
#include "qUEI.h"
#include "qHandles.h"

namespace {

using Packet = qPacketHandle;

// The length comes from the vector's size cast to a byte, so callers keep their data at
// qPACKET_MAX_DATA bytes or fewer.
Packet packet_of(uint8_t address, std::vector<uint8_t> data) {
    return Packet(qPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data()));
}

// Feeds bytes one by one and returns each result.
std::vector<qErr> feed(qPacket* packet, const std::vector<uint8_t>& bytes) {
    // Keeps feeding after a refusal, so a case records what the packet does with the bytes that
    // follow it.
    std::vector<qErr> results;
    for (uint8_t byte : bytes) results.push_back(qPacket_AddByte(packet, byte));
    return results;
}

}  // namespace

// The rules these rows pin down: the address must be non-zero and even, the length at most 28, and
// any byte past address + length + data is refused. A packet counts as complete only once all its
// data has arrived, so a zero-length packet is complete after two bytes and "length 28 accepted"
// is not.
TEST(PacketAssembly, SequencesOfBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<qErr> results;
        bool complete;
    };
    // One-letter aliases keep each table row on a single line.
    const qErr N = qErrNone, P = qErrPacket;
    const Case cases[] = {
        {"three data bytes", {0x04, 0x03, 0x01, 0x02, 0x03}, {N, N, N, N, N}, true},
        {"zero-length packet", {0x02, 0x00}, {N, N}, true},
        {"zero address refused", {0x00}, {P}, false},
        {"odd address refused", {0x05}, {P}, false},
        {"sync address is odd", {qADDR_SYNC}, {P}, false},
        {"length 28 accepted", {0x02, 28}, {N, N}, false},
        {"length 29 refused", {0x02, 29}, {N, P}, false},
        {"byte past the end refused", {0x02, 0x01, 0xAA, 0xBB}, {N, N, N, P}, false},
        {"byte after a zero-length packet refused", {0x02, 0x00, 0x05}, {N, N, P}, false},
        {"incomplete", {0x08, 0x02, 0x01}, {N, N, N}, false},
    };
    // Each case gets a fresh packet, and SCOPED_TRACE names the row in any failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet packet(qPacket_Create());
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(feed(packet.get(), c.bytes), c.results);
        EXPECT_EQ(qPacket_IsComplete(packet.get()), c.complete);
    }
}

// After a reset the packet is no longer complete and can be filled again with a different address.
TEST(PacketAssembly, CompletedPacketHoldsItsFields) {
    Packet packet(qPacket_Create());
    feed(packet.get(), {0x04, 0x03, 0x01, 0x02, 0x03});
    EXPECT_EQ(packet->address, 4);
    EXPECT_EQ(packet->length, 3);
    EXPECT_EQ(std::vector<uint8_t>(packet->data, packet->data + 3), (std::vector<uint8_t>{1, 2, 3}));

    EXPECT_EQ(qPacket_Reset(packet.get()), qErrNone);
    EXPECT_FALSE(qPacket_IsComplete(packet.get()));
    EXPECT_EQ(feed(packet.get(), {0x06, 0x00}), (std::vector<qErr>{qErrNone, qErrNone}));
    EXPECT_EQ(packet->address, 6);
}

// Two header bytes plus 28 data bytes make 30, the most a packet can hold. From the 31st byte on
// the result is qErrOverrun rather than the qErrPacket a shorter packet gives for a byte past its
// end.
TEST(PacketAssembly, EndlessStreamOfBytesOverruns) {
    Packet packet(qPacket_Create());
    feed(packet.get(), {0x02, 28});
    for (int i = 0; i < 28; ++i) ASSERT_EQ(qPacket_AddByte(packet.get(), 0x11), qErrNone);
    EXPECT_TRUE(qPacket_IsComplete(packet.get()));
    // Whatever follows is past 30 bytes, and stays refused however long it goes on.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(qPacket_AddByte(packet.get(), 0x11), qErrOverrun);
}

// A zero-filled qPacket that was never created by the library is treated like null: refused with
// qErrParam, and never complete.
TEST(PacketAssembly, InvalidPacketsAreRefused) {
    qPacket forged{};
    EXPECT_EQ(qPacket_AddByte(nullptr, 2), qErrParam);
    EXPECT_EQ(qPacket_AddByte(&forged, 2), qErrParam);
    EXPECT_EQ(qPacket_Reset(&forged), qErrParam);
    EXPECT_FALSE(qPacket_IsComplete(&forged));
    EXPECT_FALSE(qPacket_IsComplete(nullptr));
}

// The array has one element more than qPACKET_MAX_DATA, so asking for 29 bytes stays within it
// while the length is refused. A null data pointer with a non-zero length is also refused.
TEST(PacketCreation, WithDataAndCopy) {
    const uint8_t data[qPACKET_MAX_DATA + 1] = {9, 8, 7};
    EXPECT_EQ(qPacket_CreateWithData(2, 29, data), nullptr);
    EXPECT_EQ(qPacket_CreateWithData(2, 1, nullptr), nullptr);

    Packet empty(qPacket_CreateWithData(2, 0, data));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(qPacket_IsComplete(empty.get()));

    // The copy is a separate object with the same address, length, data and completeness.
    Packet full(qPacket_CreateWithData(0x10, qPACKET_MAX_DATA, data));
    Packet copy(qPacket_Copy(full.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), full.get());
    EXPECT_EQ(copy->address, 0x10);
    EXPECT_EQ(copy->length, qPACKET_MAX_DATA);
    EXPECT_EQ(memcmp(copy->data, data, qPACKET_MAX_DATA), 0);
    EXPECT_TRUE(qPacket_IsComplete(copy.get()));

    qPacket forged{};
    EXPECT_EQ(qPacket_Copy(&forged), nullptr);
    EXPECT_EQ(qPacket_Copy(nullptr), nullptr);
    // A refused length byte stays in the packet; copying it would read past the data.
    Packet refused(qPacket_Create());
    feed(refused.get(), {0x02, 29});
    EXPECT_EQ(qPacket_Copy(refused.get()), nullptr);
}

// After Destroy the caller's pointer is null, so destroying it again, or passing no pointer at
// all, returns qErrParam.
TEST(PacketCreation, DestroyClearsThePointer) {
    qPacket* packet = qPacket_Create();
    EXPECT_EQ(qPacket_Destroy(&packet), qErrNone);
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(qPacket_Destroy(&packet), qErrParam);
    EXPECT_EQ(qPacket_Destroy(nullptr), qErrParam);
}

// The command is data byte 0, the option comes from data byte 1 and the index from data byte 2,
// each with its high flag bits masked off. A forged packet gives qErrPacket, while a null output
// pointer gives qErrParam.
TEST(PacketFields, CommandOptionAndIndex) {
    Packet uei = packet_of(4, {0x03, 0xC8, 0xA5});
    uint8_t value = 0xFF;
    EXPECT_EQ(qPacket_GetCmd(uei.get(), &value), qErrNone);
    EXPECT_EQ(value, 0x03);
    EXPECT_EQ(qPacket_GetOption(uei.get(), &value), qErrNone);
    EXPECT_EQ(value, 0x08);  // operation bits removed
    EXPECT_EQ(qPacket_GetIndex(uei.get(), &value), qErrNone);
    EXPECT_EQ(value, 0x05);  // request, stream and error flags removed

    // With only a command byte, the option and the index cannot be read. An empty packet cannot
    // even give a command.
    Packet short_packet = packet_of(4, {0x03});
    EXPECT_EQ(qPacket_GetCmd(short_packet.get(), &value), qErrNone);
    EXPECT_EQ(qPacket_GetOption(short_packet.get(), &value), qErrPacket);
    EXPECT_EQ(qPacket_GetIndex(short_packet.get(), &value), qErrPacket);
    Packet empty = packet_of(4, {});
    EXPECT_EQ(qPacket_GetCmd(empty.get(), &value), qErrPacket);

    qPacket forged{};
    EXPECT_EQ(qPacket_GetCmd(&forged, &value), qErrPacket);
    EXPECT_EQ(qPacket_GetOption(uei.get(), nullptr), qErrParam);
    EXPECT_EQ(qPacket_GetOption(nullptr, nullptr), qErrParam);
}

// Wire values are big-endian: {0, 0, 1, 0} reads as 256 on any host, and storing writes the most
// significant byte first.
TEST(UEIValues, BigEndianOnEveryHost) {
    uint8_t buffer[4] = {0, 0, 1, 0};
    EXPECT_EQ(qUEI_RetrieveInt(buffer), 256u);
    uint8_t stored[4] = {};
    qUEI_StoreInt(stored, 256);
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + 4), (std::vector<uint8_t>{0, 0, 1, 0}));
    qUEI_StoreInt(stored, 0x40F5849A);
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + 4), (std::vector<uint8_t>{0x40, 0xF5, 0x84, 0x9A}));
    EXPECT_EQ(qUEI_RetrieveInt(stored), 0x40F5849Au);

    qUEI_StoreShort(stored, 0x1234);
    EXPECT_EQ(stored[0], 0x12);
    EXPECT_EQ(stored[1], 0x34);
    EXPECT_EQ(qUEI_RetrieveShort(stored), 0x1234);

    // The words are copied into a uint32_t array because qUEI_ModifyIntBuffer works on 32-bit
    // words in place. It turns each one from wire order into a host value, so {0, 0, 0, 1} becomes
    // 1.
    uint8_t words[8] = {0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF};
    uint32_t aligned[2];
    memcpy(aligned, words, sizeof aligned);
    qUEI_ModifyIntBuffer(aligned, 2);
    EXPECT_EQ(aligned[0], 1u);
    EXPECT_EQ(aligned[1], 0xDEADBEEFu);
}

// The helpers read the packet's last data byte: its low seven bits give the sequence number and
// its 0x80 bit says whether more follow. 0x85 gives 5 with 0x80, and 0x07 gives 7 with 0. A null
// packet gives 0 from both.
TEST(UEIValues, ByteStringSequenceBytes) {
    Packet more = packet_of(4, {0x5F, 0x8A, 0x20, 1, 2, 0x85});
    EXPECT_EQ(qUEI_getBytesSequence(more.get()), 5);
    EXPECT_EQ(qUEI_getBytesContinue(more.get()), 0x80);
    Packet last = packet_of(4, {0x5F, 0x8A, 0x20, 0x07});
    EXPECT_EQ(qUEI_getBytesSequence(last.get()), 7);
    EXPECT_EQ(qUEI_getBytesContinue(last.get()), 0);
    EXPECT_EQ(qUEI_getBytesSequence(nullptr), 0);
    EXPECT_EQ(qUEI_getBytesContinue(nullptr), 0);

    // Of the 26, 27 and 28 byte packets, only 27 and 28 count as a full packet.
    std::vector<uint8_t> data(28, 0);
    for (uint8_t length : {26, 27, 28}) {
        Packet packet = packet_of(4, std::vector<uint8_t>(data.begin(), data.begin() + length));
        EXPECT_EQ(qUEI_getBytesFullPacket(packet.get()), length >= 27) << int(length);
    }
    EXPECT_FALSE(qUEI_getBytesFullPacket(nullptr));
}

// Every command byte from 0 to 255 is tried, and only those in not_uei are classed as not UEI. The
// two predicates disagree only on null: there both report false for not-UEI and true for UEI.
TEST(UEIClassification, CommandBytesThatAreNotUEI) {
    const uint8_t not_uei[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    for (int command = 0; command < 256; ++command) {
        Packet packet = packet_of(4, {static_cast<uint8_t>(command), 0x08, 0x20});
        bool listed = std::find(std::begin(not_uei), std::end(not_uei), command) != std::end(not_uei);
        EXPECT_EQ(qUEI_isNotUEIPayload(packet.get()), listed) << command;
        EXPECT_EQ(qUEI_isUEIPayload(packet.get()), !listed) << command;
    }
    EXPECT_FALSE(qUEI_isNotUEIPayload(nullptr));
    EXPECT_TRUE(qUEI_isUEIPayload(nullptr));
}

// Each row after the first changes one thing from the stream packet in row one, so every row shows
// a single condition that a stream packet needs.
TEST(UEIClassification, StreamPackets) {
    struct Case {
        std::vector<uint8_t> data;
        bool stream;
    };
    const Case cases[] = {
        {{0x03, 0x05, 0x41, 0x00, 0x01}, true},         // plain option, stream flag, 16-bit value
        {{0x03, 0x45, 0x41, 0x00, 0x01}, false},        // a get request
        {{0x03, 0xC5, 0x41, 0x00, 0x01}, false},        // an acknowledgement
        {{0x03, 0x05, 0x01, 0x00, 0x01}, false},        // no stream flag
        {{0x03, 0x05, 0x41, 0x00}, false},              // too short
        {{cmdSLOT, 0x05, 0x41, 0x00, 0x01}, false},     // not a UEI command
    };
    // A failing row is reported by its command and option bytes.
    for (const Case& c : cases) {
        Packet packet = packet_of(4, c.data);
        EXPECT_EQ(qUEI_isStreamPacket(packet.get()), c.stream) << int(c.data[0]) << " " << int(c.data[1]);
    }
    EXPECT_FALSE(qUEI_isStreamPacket(nullptr));
}
