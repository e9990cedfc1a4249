/*
 * Renders the ROM's memory runs and its jump as text lines, and writes that text to a file through
 * a temporary name.
 */
#include "BootRomDump.h"

#include <cstdio>
#include <fstream>

namespace imx_boot_rom {

std::string boot_rom_dump_text(const BootRom& rom) {
    std::string text;
    char line[64];
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    // Each run gives one line: the address as eight hex digits, the length in decimal, then two
    // uppercase hex digits per byte.
    for (const auto& [address, bytes] : rom.memory().runs()) {
        std::snprintf(line, sizeof line, "write %08X %zu ", address, bytes.size());
        text += line;
        for (uint8_t byte : bytes) {
            text += kHexDigits[byte >> 4];
            text += kHexDigits[byte & 0x0F];
        }
        text += '\n';
    }
    if (rom.jump()) {
        std::snprintf(line, sizeof line, "jump %08X\n", rom.jump()->address);
        text += line;
    }
    return text;
}

bool write_boot_rom_dump(const std::string& path, const BootRom& rom) {
    // The text goes to path + ".partial" first and is renamed only after a successful flush, so a
    // half-written dump exists only under the temporary name.
    const std::string partial = path + ".partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << boot_rom_dump_text(rom);
        if (!file.flush()) return false;
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace imx_boot_rom
