#include "HistorySchema.h"

#include "Log.h"
#include "SqliteConnection.h"

namespace {

// Each step takes the database from the version before it to its own; a new column or index is
// a new step at the end, never a change to one that has been shipped.
constexpr const char* SCHEMA_STEPS[HISTORY_SCHEMA_VERSION] = {
    // 1: the table. The id keeps the order of appending and is never given out twice.
    "CREATE TABLE operations ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " started_utc TEXT NOT NULL,"
    " duration_ms INTEGER NOT NULL,"
    " user_name TEXT NOT NULL,"
    " host_name TEXT NOT NULL,"
    " operation TEXT NOT NULL,"
    " command_line TEXT NOT NULL,"
    " module_serial TEXT,"
    " module_model TEXT,"
    " firmware_before_version TEXT,"
    " firmware_before_build INTEGER,"
    " firmware_after_version TEXT,"
    " firmware_after_build INTEGER,"
    " image_file TEXT,"
    " image_build INTEGER,"
    " image_sha256 TEXT,"
    " transport TEXT,"
    " router_serial TEXT,"
    " result TEXT NOT NULL,"
    " failed_step TEXT,"
    " error_code INTEGER,"
    " error_name TEXT,"
    " error_text TEXT,"
    " history_message TEXT);",
    // 2: one module's records found without reading them all, and records that are only ever
    // appended: a change or a removal is refused by the database itself.
    "CREATE INDEX operations_by_module ON operations (module_serial, started_utc);"
    "CREATE TRIGGER operations_are_never_changed BEFORE UPDATE ON operations"
    " BEGIN SELECT RAISE(ABORT, 'history records are never changed'); END;"
    "CREATE TRIGGER operations_are_never_removed BEFORE DELETE ON operations"
    " BEGIN SELECT RAISE(ABORT, 'history records are never removed'); END;",
};

constexpr const char* READ_VERSION = "PRAGMA user_version";

}  // namespace

std::string HistoryColumnList() {
    std::string list;
    for (const char* column : HISTORY_COLUMNS) {
        if (!list.empty()) list += ", ";
        list += column;
    }
    return list;
}

bool BringHistorySchemaUpToDate(SqliteConnection& connection, std::string& problem) {
    std::optional<int64_t> version = connection.integer(READ_VERSION);
    if (!version) {
        problem = connection.last_error();
        return false;
    }
    if (*version >= HISTORY_SCHEMA_VERSION) return true;

    // The write lock first, then the version again: another tool may have moved it meanwhile.
    if (!connection.execute("BEGIN IMMEDIATE")) {
        problem = connection.last_error();
        return false;
    }
    version = connection.integer(READ_VERSION);
    bool done = version.has_value();
    for (int64_t step = version.value_or(0); done && step < HISTORY_SCHEMA_VERSION; ++step) {
        Log::log(DEBUG_History, "History: schema version %d to %d\n", static_cast<int>(step),
                 static_cast<int>(step + 1));
        done = connection.execute(SCHEMA_STEPS[step]);
    }
    if (done && *version < HISTORY_SCHEMA_VERSION) {
        done = connection.execute("PRAGMA user_version = " + std::to_string(HISTORY_SCHEMA_VERSION));
    }
    if (done) done = connection.execute("COMMIT");
    if (!done) {
        problem = connection.last_error();
        connection.execute("ROLLBACK");
        return false;
    }
    return true;
}
