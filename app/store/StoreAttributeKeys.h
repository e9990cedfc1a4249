// The attributes a device's entry in the store keeps between runs: which build was last
// downloaded and last written into the module, and when.
#pragma once

constexpr const char* KEY_LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
constexpr const char* KEY_LAST_DOWNLOAD_DATE = "LAST_DOWNLOAD_DATE";
constexpr const char* KEY_LATEST_TRANSFER = "LATEST_TRANSFER";
constexpr const char* KEY_LAST_TRANSFER_DATE = "LAST_TRANSFER_DATE";
