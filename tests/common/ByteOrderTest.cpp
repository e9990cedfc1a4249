/*
 * Checks the qByteOrder readers and writers of 16- and 32-bit big- and little-endian fields at an
 * offset into a buffer of given size. Each call returns whether the field fits; when it does not,
 * the output value or the buffer stays exactly as it was. All three tests work from the one
 * six-byte pattern kBytes, so every read, refusal and write can be checked against known bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "qByteOrder.h"

namespace {

// Six distinct bytes, so a swapped or shifted byte changes the value read.
const std::array<uint8_t, 6> kBytes = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};

TEST(ByteOrder, ReadsEachWidthAndOrderAtAnyOffsetThatFits) {
    uint32_t value32 = 0;
    ASSERT_TRUE(qByteOrder_GetBig32(kBytes.data(), kBytes.size(), 0, &value32));
    EXPECT_EQ(value32, 0x12345678u);
    // Offset 2 takes 56 78 9A BC; little-endian puts the last of them highest, giving 0xBC9A7856.
    ASSERT_TRUE(qByteOrder_GetLittle32(kBytes.data(), kBytes.size(), 2, &value32));
    EXPECT_EQ(value32, 0xBC9A7856u);
    uint16_t value16 = 0;
    ASSERT_TRUE(qByteOrder_GetBig16(kBytes.data(), kBytes.size(), 4, &value16));
    EXPECT_EQ(value16, 0x9ABCu);
    ASSERT_TRUE(qByteOrder_GetLittle16(kBytes.data(), kBytes.size(), 1, &value16));
    EXPECT_EQ(value16, 0x5634u);
}

// A field that reaches past the end, or an offset so large that offset + width wraps, is
// refused and leaves the caller's default in place.
TEST(ByteOrder, FieldsOutsideTheBufferAreNeitherReadNorWritten) {
    // Sizes and offsets where a 4-byte field cannot fit: 3+4 = 7 > 6, an empty buffer, and offsets
    // where offset + 4 wraps round to a small number.
    const struct {
        size_t size;
        size_t offset;
    } cases[] = {{6, 3}, {6, 6}, {6, 7}, {0, 0}, {6, SIZE_MAX}, {6, SIZE_MAX - 2}};
    for (const auto& c : cases) {
        uint32_t value = 0xDEADBEEF;
        EXPECT_FALSE(qByteOrder_GetBig32(kBytes.data(), c.size, c.offset, &value)) << c.size << " " << c.offset;
        EXPECT_FALSE(qByteOrder_GetLittle32(kBytes.data(), c.size, c.offset, &value)) << c.size << " " << c.offset;
        EXPECT_EQ(value, 0xDEADBEEFu);
        std::array<uint8_t, 6> buffer = kBytes;
        EXPECT_FALSE(qByteOrder_PutBig32(buffer.data(), c.size, c.offset, 0)) << c.size << " " << c.offset;
        EXPECT_FALSE(qByteOrder_PutLittle32(buffer.data(), c.size, c.offset, 0)) << c.size << " " << c.offset;
        EXPECT_EQ(buffer, kBytes);
    }
    uint16_t value16 = 7;
    // Offset 5 with width 2 ends at 7, one past the six bytes.
    EXPECT_FALSE(qByteOrder_GetBig16(kBytes.data(), kBytes.size(), 5, &value16));
    // A null buffer is refused even though its stated size of 2 would hold the field.
    EXPECT_FALSE(qByteOrder_GetBig16(nullptr, 2, 0, &value16));
    EXPECT_EQ(value16, 7);
}

TEST(ByteOrder, WritesAreTheReadsReversed) {
    std::array<uint8_t, 6> buffer{};
    ASSERT_TRUE(qByteOrder_PutBig32(buffer.data(), buffer.size(), 0, 0x12345678u));
    ASSERT_TRUE(qByteOrder_PutLittle16(buffer.data(), buffer.size(), 4, 0xBC9Au));
    EXPECT_EQ(buffer, kBytes);
    // Little32 at 1 writes D4 C3 B2 A1 into bytes 1 to 4, then Big16 at 4 replaces A1 with E5 and
    // byte 5 with F6: the later write wins where they overlap.
    ASSERT_TRUE(qByteOrder_PutLittle32(buffer.data(), buffer.size(), 1, 0xA1B2C3D4u));
    ASSERT_TRUE(qByteOrder_PutBig16(buffer.data(), buffer.size(), 4, 0xE5F6u));
    const std::array<uint8_t, 6> expected = {0x12, 0xD4, 0xC3, 0xB2, 0xE5, 0xF6};
    EXPECT_EQ(buffer, expected);
}

}  // namespace
