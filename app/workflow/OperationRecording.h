// Keeps the Updater's report of one update, recovery or download and appends it to the history
// when the operation ends, however it ends, so every caller's operations are recorded: the command
// line's and those of several Updaters run at once. An operation run inside another (the download
// a recovery needs, the fingerprint it starts with) is a step of the outer one: it leaves the outer
// report as it was and is not recorded by itself. A record that cannot be written is reported on
// the display and changes nothing else.
#pragma once

#include <chrono>
#include <optional>

#include "HistoryContext.h"
#include "HistoryRecord.h"
#include "OperationReport.h"

class Updater;

class OperationRecording {
public:
    // `kind` none: an operation that is never recorded by itself (the fingerprint of -N), whose
    // inner operations are not recorded either.
    OperationRecording(Updater& updater, std::optional<OperationKind> kind);
    ~OperationRecording();
    OperationRecording(const OperationRecording&) = delete;
    OperationRecording& operator=(const OperationRecording&) = delete;

private:
    void append();

    Updater& updater_;
    std::optional<OperationKind> kind_;
    bool outermost_;
    OperationReport outer_report_;
    std::chrono::system_clock::time_point started_;
    std::chrono::steady_clock::time_point started_steady_;
};

// The history's row for a report; the image file is read for its SHA-256.
HistoryRecord HistoryRecordOf(const OperationReport& report, const HistoryContext& context);
