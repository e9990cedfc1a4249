// The history's tables, created and brought up to date by the tool itself. The database records its
// schema version in PRAGMA user_version; a tool that finds an older one applies the steps after it,
// so a newer tool reads and extends any older history, and an older tool still reads a newer one
// (its columns are only ever added to).
#pragma once

#include <string>

class SqliteConnection;

// The table that holds one row per operation and module.
constexpr const char* HISTORY_TABLE = "operations";
// The version this tool creates.
constexpr int HISTORY_SCHEMA_VERSION = 2;

// The record's columns (HistoryRecord.h) in the order the writer binds and the reader reads them;
// the row's id comes first and is not among them.
constexpr const char* HISTORY_COLUMNS[] = {
    "started_utc",   "duration_ms",         "user_name",          "host_name",
    "operation",     "command_line",        "module_serial",      "module_model",
    "firmware_before_version", "firmware_before_build", "firmware_after_version", "firmware_after_build",
    "image_file",    "image_build",         "image_sha256",       "transport",
    "router_serial", "result",              "failed_step",        "error_code",
    "error_name",    "error_text",          "history_message",
};
constexpr int HISTORY_COLUMN_COUNT = sizeof HISTORY_COLUMNS / sizeof HISTORY_COLUMNS[0];

// "a, b, c" of the columns.
std::string HistoryColumnList();

// Brings the database to HISTORY_SCHEMA_VERSION in one transaction, so that of two tools that
// open a new history at once one creates it and the other finds it made. A database of a newer
// version is left as it is. False when it cannot be done; `problem` says why.
bool BringHistorySchemaUpToDate(SqliteConnection& connection, std::string& problem);
