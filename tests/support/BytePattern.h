// Test data in which a shifted, repeated, dropped or reordered run shows: each byte differs from
// its neighbours, and the run repeats itself only after 64 256 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// `count` bytes of the pattern; another seed gives another run of the same kind.
std::vector<uint8_t> byte_pattern(size_t count, uint8_t seed = 0);
// The same bytes in a string.
std::string byte_pattern_text(size_t count, uint8_t seed = 0);

}  // namespace test_support
