// The usb-testbed command line: the modules to put on the emulated bus, then the program to run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BootRomSettings.h"
#include "ToolOptions.h"
#include "UsbFaults.h"

namespace usb_testbed {

struct ModuleSpec {
    uint32_t serial_number = 0;
    std::optional<uint16_t> product_id;     // default: the model code
    std::optional<std::string> serial_text;  // default: the serial number as "%08X"
    usb_emulation::UsbFaults faults;
    bool echo = false;  // serve an echo instead of the virtual module
    std::optional<std::string> dump_flash;  // where the module's memory is written
    // The virtual module's own options for this module ("--build", "7", ...), in order; its
    // parser checks them.
    std::vector<std::string> module_arguments;
};

// The liveloader a started i.MX loader becomes: a module with this serial number.
constexpr uint32_t kLiveloaderSerialNumber = 0xEBEBEBFF;
constexpr std::chrono::milliseconds kDefaultLiveloaderDelay{500};

// A simulated i.MX RT1050 boot ROM on the bus as HID device 1FC9:0130. A jump into a loader it
// holds takes it off the bus, and `liveloader_delay` later the liveloader comes on as a virtual
// module (serial number EBEBEBFF) described by `liveloader`.
struct BootRomSpec {
    imx_boot_rom::BootRomSettings settings;
    std::optional<std::string> rom_dump;  // what was loaded where, written after the jump and at the end
    std::chrono::milliseconds liveloader_delay = kDefaultLiveloaderDelay;
    ModuleSpec liveloader;
};

struct LaunchOptions {
    std::vector<ModuleSpec> modules;
    std::optional<BootRomSpec> boot_rom;
    bool trace = false;  // every packet of every module on standard error
    std::vector<std::string> command;
};

using ParseResult = tool_options::ParseResult<LaunchOptions>;

ParseResult parse_launch_options(int argc, char** argv);
const char* launcher_usage_text();

}  // namespace usb_testbed
