// The boot loader's uuencoding: a count character, then four characters per three bytes, each
// 6-bit value v sent as v + 32, except 0, which is sent as the grave accent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lpc_isp {

std::string uu_encode_line(const uint8_t* data, size_t count);
// The bytes of one line (without CR LF); none when the line is shorter than its count says.
std::optional<std::vector<uint8_t>> uu_decode_line(const std::string& line);

}  // namespace lpc_isp
