// The readers of store-slot replies, on well-formed, short, long and error replies: no field is
// read past the reply, and an error reply never reads as a success.
#include <gtest/gtest.h>

#include "ByteText.h"
#include "StoreSlotReply.h"

using namespace Tolveric::Lumenvane;
using test_support::bytes_of;
using test_support::Bytes;

TEST(StoreSlotReply, RepliesAnswerOnlyTheirRequest) {
    const store_slot::Request open_slot_3{store_slot::OPEN_READ, 1, 3};
    const store_slot::Request read_handle_7{store_slot::READ, 7, 0};
    struct Case {
        const char* reply;
        store_slot::Request request;
        bool answers;
    } cases[] = {
        {"04 03 01 03 07", open_slot_3, true},
        {"04 83 01 03 1A", open_slot_3, true},   // error reply
        {"04 03 01 04 07", open_slot_3, false},  // another slot
        {"04 03 02 03 07", open_slot_3, false},  // another store
        {"04 04 01 03 07", open_slot_3, false},  // another operation
        {"05 03 01 03 07", open_slot_3, false},  // another command
        {"04 03 01", open_slot_3, false},        // too short to say
        {"04 06 07 AA", read_handle_7, true},
        {"04 06 07 AA BB", read_handle_7, true},
        {"04 86 07 05", read_handle_7, true},
        {"04 06 08 AA", read_handle_7, false},  // another handle
    };
    for (const Case& c : cases) {
        const Bytes reply = bytes_of(c.reply);
        EXPECT_EQ(store_slot::reply_answers(reply.data(), reply.size(), c.request), c.answers) << c.reply;
    }
    EXPECT_FALSE(store_slot::reply_answers(nullptr, 5, open_slot_3));
}

TEST(StoreSlotReply, EachReaderChecksTheLengthAndTheErrorBit) {
    struct Case {
        const char* reply;
        uint8_t handle;      // open
        qErr closed;         // close
        qErr queried;        // capacity or size
        size_t value;        // its value when queried is qErrNone
        qErr read;           // read
        size_t read_count;   // data bytes when read is qErrNone
        qErr written;        // write, with a chunk sum of 0x21
    } cases[] = {
        // Well-formed replies of each kind.
        {"04 03 01 03 07", 7, qErrIO, qErrUnknown, 0, qErrNone, 2, qErrNone},
        {"04 02 01 03 01 2C", 1, qErrIO, qErrNone, 300, qErrNone, 3, qErrNone},
        {"04 08 07 00", store_slot::NO_HANDLE, qErrNone, qErrUnknown, 0, qErrNone, 1, qErrIO},
        {"04 07 07 21", store_slot::NO_HANDLE, qErrNone, qErrUnknown, 0, qErrNone, 1, qErrNone},
        {"04 06 07 AA BB CC", 0xBB, qErrIO, qErrNone, 0xBBCC, qErrNone, 3, qErrNone},
        // Error replies carry the module's code; a code of 0 is still a failure.
        {"04 83 01 03 1A", store_slot::NO_HANDLE, qErrIO, static_cast<qErr>(0x1A), 0, static_cast<qErr>(0x03), 0,
         qErrNone},
        {"04 88 07 1A", store_slot::NO_HANDLE, static_cast<qErr>(0x1A), qErrUnknown, 0, static_cast<qErr>(0x1A), 0,
         static_cast<qErr>(0x1A)},
        {"04 88 07 00", store_slot::NO_HANDLE, qErrUnknown, qErrUnknown, 0, qErrUnknown, 0, qErrUnknown},
        // A code this system has no name for is still handed on as the module sent it.
        {"04 88 07 E2", store_slot::NO_HANDLE, static_cast<qErr>(0xE2), qErrUnknown, 0, static_cast<qErr>(0xE2), 0,
         static_cast<qErr>(0xE2)},
        {"04 82 01 03 00 00", store_slot::NO_HANDLE, qErrIO, qErrUnknown, 0, static_cast<qErr>(0x03), 0, qErrNone},
        // Replies cut short: nothing is read past their end.
        {"04 03 01 03", store_slot::NO_HANDLE, qErrNone, qErrUnknown, 0, qErrNone, 1, qErrIO},
        {"04 06 07", store_slot::NO_HANDLE, qErrIO, qErrUnknown, 0, qErrUnknown, 0, qErrNone},
        {"04 82 01", store_slot::NO_HANDLE, qErrIO, qErrUnknown, 0, qErrUnknown, 0, qErrNone},
        {"04", store_slot::NO_HANDLE, qErrIO, qErrUnknown, 0, qErrUnknown, 0, qErrNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const Bytes reply = bytes_of(c.reply);
        // The reply alone in a buffer of its own size: a read past it is AddressSanitizer's finding.
        const Bytes exact(reply);
        EXPECT_EQ(store_slot::open_reply_handle(exact.data(), exact.size()), c.handle);
        EXPECT_EQ(store_slot::close_reply_result(exact.data(), exact.size()), c.closed);
        size_t value = 0;
        EXPECT_EQ(store_slot::query_reply_value(exact.data(), exact.size(), &value), c.queried);
        if (c.queried == qErrNone) {
            EXPECT_EQ(value, c.value);
        }
        const uint8_t* data = nullptr;
        size_t count = 0;
        EXPECT_EQ(store_slot::read_reply_data(exact.data(), exact.size(), &data, &count), c.read);
        if (c.read == qErrNone) {
            EXPECT_EQ(count, c.read_count);
            EXPECT_EQ(data, exact.data() + 3);
        }
        EXPECT_EQ(store_slot::write_reply_result(exact.data(), exact.size(), 0x21), c.written);
    }
}
