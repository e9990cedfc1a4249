/*
 * Tests a store of key=value lines kept in one file: how lines are parsed, how the typed getters
 * read values and fall back to defaults, and when Add, Save and Clear make the store dirty or
 * clean. They also cover the CREATED_TIME and UPDATED_TIME stamps and the cases where a save
 * cannot happen: the path is missing, it is no regular file, or the process hits a file-size limit
 * part way through a save. Each test gets its own temporary directory from the fixture, with the
 * store's file named ".settings" inside it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "FileContents.h"
#include "FileSizeLimit.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "LogCapture.h"
#include "ProcessRunner.h"
#include "TestPaths.h"

using test_support::AtTheLimit;
using test_support::LogCapture;
using test_support::ProcessResult;
using test_support::TemporaryDirectory;
using Entries = std::map<std::string, std::string>;

namespace {

// ctime's form without the newline, e.g. "Wed Jun 30 21:49:08 1993".
bool is_time_text(const std::string& text) {
    // regex_match must match the whole text, so a trailing newline fails. The day of the month may
    // be space-padded, as " 1". The regex is static, so it is compiled only once.
    static const std::regex form(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");
    return std::regex_match(text, form);
}

// The store's path is built from directory, so path must stay declared after directory: members
// are initialised in declaration order.
class Attributes : public ::testing::Test {
protected:
    void write(const std::string& text) { test_support::write_file(path, text); }
    std::string read() const { return test_support::read_file(path); }
    std::vector<std::string> names() const { return test_support::entry_names(directory.path()); }

    TemporaryDirectory directory;
    std::string path = directory.file(".settings");
};

}  // namespace

// For a missing file the constructor logs the open failure with errno 2. It then stamps
// CREATED_TIME and UPDATED_TIME and writes the file at once, so the store ends up clean.
TEST_F(Attributes, MissingFileIsCreatedWithItsTwoStamps) {
    LogCapture log(DEBUG_Attributes);
    KeyValueStore store(path.c_str());
    EXPECT_TRUE(log.contains("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"));
    ASSERT_EQ(store.Entries().size(), 2u);
    EXPECT_TRUE(is_time_text(store.GetString(KeyValueStore::KEY_CREATED_TIME, nullptr)));
    EXPECT_TRUE(is_time_text(store.GetString(KeyValueStore::KEY_UPDATED_TIME, nullptr)));
    EXPECT_FALSE(store.IsDirty());
    EXPECT_EQ(store.Path(), path);
    // Entries are written in key order, one "KEY=value\n" line each.
    EXPECT_EQ(read(), "CREATED_TIME=" + store.GetString("CREATED_TIME", nullptr) + "\nUPDATED_TIME=" +
                          store.GetString("UPDATED_TIME", nullptr) + "\n");
}

// Blanks around the key and the value are trimmed, but inner blanks stay. Only "#" in the first
// column makes a comment. A later duplicate wins. Lines without "=" are dropped. The split happens
// at the first "=", so "x==y" gives "=y". A last line with no newline still counts. Loading never
// dirties the store.
TEST_F(Attributes, LinesOfTheFile) {
    const struct {
        std::string text;
        Entries entries;
    } cases[] = {
        {"  BUILD = 1234  \n", {{"BUILD", "1234"}}},
        {"#X=1\n", {}},
        {" #Y=2\n", {{"#Y", "2"}}},  // a blank first: not a comment
        {"A=1\nA=2\n", {{"A", "2"}}},
        {"ab\n\nNO EQUALS SIGN HERE\n", {}},
        {"K=\n", {{"K", ""}}},
        {"inner key =  a  b \r\n", {{"inner key", "a  b"}}},
        {"x==y\nlast=no newline", {{"x", "=y"}, {"last", "no newline"}}},
    };
    for (const auto& c : cases) {
        write(c.text);
        KeyValueStore store(path.c_str());
        EXPECT_EQ(store.Entries(), c.entries) << c.text;
        EXPECT_FALSE(store.IsDirty());
    }
}

// A 5000-character line is read whole, and the Z line after it is still read, both from the file
// and after a save and reload.
TEST_F(Attributes, LongLinesAreReadWholeAndNothingAfterThemIsLost) {
    std::string long_value(5000, 'v');
    write("A=1\nLONG=" + long_value + "\nZ=26\n");
    KeyValueStore store(path.c_str());
    EXPECT_EQ(store.Entries(), (Entries{{"A", "1"}, {"LONG", long_value}, {"Z", "26"}}));
    store.Add("B", 2);
    store.Save();
    KeyValueStore again(path.c_str());
    EXPECT_EQ(again.GetString("LONG", nullptr), long_value);
    EXPECT_EQ(again.GetString("Z", nullptr), "26");
}

// GetInt reads the leading digits ("99528558.bird" gives 99528558), clamps overflow to INT_MAX and
// returns the default for an empty value. GetHex accepts values with or without "0x". GetBOOL
// treats any non-zero number as true. operator[] returns nullptr for a missing key.
TEST_F(Attributes, TypedGettersAndTheirDefaults) {
    write("NAME=99528558.bird\nHEX=0x0000001A\nPLAIN_HEX=ff\nFLAG=2\nOFF=0\nRATIO=2.5\nEMPTY=\nHUGE=99999999999\n");
    KeyValueStore store(path.c_str());
    EXPECT_EQ(store.GetInt("NAME", 0), 99528558);
    EXPECT_EQ(store.GetInt("HUGE", 0), INT_MAX);
    EXPECT_EQ(store.GetInt("EMPTY", 7), 7);
    EXPECT_EQ(store.GetHex("HEX", 0), 0x1Au);
    EXPECT_EQ(store.GetHex("PLAIN_HEX", 0), 0xFFu);
    EXPECT_TRUE(store.GetBOOL("FLAG", false));
    EXPECT_FALSE(store.GetBOOL("OFF", true));
    EXPECT_DOUBLE_EQ(store.GetDouble("RATIO", 0), 2.5);
    EXPECT_EQ(store.GetString("EMPTY", "default"), "");
    EXPECT_EQ(store.GetString("MISSING", "default"), "default");
    EXPECT_EQ(store.GetString("MISSING", nullptr), "");
    EXPECT_EQ(store["MISSING"], nullptr);
    EXPECT_STREQ(store["NAME"], "99528558.bird");
    // Neither GetString nor operator[] adds a missing key.
    EXPECT_EQ(store.Entries().count("MISSING"), 0u);

    // The numeric getters leave a missing key behind, empty, without making the store dirty;
    // the next save writes it.
    EXPECT_EQ(store.GetInt("COUNT", 7), 7);
    EXPECT_EQ(store.GetHex("MASK", 0xAB), 0xABu);
    EXPECT_FALSE(store.GetBOOL("ENABLED", false));
    EXPECT_DOUBLE_EQ(store.GetDouble("SCALE", 1.25), 1.25);
    EXPECT_FALSE(store.IsDirty());
    store.Save();
    // The "\n" put in front lets each "\nKEY=\n" pattern match a whole line, including the file's
    // first line.
    std::string text = "\n" + read();
    for (const char* line : {"\nCOUNT=\n", "\nMASK=\n", "\nENABLED=\n", "\nSCALE=\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

// Save(path) clears the dirty flag and remembers the path for later calls to Save(). Adding a
// value equal to the current one leaves the store clean.
TEST_F(Attributes, AddFormatsValuesAndMarksOnlyRealChanges) {
    KeyValueStore store;
    EXPECT_TRUE(store.Add("N", 5));
    EXPECT_TRUE(store.IsDirty());
    store.Save(path.c_str());
    EXPECT_FALSE(store.IsDirty());
    store.Add("N", 5);
    EXPECT_FALSE(store.IsDirty());
    store.Add("EMPTY", "");  // a missing key counts as empty: created, still clean
    EXPECT_FALSE(store.IsDirty());
    EXPECT_EQ(store.Entries().count("EMPTY"), 1u);

    // AddHex writes "0x" and eight upper-case digits, a double gets six decimals, and a null
    // string is stored as "".
    store.AddHex("H", 0x1A);
    store.Add("D", 1.5);
    store.Add("T", std::string("text"));
    store.Add("NULL", static_cast<const char*>(nullptr));
    EXPECT_STREQ(store["H"], "0x0000001A");
    EXPECT_EQ(store.GetHex("H", 0), 0x1Au);
    EXPECT_STREQ(store["D"], "1.500000");
    EXPECT_STREQ(store["T"], "text");
    EXPECT_STREQ(store["NULL"], "");
    EXPECT_STREQ(store["N"], "5");

    // A copy carries the entries, the path and the dirty flag.
    KeyValueStore copy = store;
    EXPECT_EQ(copy.Entries(), store.Entries());
    EXPECT_EQ(copy.Path(), store.Path());
    EXPECT_TRUE(copy.IsDirty());

    // Merging an empty store changes nothing. Merging other overwrites N, adds NEW and dirties the
    // store. Clear empties the store and dirties it too.
    KeyValueStore other;
    other.Add("N", 6);
    other.Add("NEW", "x");
    store.Save();
    store.Add(KeyValueStore());
    EXPECT_FALSE(store.IsDirty());
    store.Add(other);
    EXPECT_TRUE(store.IsDirty());
    EXPECT_STREQ(store["N"], "6");
    EXPECT_STREQ(store["NEW"], "x");
    store.Save();
    store.Clear();
    EXPECT_TRUE(store.IsDirty());
    EXPECT_TRUE(store.Entries().empty());
}

// Re-adding A=5 leaves the file byte for byte as it was, with the old stamp and no CREATED_TIME
// added. A real change to A=6 writes a fresh stamp in ctime form.
TEST_F(Attributes, UpdatedTimeIsRewrittenOnlyForARealChange) {
    const std::string old_time = "Thu Jan  1 00:00:00 1970";
    write("A=5\nUPDATED_TIME=" + old_time + "\n");
    KeyValueStore store(path.c_str());
    store.Add("A", 5);
    store.Save();
    EXPECT_EQ(read(), "A=5\nUPDATED_TIME=" + old_time + "\n");

    store.Add("A", 6);
    store.Save();
    KeyValueStore reread(path.c_str());
    EXPECT_STREQ(reread["A"], "6");
    EXPECT_NE(reread.GetString("UPDATED_TIME", nullptr), old_time);
    EXPECT_TRUE(is_time_text(reread.GetString("UPDATED_TIME", nullptr)));
}

// The function runs in a child process with the temporary directory as its working directory. A
// store given no path saves to ".settings" there, which is the fixture's path.
TEST_F(Attributes, SaveWithoutAnyPathWritesTheDefaultFileHere) {
    test_support::ProcessOptions options;
    options.working_directory = directory.path();
    ProcessResult result = test_support::run_function(
        [] {
            Log::SetOutput(stdout);
            Log::ActivatePackage(DEBUG_Attributes);
            KeyValueStore store;
            store.Add("K", "v");
            store.Save();
        },
        options);
    EXPECT_NE(result.out.find("Attibutes: no filename given for attributes, using default:[.settings]\n"),
              std::string::npos);
    KeyValueStore written(path.c_str());
    EXPECT_STREQ(written["K"], "v");
}

// Even though its parent directory is missing, the constructor still keeps a CREATED_TIME stamp in
// memory. Save then fails, the store stays dirty, Problem() gives the system's error text, and
// nothing is created.
TEST_F(Attributes, AFileThatCannotBeWrittenLeavesTheStoreDirty) {
    LogCapture log(DEBUG_Attributes);
    std::string unreachable = directory.file("missing/.settings");
    KeyValueStore store(unreachable.c_str());
    EXPECT_TRUE(log.contains("Attibutes: Error - cannot open attributes file for writting: '" + unreachable + "' (2)\n"));
    EXPECT_EQ(store.Entries().count("CREATED_TIME"), 1u);
    store.Add("K", 1);
    EXPECT_FALSE(store.Save());
    EXPECT_TRUE(store.IsDirty());
    EXPECT_EQ(store.Problem(), "it cannot be written: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(unreachable));
}

// A FIFO would hold a plain open until someone writes to it, and a directory is not a file of
// entries: neither is waited on, neither is taken for an empty store, and no save replaces
// them, since whatever they stand for would be lost. The owner learns why from Problem().
TEST_F(Attributes, WhatIsNoRegularFileIsNeitherWaitedOnNorReplaced) {
    // In both rounds the special entry keeps its kind after the failed save, and no other entry
    // appears beside it.
    for (bool fifo : {true, false}) {
        std::filesystem::remove_all(path);
        if (fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            std::filesystem::create_directory(path);
        }
        KeyValueStore store(path.c_str());
        EXPECT_TRUE(store.Entries().empty());
        EXPECT_EQ(store.Problem(), "it is not a regular file");
        store.Add("K", 1);
        EXPECT_FALSE(store.Save());
        EXPECT_TRUE(store.IsDirty());
        EXPECT_EQ(fifo, std::filesystem::is_fifo(path));
        EXPECT_EQ(!fifo, std::filesystem::is_directory(path));
        EXPECT_EQ(names(), std::vector<std::string>{".settings"});
    }
    // Saving under another name is still possible.
    KeyValueStore store(path.c_str());
    EXPECT_TRUE(store.Save(directory.file("other").c_str()));
    EXPECT_EQ(store.Problem(), "");
}

TEST_F(Attributes, DyingOrRunningOutOfSpaceMidSaveKeepsTheOldFile) {
    const std::string old_text = "A=1\nCREATED_TIME=Thu Jan  1 00:00:00 1970\n";
    for (AtTheLimit behaviour : {AtTheLimit::ProcessDies, AtTheLimit::WriteFails}) {
        // Each round starts from an empty directory, so leftovers from the previous round cannot
        // show up in names().
        std::filesystem::remove_all(directory.path());
        std::filesystem::create_directory(directory.path());
        write(old_text);
        // The new content is far larger than the limit, so the write stops part way.
        ProcessResult result = test_support::run_with_file_size_limit(64, behaviour, [&] {
            KeyValueStore store(path.c_str());
            // Two hundred entries come to far more than the 64-byte limit.
            for (int index = 0; index < 200; ++index) store.Add("KEY" + std::to_string(index), index);
            store.Save();
            _exit(store.IsDirty() ? 10 : 11);
        });
        if (behaviour == AtTheLimit::ProcessDies) {
            // A process killed by a signal reports 128 plus the signal's number.
            EXPECT_EQ(result.exit_status, 128 + SIGXFSZ);
            // What the dead writer left is hidden, so store listings pass over it.
            for (const std::string& name : names()) EXPECT_EQ(name[0], '.') << name;
        } else {
            EXPECT_EQ(result.exit_status, 10) << "a failed save must leave the store dirty";
            // The failed attempt cleans up after itself.
            EXPECT_EQ(names(), std::vector<std::string>{".settings"});
        }
        // In both cases the old file keeps its text and still loads.
        EXPECT_EQ(read(), old_text);
        KeyValueStore reader(path.c_str());
        EXPECT_STREQ(reader["A"], "1");
    }
}
