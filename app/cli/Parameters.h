// The parsed command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "UpdateServerRequest.h"

enum COMMANDS : uint32_t {
    COMMAND_DISCOVER = 0x00000001,           // -D
    COMMAND_UPDATE = 0x00000002,             // -U
    COMMAND_LIST_BUILDS = 0x00000004,        // -B
    COMMAND_GET_BUILD = 0x00000008,          // -G
    COMMAND_INFO = 0x00000010,               // -I: accepted, runs nothing
    COMMAND_CHECK = 0x00000020,              // -C: accepted, runs nothing
    COMMAND_FINGERPRINT = 0x00000040,        // -N
    COMMAND_Z = 0x00000080,                  // -Z: accepted, runs nothing
    COMMAND_JWT = 0x00000100,                // -J
    COMMAND_LIST_LOCAL_BUILDS = 0x00000200,  // -L
    COMMAND_HISTORY = 0x00000800,            // --history
    COMMAND_HELP = 0x80000000,               // -h, -H, --help
};

// Any requested operation; bits 0x400, 0x10000 and 0x20000 belong to it though no option sets them.
constexpr uint32_t COMMANDS_ANY = 0x000307FF | COMMAND_HISTORY;

class CommandsClass {
public:
    void Set(uint32_t commands) { word |= commands; }
    // True when any of the given bits is set.
    bool IsSet(uint32_t commands) const { return (word & commands) != 0; }
    uint32_t Value() const { return word; }

private:
    uint32_t word = 0;
};

// Transport values of -t.
enum TransportChoice : int32_t {
    TRANSPORT_INVALID = 0,
    TRANSPORT_USB = 1,
    TRANSPORT_TCPIP = 2,
    TRANSPORT_RECOVER = 255,
};

struct Parameters {
    CommandsClass commands;
    uint32_t serial_number = 0;
    uint32_t router_serial = 0;
    int32_t transport = TRANSPORT_USB;
    bool transport_given = false;
    std::string serial_port;
    uint32_t baud_rate = 115200;
    uint8_t module_address = 0;  // 0 asks the update to find a routed module's address
    std::string bird_file;
    std::optional<std::string> history_message;  // -l, as given: recorded in the history
    std::string build;            // decimal text; replaced after a successful -G
    bool echo_bytes = false;      // -e; nothing reads it
    std::string server_url = DEFAULT_UPDATE_SERVER_URL;
    bool n_flag = false;  // -n; nothing reads it
    std::string storage_directory;
    std::string app_name;
    std::string home_directory;
    std::string log_file_name = "Updater.log";  // -k; nothing opens it
    bool override_model_check = false;
    bool load_with_uei_bytes = true;
    uint32_t log_mask = 0;
    bool log_mask_given = false;
    bool help_requested = false;

    // Beyond the option table: long options, matched exactly, and -d with a list.
    std::vector<uint32_t> serial_numbers;  // every module -d names, in order, each once
    bool all_modules = false;              // --all: every module found on the transport
    unsigned jobs = 0;                     // --jobs N: modules worked on at once; 0 the default
    bool skip_current = false;             // --skip-current: leave a module that runs the build alone
    bool json = false;                     // --json: one JSON document on standard output

    // Several modules in one run: a list of serial numbers, or --all.
    bool names_several_modules() const { return all_modules || serial_numbers.size() > 1; }
};
