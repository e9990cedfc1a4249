// What a run over several modules tells as it goes, from the threads that work on the modules:
// an implementation takes calls from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "RackPlan.h"
#include "UpdaterDisplayInterface.h"

class RackObserver {
public:
    virtual ~RackObserver() = default;

    virtual void module_started(uint32_t serial) = 0;
    // A line the workflow printed for this module.
    virtual void module_message(uint32_t serial, UpdaterDisplayInterface::Level level, const std::string& text) = 0;
    // How far the block being written is, 0 to 1; a negative fraction: no block is being written.
    virtual void module_progress(uint32_t serial, double fraction) = 0;
    virtual void module_finished(const ModuleOutcome& outcome) = 0;
    // A stop was asked for: no further module is begun, `under_way` are left to end.
    virtual void stopping(size_t under_way) = 0;
};
