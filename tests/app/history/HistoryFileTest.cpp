// The history database on its own: records read back as written (by the tool and by sqlite3),
// older and newer schemas, damaged and unwritable files, writers at once in threads and processes,
// and writers killed or stopped by a full disk mid-write.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FileContents.h"
#include "FileSizeLimit.h"
#include "HistoryFile.h"
#include "HistorySchema.h"
#include "HistoryTestSupport.h"
#include "SqliteConnection.h"
#include "TestPaths.h"

using namespace history_test;
using namespace test_support;

namespace {

constexpr const char* SHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

HistoryRecord complete_record() {
    HistoryRecord record;
    record.started_utc = "2026-12-13T15:08:31.123Z";
    record.duration_ms = 12345;
    record.user_name = "operator";
    record.host_name = "bench-3";
    record.operation = HISTORY_OPERATION_UPDATE;
    record.command_line = "updater -U -d 40F5849A -r D272031D -l 'new sensor'";
    record.module_serial = 0x40F5849A;
    record.module_model = "Ironwood";
    record.firmware_before_version = "2.15.3";
    record.firmware_before_build = 100;
    record.firmware_after_version = "2.15.4";
    record.firmware_after_build = 120;
    record.image_file = "/store/updater/40F5849A/120.bird";
    record.image_build = 120;
    record.image_sha256 = SHA;
    record.transport = "TCPIP";
    record.router_serial = 0xD272031D;
    record.result = HISTORY_RESULT_FAILED;
    record.failed_step = "firmware";
    record.error_code = 29;
    record.error_name = "qErrInvalidOption";
    record.error_text = "Firmware update of [40F5849A] failed [29, qErrInvalidOption]";
    record.history_message = "new sensor";
    return record;
}

// A record of which nothing but the required fields is known.
HistoryRecord bare_record(const std::string& started, const std::string& command = "updater -G -d 1") {
    HistoryRecord record;
    record.started_utc = started;
    record.user_name = "operator";
    record.host_name = "bench-3";
    record.operation = HISTORY_OPERATION_DOWNLOAD;
    record.command_line = command;
    record.result = HISTORY_RESULT_SUCCEEDED;
    return record;
}

void expect_same(const HistoryRecord& read, const HistoryRecord& written) {
    HistoryRecord expected = written;
    expected.id = read.id;
    EXPECT_EQ(read.started_utc, expected.started_utc);
    EXPECT_EQ(read.duration_ms, expected.duration_ms);
    EXPECT_EQ(read.user_name, expected.user_name);
    EXPECT_EQ(read.host_name, expected.host_name);
    EXPECT_EQ(read.operation, expected.operation);
    EXPECT_EQ(read.command_line, expected.command_line);
    EXPECT_EQ(read.module_serial, expected.module_serial);
    EXPECT_EQ(read.module_model, expected.module_model);
    EXPECT_EQ(read.firmware_before_version, expected.firmware_before_version);
    EXPECT_EQ(read.firmware_before_build, expected.firmware_before_build);
    EXPECT_EQ(read.firmware_after_version, expected.firmware_after_version);
    EXPECT_EQ(read.firmware_after_build, expected.firmware_after_build);
    EXPECT_EQ(read.image_file, expected.image_file);
    EXPECT_EQ(read.image_build, expected.image_build);
    EXPECT_EQ(read.image_sha256, expected.image_sha256);
    EXPECT_EQ(read.transport, expected.transport);
    EXPECT_EQ(read.router_serial, expected.router_serial);
    EXPECT_EQ(read.result, expected.result);
    EXPECT_EQ(read.failed_step, expected.failed_step);
    EXPECT_EQ(read.error_code, expected.error_code);
    EXPECT_EQ(read.error_name, expected.error_name);
    EXPECT_EQ(read.error_text, expected.error_text);
    EXPECT_EQ(read.history_message, expected.history_message);
}

// The command lines of the records, in the order they were appended.
std::vector<std::string> commands_in_order(const std::string& path) {
    std::vector<std::string> commands;
    const HistoryListing listing = ReadHistory(path);
    EXPECT_EQ(listing.problem, "");
    for (auto record = listing.records.rbegin(); record != listing.records.rend(); ++record) {
        commands.push_back(record->command_line);
    }
    return commands;
}

// The history's first shape, as a tool of schema version 1 left it.
constexpr const char* VERSION_1_HISTORY =
    "CREATE TABLE operations (id INTEGER PRIMARY KEY AUTOINCREMENT, started_utc TEXT NOT NULL,"
    " duration_ms INTEGER NOT NULL, user_name TEXT NOT NULL, host_name TEXT NOT NULL, operation TEXT NOT NULL,"
    " command_line TEXT NOT NULL, module_serial TEXT, module_model TEXT, firmware_before_version TEXT,"
    " firmware_before_build INTEGER, firmware_after_version TEXT, firmware_after_build INTEGER, image_file TEXT,"
    " image_build INTEGER, image_sha256 TEXT, transport TEXT, router_serial TEXT, result TEXT NOT NULL,"
    " failed_step TEXT, error_code INTEGER, error_name TEXT, error_text TEXT, history_message TEXT);"
    "INSERT INTO operations (started_utc, duration_ms, user_name, host_name, operation, command_line,"
    " module_serial, image_build, result, failed_step, error_code, error_name, error_text)"
    " VALUES ('2025-01-02T03:04:05.006Z', 7, 'old', 'lab', 'update', 'updater -U -d 2181F0EE', '2181F0EE',"
    " 8, 'failed', 'connect', 3, 'qErrNotFound', 'Failed to connect to module [2181F0EE] [3, qErrNotFound]');"
    "PRAGMA user_version = 1;";

class HistoryFile : public ::testing::Test {
protected:
    std::string path() const { return directory.file(HISTORY_FILE_NAME); }
    TemporaryDirectory directory;
};

}  // namespace

