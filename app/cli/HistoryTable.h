// The --history listing as a table: one row per record, newest first, with an indented line for
// the image and one for a failure. The records come from the history room as data; this is only
// their printer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HistoryRecord.h"
#include "UpdaterDisplayInterface.h"

void _display_history(UpdaterDisplayInterface& display, const std::vector<HistoryRecord>& records,
                      const std::string& history_path, std::optional<uint32_t> serial);
