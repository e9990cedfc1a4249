// The readers of factory-data replies and the assembly of a read: the buffer always stays larger
// than the data, and an error reply never reads as a success.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "ByteText.h"
#include "FactoryDataReply.h"

using namespace Tolveric::Lumenvane;
using test_support::bytes_of;
using test_support::Bytes;

namespace {

// A full reply: 5E, the kind, 26 data bytes counting up from `first`.
Bytes full_reply(uint8_t kind, uint8_t first) {
    Bytes reply = {0x5E, kind};
    for (int at = 0; at < 26; ++at) reply.push_back(static_cast<uint8_t>(first + at));
    return reply;
}

}  // namespace

TEST(FactoryDataReply, RepliesAnswerTheKindWithOrWithoutTheErrorBit) {
    struct Case {
        const char* reply;
        uint8_t request_kind;
        bool answers;
    } cases[] = {
        {"5E 03", 0x43, true},      // first read of kind 3: the flags are not echoed
        {"5E 83 1A", 0x03, true},   // error reply
        {"5E 03", 0x23, true},      // a close is answered with the kind bits alone
        {"5E 04", 0x03, false},     // another kind
        {"5E 43", 0x43, false},     // flags echoed: not a reply
        {"5F 03", 0x03, false},     // another command
        {"5E", 0x03, false},        // too short to say
    };
    for (const Case& c : cases) {
        const Bytes reply = bytes_of(c.reply);
        EXPECT_EQ(factory_data::reply_answers(reply.data(), reply.size(), c.request_kind), c.answers) << c.reply;
    }
}

TEST(FactoryDataReply, AReadIsAssembledUntilAShortReplyAndNeverFillsTheBuffer) {
    std::vector<uint8_t> buffer(60, 0xEE);
    factory_data::ReadAssembly read(buffer.data(), buffer.size());
    EXPECT_TRUE(read.more());
    ASSERT_EQ(read.take(full_reply(3, 0).data(), 28), qErrNone);
    EXPECT_TRUE(read.more());
    const Bytes last = bytes_of("5E 03 1A 1B 1C");
    ASSERT_EQ(read.take(last.data(), last.size()), qErrNone);
    EXPECT_FALSE(read.more());
    ASSERT_EQ(read.total(), 29u);
    std::vector<uint8_t> expected(29);
    std::iota(expected.begin(), expected.end(), uint8_t{0});
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 29), expected);
    EXPECT_EQ(buffer[29], 0xEE);

    // Data that would reach the buffer's end is refused whole, the earlier data kept.
    std::vector<uint8_t> exact(26 + 26, 0xEE);
    factory_data::ReadAssembly tight(exact.data(), exact.size());
    ASSERT_EQ(tight.take(full_reply(3, 0).data(), 28), qErrNone);
    EXPECT_EQ(tight.take(full_reply(3, 26).data(), 28), qErrOverrun);
    EXPECT_EQ(tight.total(), 26u);
    EXPECT_EQ(exact[26], 0xEE);
}

TEST(FactoryDataReply, DamagedAndErrorRepliesEndTheRead) {
    struct Case {
        const char* reply;
        qErr read;     // as the next reply of a read
        qErr closed;   // as the close's reply
        qErr written;  // as a write's reply
    } cases[] = {
        {"5E 03", qErrNone, qErrNone, qErrNone},
        {"5E 03 01", qErrNone, qErrNone, qErrSize},
        {"5E 83 1A", static_cast<qErr>(0x1A), static_cast<qErr>(0x1A), static_cast<qErr>(0x1A)},
        {"5E 83 00", qErrUnknown, qErrUnknown, qErrUnknown},  // a code of 0 is still a failure
        {"5E 83 E2", static_cast<qErr>(0xE2), static_cast<qErr>(0xE2), static_cast<qErr>(0xE2)},  // unnamed code
        {"5E 83", qErrUnknown, qErrNone, qErrUnknown},        // cut before its code
        {"5E 83 1A 00", static_cast<qErr>(0x1A), qErrNone, static_cast<qErr>(0x1A)},
        {"5E", qErrUnknown, qErrNone, qErrSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const Bytes reply = bytes_of(c.reply);
        uint8_t buffer[8] = {};
        factory_data::ReadAssembly read(buffer, sizeof buffer);
        EXPECT_EQ(read.take(reply.data(), reply.size()), c.read);
        if (c.read != qErrNone) {
            EXPECT_EQ(read.total(), 0u);
        }
        EXPECT_EQ(factory_data::close_reply_result(reply.data(), reply.size()), c.closed);
        EXPECT_EQ(factory_data::write_reply_result(reply.data(), reply.size()), c.written);
    }
}