// Every field comes back as written, missing ones as NULL; the listing is newest first and can
// be narrowed to one module; sqlite3 reads the same values, serial numbers as the tool prints them.
TEST_F(HistoryFile, RecordsReadBackAsWrittenNewestFirst) {
    EXPECT_TRUE(ReadHistory(path()).records.empty());
    EXPECT_FALSE(std::filesystem::exists(path())) << "reading created the history";

    const HistoryRecord complete = complete_record();
    const HistoryRecord bare = bare_record("2026-12-13T15:09:00.000Z");
    ASSERT_EQ(AppendHistoryRecord(path(), complete), "");
    ASSERT_EQ(AppendHistoryRecord(path(), bare), "");
    // Begun before the others, appended last: it is listed last.
    ASSERT_EQ(AppendHistoryRecord(path(), bare_record("2026-12-13T15:00:00.000Z", "earlier")), "");

    const HistoryListing all = ReadHistory(path());
    ASSERT_EQ(all.problem, "");
    ASSERT_EQ(all.records.size(), 3u);
    expect_same(all.records[0], bare);
    expect_same(all.records[1], complete);
    EXPECT_EQ(all.records[2].command_line, "earlier");
    EXPECT_EQ(all.records[1].id, 1);

    const HistoryListing one = ReadHistory(path(), 0x40F5849A);
    ASSERT_EQ(one.records.size(), 1u);
    expect_same(one.records[0], complete);
    EXPECT_TRUE(ReadHistory(path(), 0x2181F0EE).records.empty());

    EXPECT_EQ(sqlite(path(), "SELECT module_serial, router_serial, image_sha256, history_message FROM operations"
                             " WHERE id = 1"),
              std::string("40F5849A|D272031D|") + SHA + "|new sensor\n");
    EXPECT_EQ(sqlite(path(), "SELECT count(*) FROM operations WHERE module_serial IS NULL AND image_file IS NULL"
                             " AND error_code IS NULL AND history_message IS NULL"),
              "2\n");
    EXPECT_EQ(sqlite(path(), "PRAGMA journal_mode; PRAGMA user_version"),
              "wal\n" + std::to_string(HISTORY_SCHEMA_VERSION) + "\n");
}

