#include "BytePattern.h"

namespace test_support {

namespace {

// A step coprime with 256 makes neighbours differ and visits every byte value in a lap of 256; a
// carry every 251 bytes (a prime) moves each lap against the last, so the run repeats itself only
// after 256 x 251 bytes.
constexpr size_t kStep = 7;
constexpr size_t kLap = 251;

uint8_t pattern_byte(size_t index, uint8_t seed) { return static_cast<uint8_t>(seed + index * kStep + index / kLap); }

}  // namespace

std::vector<uint8_t> byte_pattern(size_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = pattern_byte(i, seed);
    return bytes;
}

std::string byte_pattern_text(size_t count, uint8_t seed) {
    std::string text(count, '\0');
    for (size_t i = 0; i < count; ++i) text[i] = static_cast<char>(pattern_byte(i, seed));
    return text;
}

}  // namespace test_support
