// The history's record of each update, recovery and download: the Updater appends its report when
// the outermost operation ends, however it ends, so every caller's operations are recorded, the
// command line's and those of several Updaters run at once from worker threads (each writes with
// a connection of its own). A record that cannot be written is reported on the Updater's display
// and changes nothing else: the operation's result stands.
#pragma once

#include "HistoryContext.h"
#include "HistoryRecord.h"
#include "OperationReport.h"

class Updater;

// The history's row for a report; the image file is read for its SHA-256, and for its model when
// the module gave none.
HistoryRecord HistoryRecordOf(const OperationReport& report, const HistoryContext& context);

// Appends the Updater's report, with its history context, to the history in its store.
void RecordInHistory(Updater& updater);