// Records are only ever appended: the database itself refuses a change or a removal.
TEST_F(HistoryFile, RecordsCannotBeChangedOrRemoved) {
    ASSERT_EQ(AppendHistoryRecord(path(), complete_record()), "");
    EXPECT_NE(sqlite(path(), "UPDATE operations SET result = 'succeeded'").find("history records are never changed"),
              std::string::npos);
    EXPECT_NE(sqlite(path(), "DELETE FROM operations").find("history records are never removed"), std::string::npos);
    EXPECT_EQ(sqlite(path(), "SELECT result FROM operations"), "failed\n");
}

// A history of schema version 1 is read as it is (reading changes nothing) and brought up to date
// by the next record; its own record stays.
TEST_F(HistoryFile, AnOlderSchemaIsReadAndBroughtUpToDate) {
    ASSERT_EQ(sqlite(path(), VERSION_1_HISTORY), "");
    const HistoryListing before = ReadHistory(path());
    ASSERT_EQ(before.problem, "");
    ASSERT_EQ(before.records.size(), 1u);
    EXPECT_EQ(before.records[0].module_serial, 0x2181F0EEu);
    EXPECT_EQ(before.records[0].error_code, 3);
    EXPECT_EQ(before.records[0].image_build, 8u);
    EXPECT_FALSE(before.records[0].history_message.has_value());
    EXPECT_EQ(sqlite(path(), "PRAGMA user_version"), "1\n");

    ASSERT_EQ(AppendHistoryRecord(path(), complete_record()), "");
    EXPECT_EQ(sqlite(path(), "PRAGMA user_version"), std::to_string(HISTORY_SCHEMA_VERSION) + "\n");
    EXPECT_EQ(commands_in_order(path()),
              (std::vector<std::string>{"updater -U -d 2181F0EE", complete_record().command_line}));
    EXPECT_NE(sqlite(path(), "DELETE FROM operations").find("never removed"), std::string::npos);
}

