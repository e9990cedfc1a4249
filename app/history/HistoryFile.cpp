#include "HistoryFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "HistorySchema.h"
#include "Log.h"
#include "SqliteConnection.h"

namespace {

// Serial numbers are stored as the tool prints them, so a reader of the database finds 40F5849A
// where the console showed it.
std::optional<std::string> serial_text(std::optional<uint32_t> serial) {
    if (!serial) return std::nullopt;
    char text[9];
    snprintf(text, sizeof text, "%08X", *serial);
    return std::string(text);
}

std::optional<uint32_t> serial_from_text(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 8) return std::nullopt;
    char* end = nullptr;
    const unsigned long value = strtoul(text->c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<int64_t> wide(std::optional<uint32_t> value) {
    if (!value) return std::nullopt;
    return static_cast<int64_t>(*value);
}

std::optional<uint32_t> narrow(std::optional<int64_t> value) {
    if (!value || *value < 0 || *value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

// Binds the record's fields in the order of HISTORY_COLUMNS.
bool bind_record(SqliteStatement& insert, const HistoryRecord& record) {
    int index = 0;
    bool bound = true;
    auto text = [&](const std::optional<std::string>& value) { bound = insert.bind(++index, value) && bound; };
    auto number = [&](std::optional<int64_t> value) { bound = insert.bind(++index, value) && bound; };
    text(record.started_utc);
    number(record.duration_ms);
    text(record.user_name);
    text(record.host_name);
    text(record.operation);
    text(record.command_line);
    text(serial_text(record.module_serial));
    text(record.module_model);
    text(record.firmware_before_version);
    number(wide(record.firmware_before_build));
    text(record.firmware_after_version);
    number(wide(record.firmware_after_build));
    text(record.image_file);
    number(wide(record.image_build));
    text(record.image_sha256);
    text(record.transport);
    text(serial_text(record.router_serial));
    text(record.result);
    text(record.failed_step);
    number(record.error_code);
    text(record.error_name);
    text(record.error_text);
    text(record.history_message);
    return bound && index == HISTORY_COLUMN_COUNT;
}

// Reads a row of "id, HISTORY_COLUMNS" back into a record.
HistoryRecord read_record(const SqliteStatement& row) {
    HistoryRecord record;
    int column = 0;
    auto text = [&] { return row.text(column++); };
    auto number = [&] { return row.integer(column++); };
    record.id = number().value_or(0);
    record.started_utc = text().value_or("");
    record.duration_ms = number().value_or(0);
    record.user_name = text().value_or("");
    record.host_name = text().value_or("");
    record.operation = text().value_or("");
    record.command_line = text().value_or("");
    record.module_serial = serial_from_text(text());
    record.module_model = text();
    record.firmware_before_version = text();
    record.firmware_before_build = narrow(number());
    record.firmware_after_version = text();
    record.firmware_after_build = narrow(number());
    record.image_file = text();
    record.image_build = narrow(number());
    record.image_sha256 = text();
    record.transport = text();
    record.router_serial = serial_from_text(text());
    record.result = text().value_or("");
    record.failed_step = text();
    const std::optional<int64_t> code = number();
    if (code) record.error_code = static_cast<int>(*code);
    record.error_name = text();
    record.error_text = text();
    record.history_message = text();
    return record;
}

// Write-ahead logging keeps readers and a writer apart and a killed writer harmless; FULL makes a
// committed record survive a power cut too, not only a crash of the tool.
bool prepare_for_writing(SqliteConnection& connection, std::string& problem) {
    if (!connection.execute_when_free("PRAGMA journal_mode = WAL") ||
        !connection.execute("PRAGMA synchronous = FULL")) {
        problem = connection.last_error();
        return false;
    }
    const std::optional<std::string> mode = connection.text("PRAGMA journal_mode");
    if (mode != "wal") {
        // The file system does not allow the shared memory the log needs; a rollback journal still
        // keeps the database whole.
        Log::log(DEBUG_History, "History: journal mode %s, not wal\n", mode.value_or("unknown").c_str());
    }
    return BringHistorySchemaUpToDate(connection, problem);
}

std::string insert_statement() {
    std::string placeholders;
    for (int i = 0; i < HISTORY_COLUMN_COUNT; ++i) placeholders += i == 0 ? "?" : ", ?";
    return std::string("INSERT INTO ") + HISTORY_TABLE + " (" + HistoryColumnList() + ") VALUES (" + placeholders +
           ")";
}

bool file_exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 || errno != ENOENT;
}

std::string system_reason(int error) {
    char buffer[256] = "";
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? text : "";
}

// Why the history cannot be written, when its folder or the file itself is the cause (a read-only
// mount, missing permission): SQLite only says it could not open a file, and not which one. Empty
// when both can be written.
std::string unwritable_reason(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (access(directory.c_str(), W_OK) != 0) return "its folder cannot be written (" + system_reason(errno) + ")";
    if (file_exists(path) && access(path.c_str(), W_OK) != 0) {
        return "it cannot be written (" + system_reason(errno) + ")";
    }
    return {};
}


// Empty when the record is committed, else why not.
std::string append(const std::string& path, const HistoryRecord& record) {
    SqliteConnection connection(path, SqliteConnection::Access::ReadWriteCreate, HISTORY_BUSY_TIMEOUT_MS);
    if (!connection.is_open()) return connection.last_error();
    std::string problem;
    if (!prepare_for_writing(connection, problem)) return problem;
    SqliteStatement insert(connection, insert_statement());
    if (!insert.prepared() || !bind_record(insert, record) || insert.step() != SqliteStatement::Step::Done) {
        return connection.last_error();
    }
    return {};
}

}  // namespace

std::string HistoryPath(const std::string& storage_directory) { return storage_directory + "/" + HISTORY_FILE_NAME; }

std::string AppendHistoryRecord(const std::string& path, const HistoryRecord& record) {
    std::string problem = append(path, record);
    if (problem.empty()) {
        Log::log(DEBUG_History, "History: %s of %s recorded in %s\n", record.operation.c_str(),
                 serial_text(record.module_serial).value_or("an unknown module").c_str(), path.c_str());
        return {};
    }
    const std::string unwritable = unwritable_reason(path);
    return unwritable.empty() ? problem : unwritable;
}
HistoryListing ReadHistory(const std::string& path, std::optional<uint32_t> module_serial) {
    HistoryListing listing;
    if (!file_exists(path)) return listing;
    const std::string count_tables =
        std::string("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '") + HISTORY_TABLE + "'";
    auto connection = std::make_unique<SqliteConnection>(path, SqliteConnection::Access::ReadOnly,
                                                         HISTORY_BUSY_TIMEOUT_MS);
    std::optional<int64_t> tables = connection->integer(count_tables);
    // A history in write-ahead-log mode is read through its shared-memory file, which a read-only
    // folder cannot take. When no log is waiting to be folded in, the file alone holds every
    // record and is read as it stands.
    if (!tables && !unwritable_reason(path).empty() && !file_exists(path + "-wal")) {
        connection = std::make_unique<SqliteConnection>(path, SqliteConnection::Access::ReadOnlyUnchanging,
                                                        HISTORY_BUSY_TIMEOUT_MS);
        tables = connection->integer(count_tables);
    }
    if (!tables) {
        listing.problem = connection->last_error();
        return listing;
    }
    if (*tables == 0) return listing;  // created, but nothing recorded yet

    std::string sql = std::string("SELECT id, ") + HistoryColumnList() + " FROM " + HISTORY_TABLE;
    if (module_serial) sql += " WHERE module_serial = ?1";
    sql += " ORDER BY started_utc DESC, id DESC";
    SqliteStatement select(*connection, sql);
    if (!select.prepared() || (module_serial && !select.bind(1, serial_text(module_serial)))) {
        listing.problem = connection->last_error();
        return listing;
    }
    for (;;) {
        const SqliteStatement::Step step = select.step();
        if (step == SqliteStatement::Step::Done) break;
        if (step == SqliteStatement::Step::Failed) {
            // The records read before a damaged page are kept; the problem is reported with them.
            listing.problem = connection->last_error();
            break;
        }
        listing.records.push_back(read_record(select));
    }
    return listing;
}
