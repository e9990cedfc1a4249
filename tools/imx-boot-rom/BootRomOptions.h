// The imx-boot-rom command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "BootRomSettings.h"
#include "ToolOptions.h"

namespace imx_boot_rom {

struct BootRomOptions {
    BootRomSettings settings;
    bool wire_time = false;  // bytes move at 115200 baud, 10 bits each, both ways
    std::optional<std::string> dump;
    bool exit_on_stdin_close = false;
};

using ParseResult = tool_options::ParseResult<BootRomOptions>;
ParseResult parse_boot_rom_options(int argc, char** argv);

// The options that set how the ROM behaves (--hab-closed, --cfg0, --cfg1, --silent,
// --final-status, --talk-after-data), each writing into `settings`. Shared with usb-testbed,
// which describes the ROM on its HID device with the same options.
std::vector<tool_options::Option> boot_rom_setting_options(BootRomSettings& settings);
const char* boot_rom_usage_text();

}  // namespace imx_boot_rom
