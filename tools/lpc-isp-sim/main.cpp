// lpc-isp-sim: a simulated LPC17xx ROM boot loader served on a pseudo-terminal, for the tests and
// benchmarks of the serial recovery. It answers NXP's ISP dialogue from the chip's side and, on
// exit, leaves its flash, its RAM and the bytes that crossed the wire in the dump directory.
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <variant>

#include "BootLoader.h"
#include "Options.h"
#include "WireServer.h"

namespace {

constexpr int EXIT_FAILED = 1;

bool write_file(const std::string& path, const void* data, size_t size) {
    std::string partial = path + ".partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file.good()) return false;
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

bool dump(const std::string& directory, const lpc_isp::BootLoader& loader, const lpc_isp::WireServer& server) {
    char wire[256];
    int length = std::snprintf(wire, sizeof wire, "host-to-device %llu\ndevice-to-host %llu\nstarted %s %u\n",
                               static_cast<unsigned long long>(server.bytes_from_host()),
                               static_cast<unsigned long long>(server.bytes_to_host()), loader.started() ? "yes" : "no",
                               loader.start_address());
    return write_file(directory + "/flash.bin", loader.flash().data(), loader.flash().size()) &&
           write_file(directory + "/ram.bin", loader.ram().data(), loader.ram().size()) &&
           write_file(directory + "/wire.txt", wire, static_cast<size_t>(length));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lpc_isp;
    const ParseResult parsed = parse_options(argc, argv);
    if (auto status = tool_options::exit_for_usage("lpc-isp-sim", parsed, usage_text())) return *status;
    const Options& options = std::get<Options>(parsed);
    BootLoader loader(options.identity, options.faults, options.flash_timing);
    WireServer server(options, loader);
    int status = 0;
    try {
        server.start();
        status = server.run();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "lpc-isp-sim: %s\n", failure.what());
        return EXIT_FAILED;
    }
    if (!options.dump_directory.empty() && !dump(options.dump_directory, loader, server)) {
        std::fprintf(stderr, "lpc-isp-sim: cannot write the dump into %s\n", options.dump_directory.c_str());
        return EXIT_FAILED;
    }
    return status;
}
