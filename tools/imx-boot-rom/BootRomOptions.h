// The imx-boot-rom command line.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "BootRomSettings.h"

namespace imx_boot_rom {

struct BootRomOptions {
    BootRomSettings settings;
    bool wire_time = false;  // bytes move at 115200 baud, 10 bits each, both ways
    std::optional<std::string> dump;
    bool exit_on_stdin_close = false;
};

struct ShowUsage {};
struct UsageError {
    std::string message;
};
using ParseResult = std::variant<BootRomOptions, ShowUsage, UsageError>;

ParseResult parse_boot_rom_options(int argc, char** argv);
const char* boot_rom_usage_text();

}  // namespace imx_boot_rom
