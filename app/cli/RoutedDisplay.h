// The display a run reports through. It passes everything on to the console display, except with
// --json: then standard output is kept for the one JSON document, so information lines go to
// standard error with the errors, and no progress bar or spinner is drawn. It remembers the first
// error line, which a JSON document names when the run failed without a result that says why.
#pragma once

#include <mutex>
#include <string>

#include "UpdaterDisplayInterface.h"

class RoutedDisplay : public UpdaterDisplayInterface {
public:
    explicit RoutedDisplay(UpdaterDisplayInterface& console) : console_(console) {}
    virtual ~RoutedDisplay() = default;

    void set_json(bool json) { json_ = json; }
    bool json() const { return json_; }
    // The first error line shown; empty when there was none.
    std::string first_error() const;

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool active, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

private:
    UpdaterDisplayInterface& console_;
    bool json_ = false;
    mutable std::mutex mutex_;  // lines may come from a download's worker thread
    std::string first_error_;
};
