// The members of the --json documents, built with nlohmann-json: what a device, a build list, a
// fingerprint and a module's outcome look like to a script. Serial numbers are eight upper-case
// hexadecimal digits as strings, builds integers, names snake_case; packaging/updater-output.schema.json
// describes every document.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "HistoryRecord.h"
#include "RackPlan.h"
#include "UpdateServerRequest.h"
#include "qError.h"

using JsonValue = nlohmann::ordered_json;

std::string json_serial(uint32_t serial);
// {"code": N, "text": "qErr...", "message": "..."}; a code of 0 on a failure reads as qErrUnknown.
JsonValue json_error(qErr code, const std::string& message);
JsonValue json_device(const DeviceInfo& device);
// The builds newest version first, each {"build": N, "version": "..."}; a build text that is not a
// number is left out (a document's builds are integers).
JsonValue json_builds(const BuildList& builds);
JsonValue json_fingerprint(const Fingerprint& fingerprint);
JsonValue json_outcome(const ModuleOutcome& outcome);
// One record of the update history, its columns as members; a column without a value is null.
JsonValue json_history_record(const HistoryRecord& record);
// "updated", "current" or "failed".
const char* result_name(ModuleResult result);
