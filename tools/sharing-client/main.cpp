// sharing-client: a second program on a module that another program shares through its link
// sharing server. It connects a client link to the server, reads the module's serial number a
// number of times and says how many reads gave the expected one.
//
//     sharing-client --port PORT [--address 127.0.0.1] [--reads N] [--serial HEX]
//
// Prints "N of M reads gave XXXXXXXX" and ends with 0 when every read gave the serial number
// (any non-zero one without --serial), 1 when one did not or the server could not be reached,
// 2 for a bad command line.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>

#include "Module.h"
#include "SystemClass.h"
#include "ToolOptions.h"

using Tolveric::Lumenvane::Module;
using Tolveric::Lumenvane::SystemClass;

namespace {

constexpr uint8_t DEFAULT_MODULE_ADDRESS = 2;  // networking mode asks the module for its own
constexpr uint64_t MAX_PORT = 65535;
constexpr uint64_t MAX_READS = 0xFFFFFFFF;

const char USAGE[] =
    "usage: sharing-client --port PORT [--address 127.0.0.1] [--reads N] [--serial HEX]\n"
    "Reads a module's serial number through the link sharing server at ADDRESS:PORT N times (default 1)\n"
    "and prints \"N of M reads gave XXXXXXXX\". Exit status 0 when every read gave HEX (any non-zero\n"
    "serial number without --serial), 1 when one did not or the server could not be reached, 2 for a\n"
    "bad command line.\n";

struct Options {
    std::string address = "127.0.0.1";
    in_addr ip_address{htonl(INADDR_LOOPBACK)};
    uint16_t port = 0;
    uint64_t reads = 1;
    uint32_t serial = 0;
};

tool_options::ParseResult<Options> parse(int argc, char** argv) {
    using tool_options::Refusal;
    using tool_options::with_value;
    Options options;
    bool show_usage = false;
    tool_options::OptionTable table;
    table.options = {
        with_value("--port", [&](const std::string& text) -> Refusal {
            const auto port = tool_options::parse_number(text, MAX_PORT);
            if (!port || *port == 0) return "--port needs a TCP port, 1 to 65535";
            options.port = static_cast<uint16_t>(*port);
            return std::nullopt;
        }),
        with_value("--address", [&](const std::string& text) -> Refusal {
            if (inet_pton(AF_INET, text.c_str(), &options.ip_address) != 1) return "not an IPv4 address: " + text;
            options.address = text;
            return std::nullopt;
        }),
        with_value("--reads", [&](const std::string& text) -> Refusal {
            const auto reads = tool_options::parse_number(text, MAX_READS);
            if (!reads) return "--reads needs a count";
            options.reads = *reads;
            return std::nullopt;
        }),
        with_value("--serial", [&](const std::string& text) -> Refusal {
            const auto serial = tool_options::parse_serial_number(text);
            if (!serial) return "--serial needs up to 8 hexadecimal digits";
            options.serial = *serial;
            return std::nullopt;
        }),
        tool_options::flag("--help", [&] { show_usage = true; }),
    };
    const tool_options::Reading reading = tool_options::read_options(table, argc, argv);
    if (show_usage) return tool_options::ShowUsage{};
    if (reading.refusal) return tool_options::UsageError{*reading.refusal};
    if (!reading.rest.empty()) return tool_options::UsageError{"unexpected argument " + reading.rest.front()};
    if (options.port == 0) return tool_options::UsageError{"--port is needed"};
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const tool_options::ParseResult<Options> parsed = parse(argc, argv);
    if (auto status = tool_options::exit_for_usage("sharing-client", parsed, USAGE)) return *status;
    const Options& options = std::get<Options>(parsed);
    linkSpec spec{};
    spec.type = linkTypeQEther;
    spec.transport.ip.address = options.ip_address.s_addr;
    spec.transport.ip.port = options.port;

    Module module(DEFAULT_MODULE_ADDRESS, 0);
    qErr connected = module.connectFromSpec(spec);
    if (connected != qErrNone) {
        std::fprintf(stderr, "cannot reach the sharing server at %s:%u (error %d)\n", options.address.c_str(),
                     static_cast<unsigned>(options.port), connected);
        return 1;
    }
    SystemClass system;
    system.init(&module, 0);
    uint64_t good = 0;
    uint32_t last = 0;
    for (uint64_t i = 0; i < options.reads; ++i) {
        uint32_t serial = 0;
        if (system.getSerialNumber(&serial) != qErrNone) continue;
        last = serial;
        good += options.serial != 0 ? serial == options.serial : serial != 0;
    }
    std::printf("%llu of %llu reads gave %08X\n", static_cast<unsigned long long>(good),
                static_cast<unsigned long long>(options.reads), options.serial != 0 ? options.serial : last);
    return good == options.reads ? 0 : 1;
}
