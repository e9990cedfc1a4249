// A connection to one SQLite database file and its prepared statements, each closed when it goes.
// Failures come back as text for the operator: SQLite's own words, with the system's reason where
// a file could not be opened or written ("unable to open database file (Permission denied)").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class SqliteConnection {
public:
    enum class Access {
        ReadOnly,
        // Read as a file nobody changes while it is open: no locks, no shared memory (SQLite's
        // immutable mode), for a database on a medium that cannot be written.
        ReadOnlyUnchanging,
        ReadWriteCreate,
    };

    // Opens the file. A statement that finds the database locked by another connection waits
    // for it, all the connection's statements together at most busy_timeout_ms from the open;
    // then it fails with "database is locked".
    SqliteConnection(const std::string& path, Access access, int busy_timeout_ms);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    bool is_open() const { return database_ != nullptr; }
    // Runs statements that give no rows. False when one fails; last_error() says why.
    bool execute(const std::string& sql);
    // The same, tried again while another connection holds the lock the statement needs (a
    // change of journal mode does not wait for the lock by itself), up to the busy time-out.
    bool execute_when_free(const std::string& sql);
    // The single integer a statement such as "PRAGMA user_version" gives; none when it fails.
    std::optional<int64_t> integer(const std::string& sql);
    // The single text such a statement gives; none when it fails.
    std::optional<std::string> text(const std::string& sql);
    std::string last_error() const;
    sqlite3* handle() const { return database_; }

private:
    sqlite3* database_ = nullptr;
    std::string open_problem_;
    std::chrono::steady_clock::time_point give_up_at_;
};

class SqliteStatement {
public:
    enum class Step { Row, Done, Failed };

    SqliteStatement(SqliteConnection& connection, const std::string& sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool prepared() const { return statement_ != nullptr; }
    // Parameters count from 1; an empty optional binds NULL.
    bool bind(int index, const std::optional<std::string>& value);
    bool bind(int index, std::optional<int64_t> value);
    Step step();
    // Columns count from 0; NULL gives an empty optional.
    std::optional<std::string> text(int column) const;
    std::optional<int64_t> integer(int column) const;

private:
    sqlite3_stmt* statement_ = nullptr;
};
