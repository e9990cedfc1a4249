// A program outside the tree: built against the installed link library alone, it lists the
// modules on the USB bus with their model names.
#include <cstdio>

#include "Module.h"
#include "discover.h"
#include "qDefs.h"

namespace {

bool print_module(const linkSpec* spec, bool* found, void*) {
    std::printf("%08X %s\n", static_cast<unsigned>(spec->serialNumber), qDefs_GetModelName(spec->model));
    *found = true;
    return true;
}

}  // namespace

int main() {
    const unsigned count = qDiscovery_EnumerateModules(linkTypeUSB, print_module, nullptr, 0);
    std::printf("%u modules\n", count);
    return count == 0 ? 1 : 0;
}
