/*
 * Wraps C stdio streams in a checked qFile handle for opening, reading, writing, seeking and
 * closing files, plus calls on paths that test existence, delete and rename. Every handle call
 * first runs valid_file, so a handle must come from qFile_Open or qFile_OpenRegular and is refused
 * once qFile_Close has cleared it. The mode stored in the handle decides through can_read and
 * can_write which calls are allowed, and anything else returns qErrMode; append mode allows both.
 * System error numbers are folded into a few qErr codes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "qFile.h"

// valid holds qVALIDFILE while the handle is open and is zeroed before the record is freed, mode
// is the qFileMode it was opened with, and stream is the FILE that qFile_Close closes.
struct qFile {
    uint16_t valid;
    int mode;
    FILE* stream;
};

namespace {

// Checked first by the handle calls, so a null or closed handle gets qErrParam before its stream
// is used.
bool valid_file(const qFile* file) { return file != nullptr && file->valid == qVALIDFILE && file->stream; }

// Used by the open calls and qFile_Exists. strnlen stops at qFILE_MAX_PATH + 1 characters, so an
// overlong path is measured without reading its whole length. A path of exactly qFILE_MAX_PATH
// characters passes.
bool path_acceptable(const char* path) {
    return path != nullptr && path[0] != '\0' && strnlen(path, qFILE_MAX_PATH + 1) <= qFILE_MAX_PATH;
}

// Append mode counts as both readable and writable, which matches the "ab+" string it is opened
// with.
bool can_read(const qFile* file) { return file->mode == qFileModeRead || file->mode == qFileModeAppend; }
bool can_write(const qFile* file) { return file->mode == qFileModeWrite || file->mode == qFileModeAppend; }

}  // namespace

qFile* qFile_Open(const char* path, int mode) {
    // Indexed directly by mode, so the range check below must run before the lookup.
    static const char* const MODE_TEXT[] = {"rb", "wb", "ab+"};
    if (!path_acceptable(path) || mode < qFileModeRead || mode > qFileModeAppend) return nullptr;
    FILE* stream = fopen(path, MODE_TEXT[mode]);
    if (stream == nullptr) return nullptr;
    // With "ab+" writes go to the end regardless. The seek also moves the read and reported
    // position there, so ftell gives the size right after opening.
    if (mode == qFileModeAppend && fseek(stream, 0, SEEK_END) != 0) {
        fclose(stream);
        return nullptr;
    }
    // nothrow new returns null instead of throwing, and the stream is closed so it does not leak.
    // qFile_Open reports no error code, so the caller sees this like any other failed open.
    qFile* file = new (std::nothrow) qFile{qVALIDFILE, mode, stream};
    if (file == nullptr) fclose(stream);
    return file;
}

// Opens only regular files, read-only, and reports why through error. A null error pointer sends
// the result to a local, so every assignment below stays unconditional. qErrParam is set first, so
// that is what the early path rejection returns.
qFile* qFile_OpenRegular(const char* path, qErr* error) {
    qErr ignored;
    qErr& result = error != nullptr ? *error : ignored;
    result = qErrParam;
    if (!path_acceptable(path)) return nullptr;
    // Opening some devices has effects of its own (a serial port raises its modem lines), so what
    // is plainly no regular file is refused before it is opened; the check after the open covers
    // an entry replaced in between.
    struct stat status;
    // A failing stat is not treated as an error here: the open below then reports the real reason,
    // for example qErrNotFound.
    if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
        result = qErrMode;
        return nullptr;
    }
    // O_NONBLOCK makes the open itself return at once even for a FIFO that nobody writes to.
    int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        // ENOENT and ENOTDIR mean a missing path component, EACCES and EPERM a denied open; every
        // other errno becomes qErrIO.
        result = errno == ENOENT || errno == ENOTDIR ? qErrNotFound
                 : errno == EACCES || errno == EPERM ? qErrPermission
                                                      : qErrIO;
        return nullptr;
    }
    // A failing fstat is also reported as qErrMode, and the descriptor is closed in both cases.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        result = qErrMode;
        close(descriptor);
        return nullptr;
    }
    // A regular file never blocks, but the stream should behave as one opened the usual way.
    int flags = fcntl(descriptor, F_GETFL);
    // If F_GETFL fails, the descriptor keeps O_NONBLOCK.
    if (flags >= 0) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    // On success the stream owns the descriptor, so later cleanup uses fclose. On failure the
    // descriptor still has to be closed by hand.
    FILE* stream = fdopen(descriptor, "rb");
    if (stream == nullptr) {
        result = qErrIO;
        close(descriptor);
        return nullptr;
    }
    // The handle is always read-only, so writes and Printf through it return qErrMode.
    qFile* file = new (std::nothrow) qFile{qVALIDFILE, qFileModeRead, stream};
    if (file == nullptr) {
        fclose(stream);
        result = qErrMemory;
        return nullptr;
    }
    result = qErrNone;
    return file;
}

// Takes the caller's pointer by address and sets it to null before any check, so after any call
// the caller holds null and a second close returns qErrParam. The record is freed even when fclose
// fails; that failure only changes the result to qErrIO.
qErr qFile_Close(qFile** file) {
    if (file == nullptr) return qErrParam;
    qFile* record = *file;
    *file = nullptr;
    if (!valid_file(record)) return qErrParam;
    int result = fclose(record->stream);
    record->valid = 0;
    delete record;
    return result == 0 ? qErrNone : qErrIO;
}

// Anything stat can see that is not a directory counts, FIFOs and devices included. A stat failure
// of any kind reads as absent.
bool qFile_Exists(const char* path) {
    if (!path_acceptable(path)) return false;
    struct stat status;
    return stat(path, &status) == 0 && !S_ISDIR(status.st_mode);
}

qErr qFile_Read(qFile* file, void* buffer, size_t length, size_t* count) {
    if (!valid_file(file) || buffer == nullptr) return qErrParam;
    if (!can_read(file)) return qErrMode;
    // A short read still returns qErrNone with the smaller count. Only zero bytes from a non-zero
    // request give qErrEOF, and a zero length always gives qErrNone.
    size_t read = fread(buffer, 1, length, file->stream);
    if (count != nullptr) *count = read;
    return (read == 0 && length > 0) ? qErrEOF : qErrNone;
}

qErr qFile_Write(qFile* file, const void* data, size_t length, size_t* count) {
    if (!valid_file(file) || data == nullptr) return qErrParam;
    if (!can_write(file)) return qErrMode;
    // A partial write is reported as success with the smaller count, so callers must compare count
    // with length. Only writing nothing at all is qErrIO.
    size_t written = fwrite(data, 1, length, file->stream);
    if (count != nullptr) *count = written;
    return (written == 0 && length > 0) ? qErrIO : qErrNone;
}

// origin 0, 1 and 2 count from the start, from the current position and from the end, in the order
// of SEEK_SET, SEEK_CUR and SEEK_END.
qErr qFile_Seek(qFile* file, long offset, int origin) {
    if (!valid_file(file)) return qErrParam;
    // The size is found by seeking to the end and back, so the target can be range-checked before
    // moving. With size 100 and position 40, origin 1 and offset 70 gives 110: the call returns
    // qErrRange and the position stays 40. Offset -40 lands on 0. Targets past the end, which
    // fseek itself allows, are refused here.
    long position = ftell(file->stream);
    if (position < 0 || fseek(file->stream, 0, SEEK_END) != 0) return qErrIO;
    long size = ftell(file->stream);
    if (size < 0 || fseek(file->stream, position, SEEK_SET) != 0) return qErrIO;
    long base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = position; break;
        case 2: base = size; break;
        default: return qErrParam;
    }
    long target = base + offset;
    if (target < 0 || target > size) return qErrRange;
    if (fseek(file->stream, target, SEEK_SET) != 0) return qErrIO;
    // The final ftell confirms the stream still reports a position after the move.
    return ftell(file->stream) < 0 ? qErrIO : qErrNone;
}

qErr qFile_GetSize(qFile* file, size_t* size) {
    if (size == nullptr || !valid_file(file)) return qErrParam;
    *size = 0;
    // The position is saved and restored around the seek to the end, so the call leaves the
    // read/write position where it was. *size is zeroed first, so a failed call leaves no stale
    // value.
    long position = ftell(file->stream);
    if (position < 0 || fseek(file->stream, 0, SEEK_END) != 0) return qErrIO;
    long end = ftell(file->stream);
    if (fseek(file->stream, position, SEEK_SET) != 0 || end < 0) return qErrIO;
    *size = static_cast<size_t>(end);
    return qErrNone;
}

qErr qFile_GetPosition(qFile* file, size_t* position) {
    if (position == nullptr || !valid_file(file)) return qErrParam;
    long current = ftell(file->stream);
    if (current < 0) return qErrIO;
    if (current > 0) *position = static_cast<size_t>(current);
    return qErrNone;
}

// buffer is zero-filled before anything else, so it holds an empty string on qErrEOF, qErrIO and
// qErrMode. A newline that was read stays in buffer and counts in length.
qErr qFile_ReadLine(qFile* file, char* buffer, size_t size, size_t* length) {
    if (!valid_file(file) || buffer == nullptr || size == 0) return qErrParam;
    if (length != nullptr) *length = 0;
    memset(buffer, 0, size);
    if (!can_read(file)) return qErrMode;
    if (fgets(buffer, static_cast<int>(size), file->stream) == nullptr) {
        return ferror(file->stream) ? qErrIO : qErrEOF;
    }
    size_t line_length = strlen(buffer);
    if (length != nullptr) *length = line_length;
    // A full buffer with no newline at its end means the line was cut; the rest comes with the
    // next call. With size 5, the line "abcdef\n" yields "abcd": length 4 equals size - 1 and no
    // newline ends it, so the result is qErrOverrun. The line "abc\n" also fills the buffer but
    // ends with the newline, so the result is qErrNone.
    bool filled = line_length == size - 1;
    bool ends_line = line_length > 0 && buffer[line_length - 1] == '\n';
    return (filled && !ends_line) ? qErrOverrun : qErrNone;
}

qErr qFile_Printf(qFile* file, const char* format, ...) {
    if (!valid_file(file) || format == nullptr) return qErrParam;
    if (!can_write(file)) return qErrMode;
    va_list arguments;
    va_start(arguments, format);
    // Any negative vfprintf result becomes qErrIO, whether formatting or writing failed. The
    // character count is not passed back.
    int result = vfprintf(file->stream, format, arguments);
    va_end(arguments);
    return result < 0 ? qErrIO : qErrNone;
}

qErr qFile_SetUnbuffered(qFile* file) {
    if (!valid_file(file)) return qErrParam;
    if (!can_write(file)) return qErrMode;
    // Removes stdio buffering so each write reaches the descriptor at once. The C standard expects
    // setvbuf before any other operation on the stream. Its failure is reported as qErrMode.
    return setvbuf(file->stream, nullptr, _IONBF, 0) == 0 ? qErrNone : qErrMode;
}

qErr qFile_Sync(qFile* file) {
    if (!valid_file(file)) return qErrParam;
    if (!can_write(file)) return qErrMode;
    // stdio's buffer is flushed first so that fsync then commits every written byte. fsync alone
    // would miss bytes still held in the stream.
    if (fflush(file->stream) != 0) return qErrIO;
    return fsync(fileno(file->stream)) == 0 ? qErrNone : qErrIO;
}

// Unlike the open calls, an empty path is not refused here. unlink then fails with ENOENT, which
// becomes qErrNotFound.
qErr qFile_Delete(const char* path) {
    if (path == nullptr) return qErrParam;
    if (strnlen(path, qFILE_MAX_PATH + 1) > qFILE_MAX_PATH) return qErrFileNameLength;
    if (unlink(path) == 0) return qErrNone;
    switch (errno) {
        case ENOENT: return qErrNotFound;
        case EACCES: return qErrPermission;
        default: return qErrIO;
    }
}

// rename replaces an existing target. EPERM maps to qErrPermission here, whereas qFile_Delete
// turns it into qErrIO.
qErr qFile_Rename(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return qErrParam;
    if (strnlen(from, qFILE_MAX_PATH + 1) > qFILE_MAX_PATH || strnlen(to, qFILE_MAX_PATH + 1) > qFILE_MAX_PATH) {
        return qErrFileNameLength;
    }
    if (rename(from, to) == 0) return qErrNone;
    switch (errno) {
        case ENOENT: return qErrNotFound;
        case EACCES:
        case EPERM: return qErrPermission;
        default: return qErrIO;
    }
}
