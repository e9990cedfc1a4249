// The readers of the loader's replies to the upgrade command, on whole, short and refusing
// replies: a field is read only when the reply holds all of it, and a missing field never passes.
#include <gtest/gtest.h>

#include "ByteText.h"
#include "LoaderReply.h"

using test_support::bytes_of;
using test_support::Bytes;

TEST(LoaderReply, FieldsAreReadOnlyWhenTheReplyHoldsThemWhole) {
    struct Case {
        const char* reply;
        qErr init;            // as an INIT reply
        uint32_t base;        // its load base when init is qErrNone
        qErr prepare;         // as a PREPARE status reply
        uint16_t block_size;  // its block size when prepare is qErrNone
        int accepted;         // as a DATA reply
        bool written;         // as a WRITE status reply
    } cases[] = {
        {"5F 00 20 00 04 00", qErrNone, 0x20000400, qErrInvalidOption, 0, 0x20, false},
        {"5F 00 20 00 04 00 FF", qErrNone, 0x20000400, qErrInvalidOption, 0, 0x20, false},
        {"5F 07 00 02 00", qErrPacket, 0, qErrNone, 0x200, 0, true},
        {"5F 07 00 02 00 AA", qErrNone, 0x000200AA, qErrNone, 0x200, 0, true},
        {"5F 07 00 02", qErrPacket, 0, qErrPacket, 0, 0, true},   // accepted, but no block size
        {"5F 07 00", qErrPacket, 0, qErrPacket, 0, 0, true},
        {"5F 07 05 02 00", qErrPacket, 0, qErrInvalidOption, 0, 5, false},  // refused
        {"5F 01 1A", qErrPacket, 0, qErrInvalidOption, 0, 26, false},
        {"5F 01", qErrPacket, 0, qErrInvalidOption, 0, -1, false},  // no count, no status
        {"5F", qErrPacket, 0, qErrInvalidOption, 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const Bytes reply = bytes_of(c.reply);
        uint32_t base = 0;
        EXPECT_EQ(loader_reply::load_base(reply.data(), reply.size(), &base), c.init);
        if (c.init == qErrNone) {
            EXPECT_EQ(base, c.base);
        }
        uint16_t block_size = 0;
        EXPECT_EQ(loader_reply::block_size(reply.data(), reply.size(), &block_size), c.prepare);
        if (c.prepare == qErrNone) {
            EXPECT_EQ(block_size, c.block_size);
        }
        EXPECT_EQ(loader_reply::accepted_count(reply.data(), reply.size()), c.accepted);
        EXPECT_EQ(loader_reply::write_confirmed(reply.data(), reply.size()), c.written);
    }
}

TEST(LoaderReply, OnlyAWholeMatchingSumWithAGoodStatusConfirmsATransfer) {
    constexpr uint32_t SUM = 0x00012345;
    struct Case {
        const char* reply;
        bool confirmed;
        uint8_t status;
        uint32_t loader_sum;
    } cases[] = {
        {"5F 07 00 00 01 23 45", true, 0x00, SUM},
        {"5F 07 00 00 01 23 45 99", true, 0x00, SUM},
        {"5F 07 00 00 01 23 46", false, 0x00, 0x00012346},  // another sum
        {"5F 07 01 00 01 23 45", false, 0x01, SUM},         // the loader says no
        {"5F 07 00 00 01 23", false, 0x00, ~SUM},           // cut inside the sum
        {"5F 07", false, 0xFF, ~SUM},                       // no status either
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const Bytes reply = bytes_of(c.reply);
        const loader_reply::SumCheck check = loader_reply::sum_check(reply.data(), reply.size(), SUM);
        EXPECT_EQ(check.confirmed, c.confirmed);
        EXPECT_EQ(check.status, c.status);
        EXPECT_EQ(check.loader_sum, c.loader_sum);
    }
    // Whatever our sum, a reply without the loader's whole sum does not confirm it.
    const Bytes status_only = bytes_of("5F 07 00");
    EXPECT_FALSE(loader_reply::sum_check(status_only.data(), status_only.size(), 0xFFFFFFFF).confirmed);
}
