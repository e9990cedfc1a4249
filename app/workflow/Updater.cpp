/*
 * Construction, settings and the bounds of an operation's report. begin_report and finish_report
 * nest through a counter: only the outermost pair starts a fresh report and completes it. On
 * completion the report gets its duration and outcome, and success clears any failure details. It
 * is then appended to the history.
 */
#include "Updater.h"

#include "OperationHistory.h"

// Null strings become empty ones; `display` binds to `reporting_display`, which is declared before
// it and so already built.
Updater::Updater(const char* server_url_, const char* storage_directory_, UpdaterDisplayInterface& display_)
    : server_url(server_url_ ? server_url_ : ""),
      storage_directory(storage_directory_ ? storage_directory_ : ""),
      reporting_display(display_),
      display(reporting_display) {}

void Updater::Set_UEIBytes_Load(bool load) { load_with_uei_bytes = load; }

void Updater::Set_History_Context(const HistoryContext& context) { history_context = context; }

void Updater::begin_report(OperationKind kind, unsigned serial) {
    // A download run inside a recovery raises the count from 1 to 2 and returns, leaving the
    // recovery's report as it stands.
    if (operations_under_way_++ > 0) return;
    report = OperationReport{};
    report.kind = kind;
    report.serial = serial;
    report.started = std::chrono::system_clock::now();
    operation_started_ = std::chrono::steady_clock::now();
    reporting_display.keep_first_error_in(&report.message);
}

bool Updater::finish_report(bool succeeded) {
    return finish_report(succeeded ? OperationOutcome::Succeeded : OperationOutcome::Failed);
}

bool Updater::finish_report(OperationOutcome outcome) {
    const bool succeeded = outcome != OperationOutcome::Failed;
    // An unmatched finish (count 0) records nothing; an inner finish (2 becomes 1) returns before
    // recording.
    if (operations_under_way_ == 0 || --operations_under_way_ > 0) return succeeded;
    // Stopped before recording, so error lines about the history itself never become the report's
    // message.
    reporting_display.keep_first_error_in(nullptr);
    report.duration = std::chrono::steady_clock::now() - operation_started_;
    report.outcome = outcome;
    if (succeeded) {
        report.failed_step.clear();
        report.code = qErrNone;
        report.message.clear();
    } else if (report.failed_step.empty()) {
        report.failed_step = "unknown";
    }
    RecordInHistory(*this);
    return succeeded;
}

void Updater::report_failure(const char* step, qErr code) {
    // Later failures, often consequences of the first, never overwrite it.
    if (!report.failed_step.empty()) return;
    report.failed_step = step;
    report.code = code;
}
