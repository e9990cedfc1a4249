// The summary a rack ends with: a count, then one line per module with its serial number, model,
// firmware before and after, result and time; a failed module's line names the step and the cause.
#pragma once

#include <string>
#include <vector>

#include "RackPlan.h"

std::vector<std::string> rack_summary_lines(const std::vector<ModuleOutcome>& outcomes);
