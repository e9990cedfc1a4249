// Command line of lpc-isp-sim.
#pragma once

#include <optional>
#include <string>

#include "BootLoader.h"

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

// The options, or a message saying what is wrong with the command line.
std::optional<Options> parse_options(int argc, char** argv, std::string& error);
const char* usage_text();

}  // namespace lpc_isp
