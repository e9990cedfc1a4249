// libFuzzer target for the command line: the input, split at NUL bytes, is the argument list
// after the program name.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "FuzzSupport.h"
#include "Log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::SetOutput(fopen("/dev/null", "w"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments = {"updater"};
    std::string current;
    for (size_t index = 0; index < size; ++index) {
        if (data[index] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[index]);
        }
    }
    arguments.push_back(current);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    fuzz_support::SilentDisplay display;
    Parameters params;
    _get_params(display, static_cast<int>(arguments.size()), argv.data(), &params);
    _release_params(&params);
    Log::DeactivatePackage(~0u);  // -X may have switched packages on; the next input starts quiet
    return 0;
}
