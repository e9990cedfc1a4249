/*
 * Lists a store directory through qDirectory_List, which passes each entry to a callback that
 * turns its path into a StoreEntry. _find_item searches for one name and stops the listing on a
 * match; _find_items collects every visible entry. SearchDirectory wraps the single search, and
 * _ensure_directory creates store folders, throwing when it cannot.
 */
#include "StoreListing.h"

#include <stdexcept>
#include <vector>

#include "Log.h"
#include "qFile.h"

namespace {

constexpr unsigned STORE_DIRECTORY_MODE = 0755;
// Hidden entries (".", "..", ".settings", files being written) are never store items.
constexpr char HIDDEN_MARK = '.';

// The path is split at its last "/": "store/0000002A" gives base_path "store" and name "0000002A";
// a path without "/" gives an empty base_path.
StoreEntry entry_of(const qDirectoryListData* listed) {
    std::string full_path(listed->path);
    size_t separator = full_path.rfind('/');
    StoreEntry entry;
    entry.base_path = separator == std::string::npos ? std::string() : full_path.substr(0, separator);
    entry.name = separator == std::string::npos ? full_path : full_path.substr(separator + 1);
    entry.is_directory = listed->isDirectory;
    return entry;
}

}  // namespace

void _ensure_directory(const std::string& path) {
    if (qDirectory_Exists(path.c_str())) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    // An existing file of that name is reported rather than passed to the creating call.
    if (qFile_Exists(path.c_str())) throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    qErr error = qDirectory_Ensure(path.c_str(), STORE_DIRECTORY_MODE);
    if (error != qErrNone) {
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                 std::to_string(static_cast<int>(error)));
    }
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

bool _find_item(const qDirectoryListData* entry, void* context) {
    result_t& result = *static_cast<result_t*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size), result.name.c_str());
    StoreEntry listed = entry_of(entry);
    // Returning true lets the listing go on; only the entry's own name and kind are compared.
    if (listed.name != result.name || (result.directory_wanted && !listed.is_directory)) return true;
    result.found = true;
    if (result.entry != nullptr) *result.entry = std::move(listed);
    // Returning false stops the listing at the first match.
    return false;
}

bool _find_items(const qDirectoryListData* entry, void* context) {
    auto& entries = *static_cast<std::vector<StoreEntry>*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, static_cast<int>(entry->isDirectory),
             static_cast<int>(entry->size));
    StoreEntry listed = entry_of(entry);
    // The callback always returns true, so the whole directory is listed.
    if (listed.name.empty() || listed.name[0] == HIDDEN_MARK) return true;
    entries.push_back(std::move(listed));
    return true;
}

bool SearchDirectory(const std::string& directory, result_t& result) {
    // The listing's own return value is not consulted. _find_item only ever sets found and never
    // clears it, so each search needs a fresh result_t.
    qDirectory_List(directory.c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found",
             result.name.c_str());
    return result.found;
}
