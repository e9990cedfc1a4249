// What a run over several modules is asked to do, and to which modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OperationReport.h"
#include "linkSpec.h"

// One module of the rack, as the search before the run found it.
struct ModuleTarget {
    uint32_t serial = 0;
    // Where the search found it: the update connects there instead of searching again. None when
    // the search did not find it (the update then looks for it itself, and says so when it fails).
    std::optional<linkSpec> location;
    uint8_t module_address = 0;  // its address on the router's bus; 0 when reached directly
    uint32_t router_serial = 0;  // the router it is reached through; 0 when reached directly
    std::string model;           // the model the search read; empty when it read none

    // Modules that share a router share its bus: they are worked on one after another.
    uint32_t bus() const { return router_serial != 0 ? router_serial : serial; }
};

struct RackRequest {
    bool download = false;  // -G: fetch the build into the store first
    bool update = false;    // -U: write it into the module
    std::string build;      // -b as decimal text; empty asks for the newest
    std::string bird_file;  // -f
    bool override_model_check = false;
    bool load_with_uei_bytes = true;
    bool skip_current = false;  // leave a module alone that runs the build already
    unsigned jobs = 1;          // modules worked on at once
};

enum class ModuleResult { Updated, Current, Failed };

// What became of one module: the line it gets in the summary.
struct ModuleOutcome {
    uint32_t serial = 0;
    std::string model;
    std::optional<FirmwareIdentity> before;  // as the module reported it before anything was written
    std::optional<FirmwareIdentity> after;   // what it was given, or still runs
    ModuleResult result = ModuleResult::Failed;
    double seconds = 0;
    // On failure: the step, its link error code (qErrUnknown when the failure is not a link's)
    // and the line that tells the operator why.
    std::string failed_step;
    qErr code = qErrNone;
    std::string message;
};
