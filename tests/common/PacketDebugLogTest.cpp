// The packet debug log: the ring's record rules, and a link recording its traffic into it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ConditionWait.h"
#include "PeerLink.h"
#include "qPacketDebug.h"
#include "qHandles.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

using Log = qPacketLogHandle;

// Holds the result of one qPacketLog_Get: the status code, the record kind and the record's bytes.
struct Record {
    qErr result;
    uint8_t kind;
    std::string bytes;
};

// length goes in as the buffer size and comes back as the record's length. On success bytes is
// trimmed to that length; on any failure it is emptied, so a failed take compares equal to "".
Record take(qPacketLog* log, size_t capacity = 255) {
    Record record{qErrNone, 0, std::string(capacity, '\0')};
    size_t length = capacity;
    record.result = qPacketLog_Get(log, &record.kind, &length, record.bytes.data());
    record.bytes.resize(record.result == qErrNone ? length : 0);
    return record;
}

}  // namespace

// Each record costs its data length plus two bytes. A 4-byte record therefore takes 6, and a log
// created with 16 holds at most 15 bytes.
TEST(PacketDebugLog, KeepsRecordsInOrderAndDropsWholeOldestOnesWhenFull) {
    Log log(qPacketLog_Create(16));  // holds at most 15 bytes
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(take(log.get()).result, qErrNotFound);

    EXPECT_EQ(qPacketLog_Put(log.get(), qPacketLogText, 4, "AAAA"), qErrNone);
    EXPECT_EQ(qPacketLog_Put(log.get(), qPacketLogWritten, 4, "BBBB"), qErrNone);
    // 12 bytes held; 6 more do not fit beside them, so the oldest record goes.
    EXPECT_EQ(qPacketLog_Put(log.get(), qPacketLogReceived, 4, "CCCC"), qErrNone);
    Record first = take(log.get());
    EXPECT_EQ(first.result, qErrNone);
    EXPECT_EQ(first.kind, qPacketLogWritten);
    EXPECT_EQ(first.bytes, "BBBB");
    Record second = take(log.get());
    EXPECT_EQ(second.kind, qPacketLogReceived);
    EXPECT_EQ(second.bytes, "CCCC");
    EXPECT_EQ(take(log.get()).result, qErrNotFound);

    // Records wrap round the end of the ring intact.
    for (char c = 'D'; c <= 'K'; ++c) ASSERT_EQ(qPacketLog_Put(log.get(), qPacketLogText, 3, std::string(3, c).data()), qErrNone);
    // Eight 3-byte records (D to K) cost 5 bytes each, and 15 bytes hold only three of them. Each
    // put drops whole oldest records, so only I, J and K are left.
    EXPECT_EQ(take(log.get()).bytes, "III");
    EXPECT_EQ(take(log.get()).bytes, "JJJ");
    EXPECT_EQ(take(log.get()).bytes, "KKK");
}

// With two bytes added per record, 14 bytes of data need 16, which does not fit under the 15-byte
// limit. 13 bytes need exactly 15 and fit.
TEST(PacketDebugLog, RefusesRecordsThatCannotFitAndBuffersTooSmallForTheNext) {
    Log log(qPacketLog_Create(16));
    ASSERT_NE(log, nullptr);
    const std::string fourteen(14, 'x');
    EXPECT_EQ(qPacketLog_Put(log.get(), qPacketLogText, 14, fourteen.data()), qErrOverrun);  // 16 bytes: not below
    EXPECT_EQ(qPacketLog_Put(log.get(), qPacketLogText, 13, fourteen.data()), qErrNone);

    size_t length = 12;
    uint8_t kind = 0;
    char buffer[12];
    // A buffer shorter than the next record gets qErrOverrun. The record's true length and kind
    // are still reported and the record stays queued, so the caller can retry with a buffer of
    // that size.
    EXPECT_EQ(qPacketLog_Get(log.get(), &kind, &length, buffer), qErrOverrun);
    EXPECT_EQ(length, 13u);  // the record's length is reported, and the record stays
    EXPECT_EQ(kind, qPacketLogText);
    EXPECT_EQ(take(log.get(), 13).bytes, std::string(13, 'x'));

    // A 256-byte record is refused with qErrSize even though the 1024 log has room for it. The
    // limit on a single record's data is separate from the log's capacity.
    Log big(qPacketLog_Create(1024));
    const std::string long_text(256, 'y');
    EXPECT_EQ(qPacketLog_Put(big.get(), qPacketLogText, 256, long_text.data()), qErrSize);
    EXPECT_EQ(qPacketLog_Create(qPACKETLOG_MAX_SIZE + 1), nullptr);
}

