// The display an Updater speaks through: everything goes on to the operator's display unchanged,
// and the first error line of an operation is kept as its report's message.
#pragma once

#include <string>

#include "UpdaterDisplayInterface.h"

class ReportingDisplay final : public UpdaterDisplayInterface {
public:
    explicit ReportingDisplay(UpdaterDisplayInterface& outer) : outer_(outer) {}

    // From now on the first error line lands in `line` (while it is empty); nullptr stops it.
    void keep_first_error_in(std::string* line) { first_error_ = line; }

    void display_progress(bool show) override { outer_.display_progress(show); }
    void update_progress(double fraction, const char* label) override { outer_.update_progress(fraction, label); }
    void update_spinner(bool active, const char* label) override { outer_.update_spinner(active, label); }
    void info_message(const char* text) override {
        if (!outer_.muted) outer_.info_message(text);
    }
    void error_message(const char* text) override {
        if (first_error_ != nullptr && first_error_->empty() && text != nullptr) *first_error_ = text;
        if (!outer_.muted) outer_.error_message(text);
    }

private:
    UpdaterDisplayInterface& outer_;
    std::string* first_error_ = nullptr;
};
