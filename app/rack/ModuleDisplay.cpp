#include "ModuleDisplay.h"

#include <string>

namespace {
// Progress that is cleared: no block is being written.
constexpr double NO_PROGRESS = -1.0;
}  // namespace

void ModuleDisplay::display_progress(bool show) {
    if (!show) observer_.module_progress(serial_, NO_PROGRESS);
}

void ModuleDisplay::update_progress(double fraction, const char*) { observer_.module_progress(serial_, fraction); }

// A spinner turns while a download runs: its label is the step, said once when it starts.
void ModuleDisplay::update_spinner(bool active, const char* label) {
    if (active && !spinning_ && label != nullptr) observer_.module_message(serial_, LEVEL_INFO, label);
    spinning_ = active;
}

void ModuleDisplay::info_message(const char* text) { observer_.module_message(serial_, LEVEL_INFO, text); }

void ModuleDisplay::error_message(const char* text) { observer_.module_message(serial_, LEVEL_ERROR, text); }
