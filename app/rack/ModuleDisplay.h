// The display one module's Updater reports to in a rack: its lines and its progress go to the
// rack's observer under the module's serial number, so modules worked on side by side never
// write over each other. Used by that module's thread only.
#pragma once

#include <cstdint>

#include "RackObserver.h"
#include "UpdaterDisplayInterface.h"

class ModuleDisplay : public UpdaterDisplayInterface {
public:
    ModuleDisplay(RackObserver& observer, uint32_t serial) : observer_(observer), serial_(serial) {}
    virtual ~ModuleDisplay() = default;

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool active, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

private:
    RackObserver& observer_;
    uint32_t serial_;
    bool spinning_ = false;
};
