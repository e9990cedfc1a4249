// 16- and 32-bit values in byte buffers, in either byte order: packets, BIRD headers and server
// fields are big-endian, words inside firmware images are little-endian. Every access names the
// buffer's size; a field that does not lie wholly inside the buffer is neither read nor written,
// the call returns false and leaves the caller's value (or the buffer) as it was, so a default
// set beforehand stands for a field that is absent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qByteOrder_Detail {

inline bool fits(size_t size, size_t offset, size_t width) { return offset <= size && width <= size - offset; }

template <typename Value>
bool get(const uint8_t* buffer, size_t size, size_t offset, Value* value, bool big_endian) {
    if (buffer == nullptr || value == nullptr || !fits(size, offset, sizeof(Value))) return false;
    Value result = 0;
    for (size_t index = 0; index < sizeof(Value); ++index) {
        const size_t shift = 8 * (big_endian ? sizeof(Value) - 1 - index : index);
        result = static_cast<Value>(result | static_cast<Value>(static_cast<Value>(buffer[offset + index]) << shift));
    }
    *value = result;
    return true;
}

template <typename Value>
bool put(uint8_t* buffer, size_t size, size_t offset, Value value, bool big_endian) {
    if (buffer == nullptr || !fits(size, offset, sizeof(Value))) return false;
    for (size_t index = 0; index < sizeof(Value); ++index) {
        const size_t shift = 8 * (big_endian ? sizeof(Value) - 1 - index : index);
        buffer[offset + index] = static_cast<uint8_t>(value >> shift);
    }
    return true;
}

}  // namespace qByteOrder_Detail

inline bool qByteOrder_GetBig16(const uint8_t* buffer, size_t size, size_t offset, uint16_t* value) {
    return qByteOrder_Detail::get(buffer, size, offset, value, true);
}
inline bool qByteOrder_GetBig32(const uint8_t* buffer, size_t size, size_t offset, uint32_t* value) {
    return qByteOrder_Detail::get(buffer, size, offset, value, true);
}
inline bool qByteOrder_GetLittle16(const uint8_t* buffer, size_t size, size_t offset, uint16_t* value) {
    return qByteOrder_Detail::get(buffer, size, offset, value, false);
}
inline bool qByteOrder_GetLittle32(const uint8_t* buffer, size_t size, size_t offset, uint32_t* value) {
    return qByteOrder_Detail::get(buffer, size, offset, value, false);
}

inline bool qByteOrder_PutBig16(uint8_t* buffer, size_t size, size_t offset, uint16_t value) {
    return qByteOrder_Detail::put(buffer, size, offset, value, true);
}
inline bool qByteOrder_PutBig32(uint8_t* buffer, size_t size, size_t offset, uint32_t value) {
    return qByteOrder_Detail::put(buffer, size, offset, value, true);
}
inline bool qByteOrder_PutLittle16(uint8_t* buffer, size_t size, size_t offset, uint16_t value) {
    return qByteOrder_Detail::put(buffer, size, offset, value, false);
}
inline bool qByteOrder_PutLittle32(uint8_t* buffer, size_t size, size_t offset, uint32_t value) {
    return qByteOrder_Detail::put(buffer, size, offset, value, false);
}
