// Assembling a byte array from its run of packets without a link: which packets the run takes,
// where it stops, and that the buffer is never written past its capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ByteText.h"
#include "UEIBytesRun.h"

using namespace Tolveric::Lumenvane;
using test_support::bytes_of;
using test_support::Bytes;

namespace {

// A run packet opens with COMMAND, OPTION and INDEX, and comes from address MODULE.
constexpr uint8_t MODULE = 6;
constexpr uint8_t COMMAND = 3;
constexpr uint8_t OPTION = 0x20;
constexpr uint8_t INDEX = 0;

// length is the byte count of data, so a packet carries exactly the bytes it was given.
qPacket packet_of(const Bytes& data, uint8_t address = MODULE) {
    qPacket packet{};
    packet.address = address;
    packet.length = static_cast<uint8_t>(data.size());
    memcpy(packet.data, data.data(), data.size());
    return packet;
}

// A run packet: the header, the bytes, the sequence byte.
Bytes run_packet(const std::string& text, uint8_t sequence) {
    // The sequence byte holds a more-to-come flag in 0x80 and a seven-bit sequence number below
    // it.
    Bytes data = {COMMAND, OPTION, INDEX};
    for (char byte : text) data.push_back(static_cast<uint8_t>(byte));
    data.push_back(sequence);
    return data;
}

// A run into a buffer of `capacity` bytes, guarded on both sides.
struct ByteArrayRun {
    // GUARD bytes of 0xEE on each side of the buffer reveal any write before or after it.
    explicit ByteArrayRun(size_t capacity) : storage(capacity + 2 * GUARD, 0xEE) {
        record.module = MODULE;
        record.command = COMMAND;
        record.option = OPTION;
        record.specifier = INDEX;
        // The record is given only the capacity bytes between the guards, and the run's progress
        // is kept in count.
        record.value.bytes.data = storage.data() + GUARD;
        record.value.bytes.length = capacity;
        record.value.bytes.count = &count;
    }

    // Offers each packet in turn as the wait would: a packet not taken is passed over; the run
    // stops at its end or its first error.
    qErr play(const std::vector<Bytes>& packets, size_t* taken) {
        *taken = 0;
        for (const Bytes& data : packets) {
            const qPacket packet = packet_of(data);
            // The count from before the take is handed to uei_bytes_advance.
            const uint64_t before = count;
            if (!uei_bytes_take(&packet, &record)) continue;
            ++*taken;
            // finished starts true, and the loop returns as soon as the run finishes or fails.
            bool finished = true;
            const qErr result = uei_bytes_advance(&record, before, &finished);
            if (result != qErrNone || finished) return result;
        }
        // When the packets run out with the run unfinished, play reports a time-out.
        return qErrTimeout;  // the run still awaits a packet
    }

    std::string received() const { return std::string(storage.begin() + GUARD, storage.begin() + GUARD + count); }
    // Both guards are checked, GUARD bytes at each end of the storage.
    bool guards_untouched() const {
        for (size_t at = 0; at < GUARD; ++at) {
            if (storage[at] != 0xEE || storage[storage.size() - 1 - at] != 0xEE) return false;
        }
        return true;
    }

    static constexpr size_t GUARD = 8;
    std::vector<uint8_t> storage;
    uint64_t count = 0;
    uei record{};
};

}  // namespace

// For example, with capacity 25, the 24 bytes of the first packet fit. The second packet is still
// taken, but none of its two bytes are stored: it yields qErrMemory with 24 bytes received, and
// not even the Y that would fit.
TEST(UEIBytesRun, TakesOnlyItsOwnPacketsInSequenceAndStaysInsideTheBuffer) {
    const std::string first24 = "ABCDEFGHIJKLMNOPQRSTUVWX";
    struct Case {
        const char* what;
        size_t capacity;
        std::vector<Bytes> packets;
        qErr result;
        size_t taken;
        std::string received;
    } cases[] = {
        {"two packets", 32, {run_packet(first24, 0x80), run_packet("YZ", 0x01)}, qErrNone, 2, first24 + "YZ"},
        {"an empty array", 8, {run_packet("", 0x00)}, qErrNone, 1, ""},
        {"exactly the capacity", 26, {run_packet(first24, 0x80), run_packet("YZ", 0x01)}, qErrNone, 2, first24 + "YZ"},
        {"one byte over the capacity", 25, {run_packet(first24, 0x80), run_packet("YZ", 0x01)}, qErrMemory, 2,
         first24},
        {"packets of others are passed over",
         32,
         {bytes_of("04 20 00 41 00"), bytes_of("03 21 00 41 00"), bytes_of("03 20 01 41 00"), run_packet("AB", 0x00)},
         qErrNone, 1, "AB"},
        {"a packet without its sequence byte is no part of the run", 8, {bytes_of("03 20 00"), run_packet("A", 0x00)},
         qErrNone, 1, "A"},
        {"a packet out of sequence is left waiting", 32, {run_packet("AB", 0x80), run_packet("CD", 0x02)}, qErrTimeout,
         1, "AB"},
        {"a repeated packet is left waiting", 32, {run_packet("AB", 0x80), run_packet("AB", 0x80)}, qErrTimeout, 1,
         "AB"},
        {"the module's error ends the run", 32, {run_packet("AB", 0x80), bytes_of("03 20 80 0E")}, qErrSize, 2, "AB"},
        {"an error of code 0 is still an error", 32, {bytes_of("03 20 80 00")}, qErrUnknown, 1, ""},
        {"an error cut before its code", 32, {bytes_of("03 20 80")}, qErrUnknown, 1, ""},
        {"a continuation without bytes", 32, {run_packet("", 0x80)}, qErrPacket, 1, ""},
    };
    // Every case gets a fresh run, with count starting at 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteArrayRun run(c.capacity);
        size_t taken = 0;
        EXPECT_EQ(run.play(c.packets, &taken), c.result);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(run.received(), c.received);
        EXPECT_TRUE(run.guards_untouched());
    }
}

TEST(UEIBytesRun, SequenceNumbersWrapAfter127) {
    std::vector<Bytes> packets;
    std::string expected;
    // Sequence numbers are masked to seven bits, so packets 128 and 129 carry 0 and 1 again. Only
    // the last packet lacks 0x80.
    for (int number = 0; number < 130; ++number) {
        const std::string byte(1, static_cast<char>('a' + number % 26));
        const uint8_t more = number < 129 ? 0x80 : 0x00;
        packets.push_back(run_packet(byte, static_cast<uint8_t>(more | (number & 0x7F))));
        expected += byte;
    }
    // A capacity of 200 leaves room for all 130 bytes, so only the wrap of the sequence numbers is
    // tested.
    ByteArrayRun run(200);
    size_t taken = 0;
    EXPECT_EQ(run.play(packets, &taken), qErrNone);
    EXPECT_EQ(taken, 130u);
    EXPECT_EQ(run.received(), expected);
    EXPECT_TRUE(run.guards_untouched());
}
