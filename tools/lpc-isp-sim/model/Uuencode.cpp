/*
 * Encodes and decodes one uuencoded data line: a count character first, then four 6-bit characters
 * for every three bytes. The last group is padded with zero bytes on encoding, and the padding is
 * dropped on decoding by stopping at the count.
 */
#include "Uuencode.h"

namespace lpc_isp {

namespace {

constexpr char ZERO_CHARACTER = '`';
constexpr unsigned SIX_BITS = 0x3F;

char encode(unsigned value) {
    value &= SIX_BITS;
    return value == 0 ? ZERO_CHARACTER : static_cast<char>(' ' + value);
}

// The mask lets the grave accent decode to 0, since 96 - 32 = 64 and 64 masked to six bits is 0.
unsigned decode(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - ' ') & SIX_BITS; }

}  // namespace

std::string uu_encode_line(const uint8_t* data, size_t count) {
    std::string line(1, encode(static_cast<unsigned>(count)));
    for (size_t i = 0; i < count; i += 3) {
        uint32_t group = 0;
        for (size_t j = 0; j < 3; ++j) group = (group << 8) | (i + j < count ? data[i + j] : 0u);
        for (int shift = 18; shift >= 0; shift -= 6) line += encode(group >> shift);
    }
    return line;
}

std::optional<std::vector<uint8_t>> uu_decode_line(const std::string& line) {
    if (line.empty()) return std::nullopt;
    size_t count = decode(line[0]);
    size_t groups = (count + 2) / 3;
    // A count of 45 needs 15 groups, so the line must be at least 61 characters long; any extra
    // characters are ignored.
    if (line.size() < 1 + groups * 4) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t g = 0; g < groups; ++g) {
        uint32_t group = 0;
        for (size_t j = 0; j < 4; ++j) group = (group << 6) | decode(line[1 + g * 4 + j]);
        for (int shift = 16; shift >= 0 && bytes.size() < count; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(group >> shift));
    }
    return bytes;
}

}  // namespace lpc_isp
