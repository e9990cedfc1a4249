// Looking for lines in what a program or a log wrote.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// How often `part` occurs in `text`, not counting overlaps.
inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace test_support
