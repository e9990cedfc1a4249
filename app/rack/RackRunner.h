// Works on several modules side by side: each gets its own Updater and its own display, at most
// `jobs` at a time; modules behind one router go one after another, since they share its bus.
// One module's failure, or an exception from its work, touches no other module. Once a stop is
// asked for, no further module is begun; those under way end as they end.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "RackObserver.h"
#include "RackPlan.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterOperations.h"

// Makes the operations for one module, reporting to that module's display.
using ModuleUpdaterFactory = std::function<std::unique_ptr<UpdaterOperations>(UpdaterDisplayInterface& display)>;

// The outcomes in the order of the targets; a module never begun is failed at the step
// "not started".
std::vector<ModuleOutcome> run_rack(const std::vector<ModuleTarget>& targets, const RackRequest& request,
                                    const ModuleUpdaterFactory& make_updater, RackObserver& observer,
                                    const std::atomic<bool>& stop_requested);

// The step and message of a module that a stop kept from being begun.
constexpr const char* STEP_NOT_STARTED = "not started";

// What one operation on one module came to, from the workflow's report and its own result (which
// decides when the report says less).
ModuleOutcome outcome_of_operation(uint32_t serial, const OperationReport& report, bool succeeded,
                                   const char* default_step);
