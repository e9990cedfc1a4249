// The update history: one SQLite database beside the device directories of the store, appended to
// by every update, recovery and download and read by --history. It uses SQLite's write-ahead log,
// so readers never wait for a writer and a writer killed at any moment leaves every committed
// record in place; writers from several processes or threads take turns, each waiting a bounded time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HistoryRecord.h"

constexpr const char* HISTORY_FILE_NAME = "history.sqlite";
// How long a writer waits for another one before its record is given up.
constexpr int HISTORY_BUSY_TIMEOUT_MS = 10000;

// The history's path in a storage directory (which already ends in "updater").
std::string HistoryPath(const std::string& storage_directory);

// Appends one record, creating the database or bringing its schema up to date first. Returns an
// empty text when the record is committed, else why it is not ("attempt to write a readonly
// database", "file is not a database", "database or disk is full", ...).
std::string AppendHistoryRecord(const std::string& path, const HistoryRecord& record);

struct HistoryListing {
    std::vector<HistoryRecord> records;  // newest first
    std::string problem;                 // empty when the history could be read
};

// The records, newest first (by start, then by order of appending), of every module or of one.
// A history that does not exist yet has no records; the file is never created or changed here.
HistoryListing ReadHistory(const std::string& path, std::optional<uint32_t> module_serial = std::nullopt);
