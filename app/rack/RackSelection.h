// Finds the modules of a rack before any is worked on, with one search for all of them: a module
// named on the command line, or every module the search meets. Each target carries where it was
// found, so no update has to search again (searches take turns on a host, and each costs time).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RackPlan.h"
#include "UpdaterOperations.h"
#include "linkSpec.h"

struct RackSelection {
    std::vector<ModuleTarget> targets;
    // Named modules the search did not find, with the line that says so: they fail at "connect".
    std::vector<ModuleOutcome> missing;
};

// The named modules, looked for on `transport` (none: USB, then TCP/IP for those USB lacks), or
// behind the router when router_serial is not 0 (one scan of its bus).
RackSelection select_named_modules(UpdaterOperations& updater, const std::vector<uint32_t>& serials,
                                   linkType transport, uint32_t router_serial);
// Every module on `transport`, or behind the router when router_serial is not 0.
RackSelection select_every_module(UpdaterOperations& updater, linkType transport, uint32_t router_serial);

// The names of the modules that a request for downloads only needs: no module is reached.
RackSelection select_without_search(const std::vector<uint32_t>& serials);
