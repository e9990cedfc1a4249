#include "SqliteConnection.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// How often a statement that found the lock taken is tried again: a record takes a few
// milliseconds to commit.
constexpr std::chrono::milliseconds BUSY_RETRY_PERIOD{5};

std::string system_reason(int error) {
    char buffer[256] = "";
    // The GNU strerror_r returns its text, which may or may not be the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? text : "";
}

// SQLite's message; when a file could not be opened or written, the system's reason too.
std::string describe(sqlite3* database, int result) {
    std::string text = database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(result);
    const int primary = result & 0xFF;
    if (database != nullptr && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
        const int error = sqlite3_system_errno(database);
        if (error != 0) text += " (" + system_reason(error) + ")";
    }
    return text;
}

// "file:PATH?immutable=1", with the characters that mean something in a URI escaped.
std::string immutable_uri(const std::string& path) {
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

// SQLite's busy handler: waits a little while the deadline is ahead, so every statement of a
// connection shares one bound instead of each having its own.
int wait_while_busy(void* context, int /*attempts*/) {
    const auto give_up_at = *static_cast<const std::chrono::steady_clock::time_point*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up_at) return 0;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(BUSY_RETRY_PERIOD, give_up_at - now));
    return 1;
}

bool busy(int result) { return (result & 0xFF) == SQLITE_BUSY || (result & 0xFF) == SQLITE_LOCKED; }

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path, Access access, int busy_timeout_ms)
    : give_up_at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms)) {
    int flags = access == Access::ReadWriteCreate ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    std::string name = path;
    if (access == Access::ReadOnlyUnchanging) {
        name = immutable_uri(path);
        flags |= SQLITE_OPEN_URI;
    }
    // Each connection is used by one thread at a time: the rack's workers each open their own.
    sqlite3* database = nullptr;
    const int result = sqlite3_open_v2(name.c_str(), &database, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result != SQLITE_OK) {
        open_problem_ = describe(database, result);
        sqlite3_close(database);
        return;
    }
    sqlite3_extended_result_codes(database, 1);
    sqlite3_busy_handler(database, wait_while_busy, &give_up_at_);
    database_ = database;
}

SqliteConnection::~SqliteConnection() {
    // Statements are finalised by their owners first, so the close always succeeds.
    if (database_ != nullptr) sqlite3_close(database_);
}

bool SqliteConnection::execute(const std::string& sql) {
    if (database_ == nullptr) return false;
    return sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SqliteConnection::execute_when_free(const std::string& sql) {
    if (database_ == nullptr) return false;
    for (;;) {
        const int result = sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, nullptr);
        if (result == SQLITE_OK) return true;
        if (!busy(result) || std::chrono::steady_clock::now() >= give_up_at_) return false;
        std::this_thread::sleep_for(BUSY_RETRY_PERIOD);
    }
}

std::optional<int64_t> SqliteConnection::integer(const std::string& sql) {
    SqliteStatement statement(*this, sql);
    if (!statement.prepared() || statement.step() != SqliteStatement::Step::Row) return std::nullopt;
    return statement.integer(0);
}

std::optional<std::string> SqliteConnection::text(const std::string& sql) {
    SqliteStatement statement(*this, sql);
    if (!statement.prepared() || statement.step() != SqliteStatement::Step::Row) return std::nullopt;
    return statement.text(0);
}

std::string SqliteConnection::last_error() const {
    if (database_ == nullptr) return open_problem_;
    return describe(database_, sqlite3_extended_errcode(database_));
}

SqliteStatement::SqliteStatement(SqliteConnection& connection, const std::string& sql) {
    if (connection.handle() == nullptr) return;
    if (sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

bool SqliteStatement::bind(int index, const std::optional<std::string>& value) {
    if (!value) return sqlite3_bind_null(statement_, index) == SQLITE_OK;
    return sqlite3_bind_text(statement_, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
}

bool SqliteStatement::bind(int index, std::optional<int64_t> value) {
    if (!value) return sqlite3_bind_null(statement_, index) == SQLITE_OK;
    return sqlite3_bind_int64(statement_, index, *value) == SQLITE_OK;
}

SqliteStatement::Step SqliteStatement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return Step::Row;
    if (result == SQLITE_DONE) return Step::Done;
    return Step::Failed;
}

std::optional<std::string> SqliteStatement::text(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    const unsigned char* value = sqlite3_column_text(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    if (value == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(value), static_cast<size_t>(size));
}

std::optional<int64_t> SqliteStatement::integer(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(statement_, column);
}
