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

// One option that sets how the ROM behaves (--hab-closed, --cfg0, --cfg1, --silent,
// --final-status, --talk-after-data) at argv[index]; `index` moves past its value when taken.
// Shared with usb-testbed, which describes the ROM on its HID device with the same options.
enum class SettingMatch { NotASetting, Taken, Invalid };
SettingMatch take_boot_rom_setting(int argc, char** argv, int& index, BootRomSettings& settings, std::string& error);
const char* boot_rom_usage_text();

}  // namespace imx_boot_rom
