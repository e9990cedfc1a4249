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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Module.h"
#include "SystemClass.h"

using Tolveric::Lumenvane::Module;
using Tolveric::Lumenvane::SystemClass;

namespace {

constexpr uint8_t DEFAULT_MODULE_ADDRESS = 2;  // networking mode asks the module for its own

struct Options {
    std::string address = "127.0.0.1";
    unsigned long port = 0;
    unsigned long reads = 1;
    unsigned long serial = 0;
};

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        char* end = nullptr;
        if (name == "--address") {
            options->address = argv[i + 1];
            continue;
        }
        unsigned long value = std::strtoul(argv[i + 1], &end, name == "--serial" ? 16 : 10);
        if (end == argv[i + 1] || *end != '\0') return false;
        if (name == "--port") options->port = value;
        else if (name == "--reads") options->reads = value;
        else if (name == "--serial") options->serial = value;
        else return false;
    }
    return argc % 2 == 1 && options->port > 0 && options->port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: sharing-client --port PORT [--address 127.0.0.1] [--reads N] [--serial HEX]\n");
        return 2;
    }
    linkSpec spec{};
    spec.type = linkTypeQEther;
    in_addr address{};
    if (inet_pton(AF_INET, options.address.c_str(), &address) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", options.address.c_str());
        return 2;
    }
    spec.transport.ip.address = address.s_addr;
    spec.transport.ip.port = static_cast<uint32_t>(options.port);

    Module module(DEFAULT_MODULE_ADDRESS, 0);
    qErr connected = module.connectFromSpec(spec);
    if (connected != qErrNone) {
        std::fprintf(stderr, "cannot reach the sharing server at %s:%lu (error %d)\n", options.address.c_str(),
                     options.port, connected);
        return 1;
    }
    SystemClass system;
    system.init(&module, 0);
    unsigned long good = 0;
    uint32_t last = 0;
    for (unsigned long i = 0; i < options.reads; ++i) {
        uint32_t serial = 0;
        if (system.getSerialNumber(&serial) != qErrNone) continue;
        last = serial;
        good += options.serial != 0 ? serial == options.serial : serial != 0;
    }
    std::printf("%lu of %lu reads gave %08X\n", good, options.reads, options.serial != 0 ? static_cast<unsigned>(options.serial) : last);
    return good == options.reads ? 0 : 1;
}
