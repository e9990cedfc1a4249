// The firmware store: one directory per device (named by its serial number as eight upper-case
// hex digits) holding the downloaded BIRD files and the device's attributes file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"
#include "UpdaterStoreItem.h"

// File names of stored builds: the decimal build number followed by this.
constexpr const char* BIRD_FILE_EXTENSION = ".bird";

class UpdaterStore {
public:
    // Makes sure the root directory exists; throws std::runtime_error when it cannot.
    explicit UpdaterStore(const std::string& root);

    const std::string& BasePath() const { return root_; }

    // Makes sure root/name exists (throwing like the constructor) and returns its item, whose
    // attributes file is created when missing.
    UpdaterStoreItem AddDevice(unsigned serial);
    UpdaterStoreItem AddDevice(const std::string& name);

    // Looks for the device's folder: the directory directly under the root whose name is exactly
    // `name` (for a serial number, its eight upper-case hex digits); fills `item` (which may be
    // null) with it. Creates nothing.
    bool FindDevice(unsigned serial, UpdaterStoreItem* item);
    bool FindDevice(const std::string& name, UpdaterStoreItem* item);

    // Appends one item per entry of the device's directory whose name does not begin with ".";
    // appends nothing when the device has no directory.
    bool FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items);

private:
    std::string root_;
};

// The store on root, or none when it cannot be had (reported with the caller's name).
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& root,
                                                  const char* caller);
