/*
 * Tests the qFile C API against real files in a temporary directory: opening in read, write and
 * append modes, reading, writing, formatted output, seeking, size and position queries, line
 * reads, existence, deletion, and the open that accepts only regular files. Every operation
 * returns a qErr, and the tests pin the code each misuse yields. Examples are qErrMode for the
 * wrong kind of handle, qErrRange for a seek outside the file and qErrParam for null arguments.
 * qFile_Close takes the handle's address and sets the handle to null.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "TestPaths.h"
#include "qFile.h"

using test_support::TemporaryDirectory;

namespace {
// Writes exactly the given bytes. The temporary stream is closed at the end of the statement, so
// the content is on disk before the test opens the file.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
}  // namespace

// Covers a null name, an empty name, mode 3, a missing file opened for reading, and a
// 4097-character name refused even in write mode.
TEST(File, OpenRefusesBadArguments) {
    TemporaryDirectory root;
    EXPECT_EQ(qFile_Open(nullptr, 0), nullptr);
    EXPECT_EQ(qFile_Open("", 0), nullptr);
    EXPECT_EQ(qFile_Open(root.file("x").c_str(), 3), nullptr);
    EXPECT_EQ(qFile_Open(root.file("missing").c_str(), qFileModeRead), nullptr);
    EXPECT_EQ(qFile_Open(std::string(4097, 'a').c_str(), qFileModeWrite), nullptr);
}

TEST(File, WriteAppendAndReadBack) {
    TemporaryDirectory root;
    std::string path = root.file("data");
    qFile* file = qFile_Open(path.c_str(), qFileModeWrite);
    ASSERT_NE(file, nullptr);
    size_t count = 0;
    EXPECT_EQ(qFile_Write(file, "hello", 5, &count), qErrNone);
    EXPECT_EQ(count, 5u);
    char buffer[16];
    EXPECT_EQ(qFile_Read(file, buffer, sizeof buffer, &count), qErrMode);
    EXPECT_EQ(qFile_Close(&file), qErrNone);
    EXPECT_EQ(file, nullptr);

    file = qFile_Open(path.c_str(), qFileModeAppend);
    ASSERT_NE(file, nullptr);
    // Append mode puts the formatted text after "hello". The same handle can still seek to 0 and
    // read, so the whole 14-byte "hello world 42" fits the 16-byte buffer in one read.
    EXPECT_EQ(qFile_Printf(file, " %s %d", "world", 42), qErrNone);
    EXPECT_EQ(qFile_Seek(file, 0, 0), qErrNone);
    EXPECT_EQ(qFile_Read(file, buffer, sizeof buffer, &count), qErrNone);
    EXPECT_EQ(std::string(buffer, count), "hello world 42");
    EXPECT_EQ(qFile_Close(&file), qErrNone);

    file = qFile_Open(path.c_str(), qFileModeRead);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(qFile_Write(file, "x", 1, &count), qErrMode);
    EXPECT_EQ(qFile_Printf(file, "x"), qErrMode);
    EXPECT_EQ(qFile_SetUnbuffered(file), qErrMode);
    // Offset 0 with whence 2 lands at the end, so the 4-byte read returns qErrEOF.
    EXPECT_EQ(qFile_Seek(file, 0, 2), qErrNone);
    EXPECT_EQ(qFile_Read(file, buffer, 4, &count), qErrEOF);
    EXPECT_EQ(qFile_Close(&file), qErrNone);
}

TEST(File, SeekStaysInsideTheFile) {
    TemporaryDirectory root;
    write_text(root.file("ten"), "0123456789");
    qFile* file = qFile_Open(root.file("ten").c_str(), qFileModeRead);
    ASSERT_NE(file, nullptr);
    // Whence 0 counts from the start, 1 from the current position and 2 from the end. One byte
    // past the end and -1 from the start are both qErrRange. Offset 0 from the end gives position
    // 10, and -4 from there gives 6.
    EXPECT_EQ(qFile_Seek(file, 1, 2), qErrRange);
    EXPECT_EQ(qFile_Seek(file, -1, 0), qErrRange);
    EXPECT_EQ(qFile_Seek(file, 0, 2), qErrNone);
    size_t position = 0;
    EXPECT_EQ(qFile_GetPosition(file, &position), qErrNone);
    EXPECT_EQ(position, 10u);
    EXPECT_EQ(qFile_Seek(file, -4, 1), qErrNone);
    size_t size = 0;
    EXPECT_EQ(qFile_GetSize(file, &size), qErrNone);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(qFile_GetPosition(file, &position), qErrNone);
    EXPECT_EQ(position, 6u);  // the size query leaves the position alone
    EXPECT_EQ(qFile_GetSize(file, nullptr), qErrParam);
    EXPECT_EQ(qFile_Close(&file), qErrNone);
}

TEST(File, ReadLineReportsOverrunAndEnd) {
    TemporaryDirectory root;
    write_text(root.file("lines"), "abcdef\nab\n");
    qFile* file = qFile_Open(root.file("lines").c_str(), qFileModeRead);
    ASSERT_NE(file, nullptr);
    char buffer[4];
    // Starts at 99 so the check below proves the call stores the length.
    size_t length = 99;
    // A 4-byte buffer takes at most 3 characters plus a terminating null. "abcdef\n" therefore
    // takes three calls: "abc" and "def" each report qErrOverrun with length 3, and the newline
    // alone comes back with qErrNone.
    EXPECT_EQ(qFile_ReadLine(file, buffer, sizeof buffer, &length), qErrOverrun);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(qFile_ReadLine(file, buffer, sizeof buffer, &length), qErrOverrun);  // the rest was left unread
    EXPECT_STREQ(buffer, "def");
    EXPECT_EQ(qFile_ReadLine(file, buffer, sizeof buffer, &length), qErrNone);
    EXPECT_STREQ(buffer, "\n");
    EXPECT_EQ(qFile_ReadLine(file, buffer, sizeof buffer, &length), qErrNone);
    EXPECT_STREQ(buffer, "ab\n");
    // At end of file, the call returns qErrEOF and sets length to 0.
    EXPECT_EQ(qFile_ReadLine(file, buffer, sizeof buffer, &length), qErrEOF);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(qFile_Close(&file), qErrNone);
}

TEST(File, ExistsAndDelete) {
    TemporaryDirectory root;
    write_text(root.file("f"), "x");
    EXPECT_TRUE(qFile_Exists(root.file("f").c_str()));
    EXPECT_FALSE(qFile_Exists(root.path().c_str()));  // a directory is not a file
    EXPECT_FALSE(qFile_Exists(nullptr));
    EXPECT_EQ(qFile_Delete(root.file("f").c_str()), qErrNone);
    EXPECT_FALSE(qFile_Exists(root.file("f").c_str()));
    // A second delete of the same name gives qErrNotFound. A 4097-character name gives its own
    // qErrFileNameLength code.
    EXPECT_EQ(qFile_Delete(root.file("f").c_str()), qErrNotFound);
    EXPECT_EQ(qFile_Delete(nullptr), qErrParam);
    EXPECT_EQ(qFile_Delete(std::string(4097, 'a').c_str()), qErrFileNameLength);
}

// A FIFO nobody writes to would hold a plain open for ever; the regular-file open refuses it at
// once, as it refuses directories and device nodes, and reads a regular file like qFile_Open.
TEST(File, OpenRegularRefusesWhatIsNotARegularFileWithoutWaiting) {
    TemporaryDirectory root;
    ASSERT_EQ(mkfifo(root.file("fifo").c_str(), 0600), 0);
    write_text(root.file("plain"), "text");
    const struct {
        std::string path;
        qErr expected;
    } cases[] = {
        {root.file("fifo"), qErrMode},
        {root.path(), qErrMode},
        {"/dev/null", qErrMode},
        {root.file("missing"), qErrNotFound},
        {"", qErrParam},
    };
    // Each refusal returns a null handle and puts the reason in the out parameter. A FIFO, a
    // directory and /dev/null give qErrMode, a missing file gives qErrNotFound and an empty path
    // gives qErrParam.
    for (const auto& c : cases) {
        qErr error = qErrNone;
        EXPECT_EQ(qFile_OpenRegular(c.path.c_str(), &error), nullptr) << c.path;
        EXPECT_EQ(error, c.expected) << c.path;
    }
    // Starts at qErrUnknown so the success case proves the call overwrites it with qErrNone.
    qErr error = qErrUnknown;
    qFile* file = qFile_OpenRegular(root.file("plain").c_str(), &error);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(error, qErrNone);
    char buffer[8] = {};
    size_t count = 0;
    EXPECT_EQ(qFile_Read(file, buffer, sizeof buffer, &count), qErrNone);
    EXPECT_EQ(std::string(buffer, count), "text");
    EXPECT_EQ(qFile_Close(&file), qErrNone);
}

TEST(File, InvalidRecordsAreRefused) {
    // Closing a handle that is already null gives qErrParam, as do read, write and seek on a null
    // handle.
    qFile* none = nullptr;
    char buffer[4];
    EXPECT_EQ(qFile_Close(&none), qErrParam);
    EXPECT_EQ(qFile_Read(nullptr, buffer, 1, nullptr), qErrParam);
    EXPECT_EQ(qFile_Write(nullptr, buffer, 1, nullptr), qErrParam);
    EXPECT_EQ(qFile_Seek(nullptr, 0, 0), qErrParam);
}