// A newer tool's history (a column more, a higher version) is read and appended to as it is.
TEST_F(HistoryFile, ANewerSchemaIsReadAndAppendedToAsItIs) {
    ASSERT_EQ(AppendHistoryRecord(path(), bare_record("2026-01-01T00:00:00.000Z", "first")), "");
    const std::string newer = std::to_string(HISTORY_SCHEMA_VERSION + 1);
    ASSERT_EQ(sqlite(path(), "ALTER TABLE operations ADD COLUMN station TEXT; PRAGMA user_version = " + newer), "");
    ASSERT_EQ(AppendHistoryRecord(path(), bare_record("2026-01-02T00:00:00.000Z", "second")), "");
    EXPECT_EQ(commands_in_order(path()), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(sqlite(path(), "PRAGMA user_version"), newer + "\n");
}

// A file that is no database, or one cut short, is reported by the writer and by the reader and
// left exactly as it was for the operator to look at.
TEST_F(HistoryFile, DamagedFileIsReportedAndLeftAsItIs) {
    // A history of many pages, cut in half.
    ASSERT_EQ(AppendHistoryRecord(path(), complete_record()), "");
    ASSERT_EQ(sqlite(path(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
                             " INSERT INTO operations (started_utc, duration_ms, user_name, host_name, operation,"
                             " command_line, module_serial, result) SELECT '2026-01-01T00:00:00.000Z', i, 'u', 'h',"
                             " 'update', 'updater -U -d ' || printf('%08X', i), printf('%08X', i), 'failed' FROM n"),
              "");
    const std::string whole = read_file(path());
    const struct {
        const char* what;
        std::string content;
        const char* problem;
    } cases[] = {
        {"not a database", std::string(8192, 'x'), "file is not a database"},
        {"cut short", whole.substr(0, whole.size() / 2), "malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path(), c.content);
        std::filesystem::remove(path() + "-wal");
        std::filesystem::remove(path() + "-shm");
        const std::string written = AppendHistoryRecord(path(), complete_record());
        EXPECT_NE(written.find(c.problem), std::string::npos) << written;
        const HistoryListing listing = ReadHistory(path());
        EXPECT_NE(listing.problem.find(c.problem), std::string::npos) << listing.problem;
        EXPECT_EQ(read_file(path()), c.content);
    }
}

// A history that cannot be written, the file alone or its whole folder (mounted read-only: root
// writes past mere permissions), gives the reason, and what is there is still read.
TEST_F(HistoryFile, ReadOnlyHistoryIsReportedAndStillRead) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace of our own";
    }
    ASSERT_EQ(AppendHistoryRecord(path(), complete_record()), "");
    const struct {
        const char* what;
        std::string mounted;
        std::string problem;
    } cases[] = {
        {"the file", path(), "it cannot be written (Read-only file system)"},
        {"its folder", directory.path(), "its folder cannot be written (Read-only file system)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mount(c.mounted.c_str(), c.mounted.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, c.mounted.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        EXPECT_EQ(AppendHistoryRecord(path(), complete_record()), c.problem);
        const HistoryListing listing = ReadHistory(path());
        EXPECT_EQ(listing.problem, "");
        EXPECT_EQ(listing.records.size(), 1u);
        EXPECT_EQ(umount(c.mounted.c_str()), 0);
    }
}

// A disk that fills up stops the records, says so, and leaves every record committed before it
// in a database that passes its integrity check.
TEST_F(HistoryFile, FullDiskStopsRecordsAndKeepsTheCommittedOnes) {
    ASSERT_EQ(AppendHistoryRecord(path(), complete_record()), "");
    // Room for a few more pages of records; the log of one record fits well within the limit.
    const size_t limit = std::filesystem::file_size(path()) + 4 * 4096;
    const ProcessResult writer = run_with_file_size_limit(limit, AtTheLimit::WriteFails, [&] {
        for (int index = 1; index <= 2000; ++index) {
            // Long messages fill the room in a few records.
            HistoryRecord record = bare_record("2026-01-01T00:00:00.000Z", std::to_string(index));
            record.history_message = std::string(1000, 'm');
            const std::string problem = AppendHistoryRecord(path(), record);
            if (!problem.empty()) {
                printf("%d\n%s\n", index - 1, problem.c_str());
                return;
            }
        }
    });
    ASSERT_EQ(writer.exit_status, 0) << writer.err;
    const size_t end_of_count = writer.out.find('\n');
    ASSERT_NE(end_of_count, std::string::npos) << "the disk never filled: " << writer.out;
    const int committed = std::stoi(writer.out.substr(0, end_of_count));
    EXPECT_GT(committed, 0) << writer.out;
    EXPECT_NE(writer.out.find("disk"), std::string::npos) << writer.out;

    EXPECT_EQ(sqlite(path(), "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sqlite(path(), "SELECT count(*) FROM operations"), std::to_string(committed + 1) + "\n");
}

// A writer that holds the history for ever (another program's open transaction) costs a record
// at most the busy time-out: the record is given up with the reason, and readers read on.
TEST_F(HistoryFile, AHistoryHeldByAnotherWriterIsGivenUpAfterTheBusyTimeOut) {
    ASSERT_EQ(AppendHistoryRecord(path(), complete_record()), "");
    int holding[2];
    ASSERT_EQ(pipe(holding), 0);
    ChildProcess holder([&] {
        SqliteConnection connection(path(), SqliteConnection::Access::ReadWriteCreate, 0);
        if (!connection.execute("BEGIN IMMEDIATE")) _exit(1);
        if (write(holding[1], "h", 1) != 1) _exit(2);
        pause();  // until killed
    });
    char held = 0;
    ASSERT_EQ(read(holding[0], &held, 1), 1);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(AppendHistoryRecord(path(), complete_record()), "database is locked");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(HISTORY_BUSY_TIMEOUT_MS));
    EXPECT_LT(waited, std::chrono::milliseconds(HISTORY_BUSY_TIMEOUT_MS + 3000));
    EXPECT_EQ(ReadHistory(path()).records.size(), 1u);

    holder.kill_now();
    holder.wait();
    close(holding[0]);
    close(holding[1]);
    EXPECT_EQ(AppendHistoryRecord(path(), complete_record()), "");
}

// The workers of one process, each with its own connection, all get their records.
TEST_F(HistoryFile, WorkersOfOneProcessWritingAtOnceAllGetTheirRecords) {
    constexpr int WORKERS = 4;
    constexpr int EACH = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < WORKERS; ++worker) {
        workers.emplace_back([&, worker] {
            for (int index = 0; index < EACH; ++index) {
                const std::string command = std::to_string(worker) + ":" + std::to_string(index);
                if (!AppendHistoryRecord(path(), bare_record("2026-01-01T00:00:00.000Z", command)).empty()) ++failures;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
    const std::vector<std::string> commands = commands_in_order(path());
    EXPECT_EQ(std::set<std::string>(commands.begin(), commands.end()).size(), static_cast<size_t>(WORKERS * EACH));
}

// Two processes that append 50 records each to a new history at the same moment both get all of
// them, each process's in its own order.
TEST_F(HistoryFile, TwoProcessesWritingAtOnceBothGetEveryRecord) {
    constexpr int EACH = 50;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    auto writer = [&](const std::string& name) {
        return [&, name] {
            char start = 0;
            if (read(go[0], &start, 1) != 1) _exit(2);
            for (int index = 0; index < EACH; ++index) {
                if (!AppendHistoryRecord(path(), bare_record("2026-01-01T00:00:00.000Z", name + std::to_string(index)))
                         .empty()) {
                    _exit(1);
                }
            }
        };
    };
    ChildProcess first(writer("a"));
    ChildProcess second(writer("b"));
    ASSERT_TRUE(first.started() && second.started());
    ASSERT_EQ(write(go[1], "gg", 2), 2);  // both start creating the history at once
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    close(go[0]);
    close(go[1]);

    std::vector<std::string> seen_a;
    std::vector<std::string> seen_b;
    for (const std::string& command : commands_in_order(path())) (command[0] == 'a' ? seen_a : seen_b).push_back(command);
    std::vector<std::string> expected_a;
    std::vector<std::string> expected_b;
    for (int index = 0; index < EACH; ++index) {
        expected_a.push_back("a" + std::to_string(index));
        expected_b.push_back("b" + std::to_string(index));
    }
    EXPECT_EQ(seen_a, expected_a);
    EXPECT_EQ(seen_b, expected_b);
    EXPECT_EQ(sqlite(path(), "PRAGMA integrity_check"), "ok\n");
}

// A writer killed at any moment (the first time while it creates the history) leaves a database
// that passes its integrity check and holds every record it had committed, and at most the one it
// was committing, in order.
TEST_F(HistoryFile, AWriterKilledAtAnyMomentLeavesEveryCommittedRecord) {
    std::mt19937 random(20261213);
    int expected_total = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int acknowledged[2];
        ASSERT_EQ(pipe(acknowledged), 0);
        ChildProcess writer([&] {
            close(acknowledged[0]);
            for (int index = expected_total; index < expected_total + 5000; ++index) {
                if (!AppendHistoryRecord(path(), bare_record("2026-01-01T00:00:00.000Z", std::to_string(index)))
                         .empty()) {
                    _exit(1);
                }
                if (write(acknowledged[1], &index, sizeof index) != sizeof index) _exit(2);
            }
        });
        ASSERT_TRUE(writer.started());
        close(acknowledged[1]);
        // The first round is killed at once; the others after a few records and a moment.
        const int wanted = round == 0 ? 0 : static_cast<int>(random() % 20);
        int committed = 0;
        int last = 0;
        while (committed < wanted && read(acknowledged[0], &last, sizeof last) == sizeof last) ++committed;
        if (round > 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        writer.kill_now();
        EXPECT_EQ(writer.wait(), 128 + SIGKILL);
        while (read(acknowledged[0], &last, sizeof last) == sizeof last) ++committed;
        close(acknowledged[0]);

        if (!std::filesystem::exists(path())) {
            EXPECT_EQ(committed, 0);
            continue;
        }
        EXPECT_EQ(sqlite(path(), "PRAGMA integrity_check"), "ok\n");
        const std::vector<std::string> commands = commands_in_order(path());
        const int total = static_cast<int>(commands.size());
        // Committed but killed before saying so: one record more than acknowledged.
        EXPECT_GE(total, expected_total + committed);
        EXPECT_LE(total, expected_total + committed + 1);
        for (int index = 0; index < total; ++index) EXPECT_EQ(commands[index], std::to_string(index));
        expected_total = total;
    }
    // A killed writer's history takes the next record as usual.
    EXPECT_EQ(AppendHistoryRecord(path(), complete_record()), "");
}
