// -U, -G and -G -U for several modules in one run (a list of serial numbers with -d, or --all):
// the modules are found with one search, worked on side by side with a status line each, and
// summed up in one line each. Ctrl-C begins no further module and still gives the summary.
#pragma once

#include "Dispatch.h"
#include "Parameters.h"
#include "ResultOutput.h"
#include "RoutedDisplay.h"

// Why the command line cannot name several modules for what it asks; nullptr when it can.
const char* several_modules_refusal(const Parameters& params);

// The exit status: 0 only when no module failed.
int run_rack_command(RoutedDisplay& display, const Parameters& params, const UpdaterFactory& make_updater,
                     ResultOutput& results);
