// One row of the update history: what one update, recovery or download did to one module, who ran
// it where, and how it ended. A field without a value (not known, or not reached before a failure)
// is stored as NULL; the column of each field is named beside it (HistorySchema.cpp creates them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The texts of the `operation` column.
constexpr const char* HISTORY_OPERATION_UPDATE = "update";
constexpr const char* HISTORY_OPERATION_RECOVERY = "recovery";
constexpr const char* HISTORY_OPERATION_DOWNLOAD = "download";

// The texts of the `result` column.
constexpr const char* HISTORY_RESULT_SUCCEEDED = "succeeded";
constexpr const char* HISTORY_RESULT_ALREADY_CURRENT = "already_current";
constexpr const char* HISTORY_RESULT_FAILED = "failed";

struct HistoryRecord {
    int64_t id = 0;                   // id: the order of appending; set when read back
    std::string started_utc;          // started_utc: "2026-12-13T15:08:31.123Z"
    int64_t duration_ms = 0;          // duration_ms: from the start to the end of the operation
    std::string user_name;            // user_name: the account that ran the tool
    std::string host_name;            // host_name: the machine it ran on
    std::string operation;            // operation: "update", "recovery" or "download"
    std::string command_line;         // command_line: the tool's arguments as given, shell-quoted
    std::optional<uint32_t> module_serial;  // module_serial: "%08X" text, as the tool prints it
    std::optional<std::string> module_model;  // module_model: the model name, e.g. "Ironwood"
    std::optional<std::string> firmware_before_version;  // firmware_before_version: read from the module
    std::optional<uint32_t> firmware_before_build;       // firmware_before_build
    std::optional<std::string> firmware_after_version;   // firmware_after_version: what it was given or runs
    std::optional<uint32_t> firmware_after_build;        // firmware_after_build
    std::optional<std::string> image_file;    // image_file: the BIRD file written or stored, as opened
    std::optional<uint32_t> image_build;      // image_build: the build number of the image
    std::optional<std::string> image_sha256;  // image_sha256: of the image file, 64 lower-case hex digits
    std::optional<std::string> transport;     // transport: "USB", "TCPIP", "serial" or "HID"
    std::optional<uint32_t> router_serial;    // router_serial: "%08X" text, the router a routed module was reached through
    std::string result;                       // result: "succeeded", "already_current" or "failed"
    std::optional<std::string> failed_step;   // failed_step: the step that failed ("connect", "firmware", ...)
    std::optional<int> error_code;            // error_code: the link library's code (qErr) of the failure
    std::optional<std::string> error_name;    // error_name: that code's name, e.g. "qErrTimeout"
    std::optional<std::string> error_text;    // error_text: the line the operator was shown
    std::optional<std::string> history_message;  // history_message: the -l text as given
};