// Before the log is enabled, Disable, Read and Write all return qErrNotReady. A size above
// qPACKETLOG_MAX_SIZE is qErrParam, a negative size falls back to the default, and an unknown link
// id is qErrParam.
TEST(PacketDebugLog, LinkLogRulesAndTraffic) {
    PeerLink link;
    ASSERT_TRUE(link.started()) << link.start_failure;
    uint8_t kind = 0;
    size_t length = 64;
    char buffer[64];
    EXPECT_EQ(qLink_PacketDebug_Disable(link.id), qErrNotReady);
    EXPECT_EQ(qLink_PacketDebug_Read(link.id, &kind, &length, buffer), qErrNotReady);
    EXPECT_EQ(qLink_PacketDebug_Write(link.id, qPacketLogText, 5, "START"), qErrNotReady);
    EXPECT_EQ(qLink_PacketDebug_SetLogSize(link.id, qPACKETLOG_MAX_SIZE + 1), qErrParam);
    EXPECT_EQ(qLink_PacketDebug_SetLogSize(link.id, -5), qErrNone);  // taken as the default
    EXPECT_EQ(qLink_PacketDebug_Read(0xFFFFFF00, &kind, &length, buffer), qErrParam);

    ASSERT_EQ(qLink_PacketDebug_Enable(link.id), qErrNone);
    EXPECT_EQ(qLink_PacketDebug_Enable(link.id), qErrNone);
    // While the log exists its size cannot change, and Write keeps working even after Disable.
    EXPECT_EQ(qLink_PacketDebug_SetLogSize(link.id, 1024), qErrBusy);
    EXPECT_EQ(qLink_PacketDebug_Disable(link.id), qErrNone);
    EXPECT_EQ(qLink_PacketDebug_Write(link.id, qPacketLogText, 5, "START"), qErrNone);

    // Disabling does not stop the recording: a heartbeat in, its answer out.
    link.peer.send(bytes("04 02 00 00"));
    // expect returns an empty string when the awaited bytes arrive, so "" here means the answer
    // was seen.
    ASSERT_EQ(link.peer.expect(bytes("04 02 00 02")), "");
    std::vector<std::pair<int, std::string>> records;
    qErr failed = qErrNone;
    // This loop drains records until three of interest are collected or a read fails. qErrNotFound
    // only means nothing has been recorded yet. The force-route record is skipped because when it
    // lands in the log depends on timing. The loop's own result is ignored, and the asserts below
    // check the outcome.
    becomes_true([&] {
        length = sizeof buffer;
        qErr result = qLink_PacketDebug_Read(link.id, &kind, &length, buffer);
        if (result == qErrNotFound) return false;  // not recorded yet
        if (result != qErrNone) failed = result;
        // The start's force-route is logged just after it is written: it may land in the log.
        if (result == qErrNone && std::string(buffer, length) != force_route_on()) {
            records.emplace_back(kind, std::string(buffer, length));
        }
        return failed != qErrNone || records.size() >= 3;
    });
    ASSERT_EQ(failed, qErrNone);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], std::make_pair(int{qPacketLogText}, std::string("START")));
    EXPECT_EQ(records[1], std::make_pair(int{qPacketLogReceived}, bytes("04 02 00 00")));
    EXPECT_EQ(records[2], std::make_pair(int{qPacketLogWritten}, bytes("04 02 00 02")));
}
