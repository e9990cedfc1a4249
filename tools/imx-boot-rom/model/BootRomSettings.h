// How a simulated boot ROM behaves: its security configuration, its unique-id fuses, and the
// faults a test can switch on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "SdpProtocol.h"

namespace imx_boot_rom {

struct BootRomFaults {
    bool silent = false;                        // answers nothing at all
    std::optional<uint32_t> final_status;       // sent after a file instead of 0x88888888
    std::optional<size_t> talk_after_data_bytes;  // reports an error once this much file data arrived
};

struct BootRomSettings {
    bool hab_closed = false;
    uint32_t cfg0 = 0x12345678;  // unique-id fuse words
    uint32_t cfg1 = 0x9ABCDEF0;
    BootRomFaults faults;
};

}  // namespace imx_boot_rom
