// Directories on the Linux file system: the calls of qDirectory.h that touch it.
#include "qDirectory.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// mkdir that counts "already exists" (also when another process just made it) as success.
bool make_directory(const std::string& path, unsigned mode) {
    // An existing directory returns at once. Otherwise EEXIST from mkdir also counts as success,
    // even when the path is not a directory.
    if (qDirectory_Exists(path.c_str())) return true;
    return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

}  // namespace

bool qDirectory_Exists(const char* path) {
    if (path == nullptr) return false;
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// For /a/b/c where only /a exists, the backward search sets start to 3. The forward walk makes
// /a/b, and the last call makes /a/b/c.
qErr qDirectory_Ensure(const char* path, unsigned mode) {
    if (path == nullptr || path[0] == '\0') return qErrParam;
    if (qDirectory_Exists(path)) return qErrNone;

    std::string full(path);
    // Find the deepest leading part that already exists, cutting at separators from the end.
    size_t start = 0;
    // The cut > 0 bound stops at a leading root separator, so cut - 1 never wraps.
    for (size_t cut = full.rfind(qDIR_PATH_SEP_CHAR); cut != std::string::npos && cut > 0;
         cut = full.rfind(qDIR_PATH_SEP_CHAR, cut - 1)) {
        if (qDirectory_Exists(full.substr(0, cut).c_str())) {
            start = cut + 1;
            break;
        }
    }

    // Walk forward, making each missing component.
    qErr result = qErrNone;
    for (size_t separator = full.find(qDIR_PATH_SEP_CHAR, start); separator != std::string::npos;
         separator = full.find(qDIR_PATH_SEP_CHAR, separator + 1)) {
        if (separator == 0) continue;  // the root of an absolute path
        // A failure stops the walk, but the full path is still tried; either failure gives
        // qErrPermission whatever errno says.
        if (!make_directory(full.substr(0, separator), mode)) {
            result = qErrPermission;
            break;
        }
    }
    if (!make_directory(full, mode)) return qErrPermission;
    return result;
}

// Any opendir failure reads as qErrNotFound. A false from the callback ends the listing early and
// still returns qErrNone.
qErr qDirectory_List(const char* path, qDirectoryListCallback callback, void* context) {
    if (path == nullptr || callback == nullptr) return qErrParam;
    DIR* directory = opendir(path);
    if (directory == nullptr) return qErrNotFound;
    char full_path[qDIRECTORY_MAX_PATH];
    while (struct dirent* entry = readdir(directory)) {
        // The . and .. entries are not filtered; entries whose joined path does not fit or that
        // stat cannot reach are skipped.
        if (qDirectory_JoinPath(full_path, sizeof full_path, path, entry->d_name) != qErrNone) continue;
        struct stat status;
        if (stat(full_path, &status) != 0) continue;
        // full_path is reused for the next entry, so a callback must copy the path to keep it.
        qDirectoryListData data{full_path, static_cast<uint32_t>(status.st_size),
                                S_ISDIR(status.st_mode) ? 1u : 0u};
        if (!callback(&data, context)) break;
    }
    closedir(directory);
    return qErrNone;
}

qErr qDirectory_Delete(const char* path) {
    if (path == nullptr) return qErrParam;
    return rmdir(path) == 0 ? qErrNone : qErrUnknown;
}

// Removes children depth first and goes on past failures, so as much as possible is deleted before
// qErrUnknown is reported.
qErr qDirectory_DeleteTree(const char* path) {
    if (path == nullptr) return qErrParam;
    DIR* directory = opendir(path);
    if (directory == nullptr) return qErrNotFound;
    qErr result = qErrNone;
    char full_path[qDIRECTORY_MAX_PATH];
    while (struct dirent* entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (qDirectory_JoinPath(full_path, sizeof full_path, path, entry->d_name) != qErrNone) {
            result = qErrUnknown;
            continue;
        }
        struct stat status;
        // lstat means a symbolic link to a directory is unlinked itself, not descended into.
        if (lstat(full_path, &status) == 0 && S_ISDIR(status.st_mode)) {
            if (qDirectory_DeleteTree(full_path) != qErrNone) result = qErrUnknown;
        } else if (unlink(full_path) != 0) {
            fprintf(stderr, "qDirectory_DeleteTree: %s: %s\n", full_path, strerror(errno));
            printf("---error unlink-ing file [%s]\n", full_path);
            result = qErrUnknown;
        }
    }
    closedir(directory);
    if (rmdir(path) != 0) result = qErrUnknown;
    return result;
}

// A buffer too small for the path also gives qErrParam.
qErr qDirectory_CWD(char* buffer, size_t size) {
    if (buffer == nullptr || getcwd(buffer, size) == nullptr) return qErrParam;
    return qErrNone;
}

qErr qDirectory_ExecutableFilePath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return qErrParam;
    // readlink writes no terminator, so one byte is kept for it; a longer path is cut to size - 1
    // bytes.
    ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
    if (length < 0) {
        buffer[0] = '\0';
        return qErrRead;
    }
    buffer[length] = '\0';
    return qErrNone;
}

// The user's password entry comes first, HOME only without one, and an empty string when neither
// exists.
qErr qDirectory_GetHomeDirectory(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return qErrNone;
    const char* home = nullptr;
    struct passwd entry;
    struct passwd* found = nullptr;
    char scratch[4096];
    if (getpwuid_r(getuid(), &entry, scratch, sizeof scratch, &found) == 0 && found != nullptr) {
        home = found->pw_dir;
    } else {
        home = getenv("HOME");
    }
    snprintf(buffer, size, "%s", home != nullptr ? home : "");
    return qErrNone;
}
