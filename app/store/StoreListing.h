// How the firmware store searches and lists its directories; shared by UpdaterStore and
// UpdaterStoreItem, not meant for other callers. It knows directory entries only: the store turns
// them into its items.
#pragma once

#include <string>

#include "qDirectory.h"

// One directory entry as the store sees it: the directory that holds it, its own name, its kind.
struct StoreEntry {
    std::string base_path;
    std::string name;
    bool is_directory = false;
};

// The record a single-item search passes through a directory listing.
struct result_t {
    bool found = false;
    std::string name;              // the entry's exact name
    bool directory_wanted = false; // only a directory of that name counts (a device's folder)
    StoreEntry* entry = nullptr;  // filled with the entry found, when given
};

// Makes sure path is a directory, creating it (and its parents) with mode 0755 when missing.
// Throws std::runtime_error when it is a file or cannot be made.
void _ensure_directory(const std::string& path);

// Listing callback (context: result_t): stops at the entry whose own name is exactly the name
// searched for (and which is a directory, when one is wanted). The rest of its path never counts:
// a store kept under a folder named like a module finds that module's folder all the same.
bool _find_item(const qDirectoryListData* entry, void* context);

// Listing callback (context: std::vector<StoreEntry>): collects every entry whose name does not
// begin with ".".
bool _find_items(const qDirectoryListData* entry, void* context);

// Lists `directory` for result.name and logs the outcome; true when found.
bool SearchDirectory(const std::string& directory, result_t& result);
