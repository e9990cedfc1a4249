/*
 * Passes lines and progress on to the console display unless json is set. In that case progress
 * calls are dropped and information lines go out as errors, so standard output carries only the
 * document. error_message records the first non-null text under the mutex before passing the line
 * on.
 */
#include "RoutedDisplay.h"

std::string RoutedDisplay::first_error() const {
    // Returns a copy under the lock, since a worker thread may be setting first_error_ at the same
    // time.
    std::lock_guard<std::mutex> lock(mutex_);
    return first_error_;
}

void RoutedDisplay::display_progress(bool show) {
    if (!json_) console_.display_progress(show);
}

void RoutedDisplay::update_progress(double fraction, const char* label) {
    if (!json_) console_.update_progress(fraction, label);
}

void RoutedDisplay::update_spinner(bool active, const char* label) {
    if (!json_) console_.update_spinner(active, label);
}

void RoutedDisplay::info_message(const char* text) {
    if (json_) {
        console_.error_message(text);
    } else {
        console_.info_message(text);
    }
}

void RoutedDisplay::error_message(const char* text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first non-null line is kept and later errors never replace it; a null text is
        // still passed on.
        if (first_error_.empty() && text != nullptr) first_error_ = text;
    }
    console_.error_message(text);
}
