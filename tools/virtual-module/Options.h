// The virtual module's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LoaderSettings.h"
#include "ModuleIdentity.h"
#include "ModuleLink.h"
#include "ToolOptions.h"

namespace virtual_module {

struct TcpEndpoint {
    std::string address;  // dotted IPv4
    uint16_t port = 0;    // 0: any free port
};

struct Options {
    ModuleIdentity identity;
    std::vector<ModuleIdentity> routed;  // modules behind this one on its I2C bus
    LinkFaults faults;
    LoaderFaults loader_faults;
    std::optional<std::string> dump_flash;  // where the modules' memory is written
    std::optional<TcpEndpoint> tcp;
    bool pty = false;
    std::optional<std::string> discovery_interface;  // interface name or IPv4 address
    bool trace = false;
    bool exit_on_stdin_close = false;
    bool reset_on_restart = false;  // a restart ends TCP connections with a reset, not a clean close
    bool reset_on_drop = false;     // a link dropped by a fault switch ends with a reset, not a clean close
};

using tool_options::ShowUsage;
using tool_options::UsageError;
using ParseResult = tool_options::ParseResult<Options>;

ParseResult parse_options(int argc, char** argv);
const char* usage_text();

}  // namespace virtual_module
