#pragma once

#include <string>

namespace fuzz_support {
// The body every stubbed request answers with.
extern std::string scripted_body;
}  // namespace fuzz_support
