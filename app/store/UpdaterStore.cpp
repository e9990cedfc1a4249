/*
 * Maps devices to folders under a root directory, naming each folder after the device's serial
 * number. AddDevice creates a folder and returns its item, FindDevice locates an existing one
 * through a directory listing, and FindLocalBuilds lists its visible entries as items. Folder
 * creation throws std::runtime_error, and _createUpdaterStore turns that into a message and a null
 * store.
 */
#include "UpdaterStore.h"

#include <cstdio>
#include <stdexcept>

#include "BuildPath.h"
#include "StoreListing.h"

namespace {
// Device directories are named by the serial number as eight upper-case hex digits.
std::string device_name(unsigned serial) {
    // The buffer holds eight hex digits and the NUL: serial 42 gives "0000002A".
    char name[9];
    snprintf(name, sizeof name, "%08X", serial);
    return name;
}
}  // namespace

UpdaterStore::UpdaterStore(const std::string& root) : root_(root) { _ensure_directory(root_); }

UpdaterStoreItem UpdaterStore::AddDevice(unsigned serial) { return AddDevice(device_name(serial)); }

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
    _ensure_directory(BuildPath(root_, name));
    return UpdaterStoreItem(root_, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(unsigned serial, UpdaterStoreItem* item) { return FindDevice(device_name(serial), item); }

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) {
    StoreEntry entry;
    result_t result;
    result.name = name;
    result.directory_wanted = true;
    result.entry = &entry;
    // Only a directory directly under the root with exactly this name matches.
    if (!SearchDirectory(root_, result)) return false;
    if (item != nullptr) *item = UpdaterStoreItem(entry);
    return true;
}

bool UpdaterStore::FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items) {
    UpdaterStoreItem device;
    if (FindDevice(serial, &device)) {
        std::vector<StoreEntry> entries;
        qDirectory_List(BuildPath(device.base_path, device.name).c_str(), _find_items, &entries);
        // Items are appended, so entries already in the vector stay; the result is true whether or
        // not the device was found.
        for (const StoreEntry& entry : entries) items.emplace_back(entry);
    }
    return true;
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& root,
                                                  const char* caller) {
    try {
        return std::make_unique<UpdaterStore>(root);
    } catch (const std::runtime_error& failure) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller, failure.what());
        return nullptr;
    }
}
