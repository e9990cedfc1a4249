// Command line of lpc-isp-sim.
#pragma once

#include <string>

#include "BootLoader.h"
#include "ToolOptions.h"

namespace lpc_isp {

struct Options {
    ChipIdentity identity;
    Faults faults;
    bool wire_time = false;     // bytes take 10 bit times each way at the rate the host set
    bool flash_timing = false;  // erase and programming take their time
    uint32_t answer_latency_ms = 0;  // every answer byte held this long, as a USB-serial adapter does
    std::string dump_directory;
    bool exit_on_stdin_close = false;
    bool trace = false;
};

using ParseResult = tool_options::ParseResult<Options>;
ParseResult parse_options(int argc, char** argv);
const char* usage_text();

}  // namespace lpc_isp
