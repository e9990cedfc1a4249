// The simulated ROM's memory as text, for tests and people: one line per run of written bytes,
// "write ADDRESS LENGTH HEX-BYTES", then "jump ADDRESS" once the loader was started.
#pragma once

#include <string>

#include "BootRom.h"

namespace imx_boot_rom {

std::string boot_rom_dump_text(const BootRom& rom);

// Writes it whole (under another name first, then renamed); false when the file cannot be written.
bool write_boot_rom_dump(const std::string& path, const BootRom& rom);

}  // namespace imx_boot_rom
