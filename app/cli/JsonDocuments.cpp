/*
 * Builds the nlohmann ordered_json values that make up the --json output. Each public function
 * turns one program type into an object or array: a device, a build list, a fingerprint, a module
 * outcome or a history record. ordered_json keeps insertion order, so members appear in the order
 * they are written here. json_serial gives every serial the same eight-digit form. Every error
 * object carries code, text and message members. Nothing is kept between calls.
 */
#include "JsonDocuments.h"

#include <cstdio>

#include "BuildNumber.h"
#include "qDefs.h"

namespace {

// The number of the transport in a link specifier that carries an IP address.
bool has_ip_address(const linkSpec& spec) { return spec.type == linkTypeTCPIP; }

std::string dotted(uint32_t address) {
    // Stored in network order: its bytes in memory are the dotted parts in order.
    const auto* octets = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return text;
}

// Only the three version parts, joined by dots; the build goes in its own member.
std::string version_text(const DeviceInfo& device) {
    return std::to_string(device.version_major) + "." + std::to_string(device.version_minor) + "." +
           std::to_string(device.version_patch);
}

JsonValue json_firmware(const std::optional<FirmwareIdentity>& firmware) {
    // A missing firmware becomes JSON null, not an empty object.
    if (!firmware) return nullptr;
    return JsonValue{{"version", firmware->version}, {"build", firmware->build}};
}

}  // namespace

std::string json_serial(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

JsonValue json_error(qErr code, const std::string& message) {
    // The text is looked up for the adjusted code, so code and text always agree.
    if (code == qErrNone) code = qErrUnknown;
    return JsonValue{{"code", static_cast<int>(code)}, {"text", qError_GetErrorText(code)}, {"message", message}};
}

JsonValue json_device(const DeviceInfo& device) {
    const linkSpec& spec = device.spec;
    // Members appear in this order. "ip" and "network_address" follow only when they apply, then
    // "name", then "error" for a device that failed.
    JsonValue entry{
        {"serial", json_serial(spec.serialNumber)},
        {"model", qDefs_GetModelName(static_cast<uint8_t>(spec.model))},
        {"version", version_text(device)},
        {"build", device.build},
        {"module_address", spec.moduleAddress},
        {"router_address", spec.routerAddress},
    };
    // Only a TCP/IP link specifier carries an address to print.
    if (has_ip_address(spec)) entry["ip"] = dotted(spec.transport.ip.address);
    // A network address of zero is treated as absent and left out.
    if (device.network_address != 0) entry["network_address"] = device.network_address;
    entry["name"] = device.device_name;
    // A nonzero device error adds an error object naming the module. The 64-byte buffer fits the
    // fixed text plus eight digits.
    if (device.error != 0) {
        char message[64];
        snprintf(message, sizeof message, "Module %08X could not be questioned", spec.serialNumber);
        entry["error"] = json_error(static_cast<qErr>(device.error), message);
    }
    return entry;
}

JsonValue json_builds(const BuildList& builds) {
    JsonValue list = JsonValue::array();
    // The order comes from SortBuildsByVersion.
    for (const auto& [build_text, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
        unsigned build = 0;
        // A build text is skipped if it does not parse, or if its number does not print back to
        // the same text. A leading-zero text such as "0120" is therefore skipped either way.
        if (!ParseBuildNumber(build_text, build) || std::to_string(build) != build_text) continue;
        list.push_back(JsonValue{{"build", build}, {"version", version}});
    }
    return list;
}

JsonValue json_fingerprint(const Fingerprint& fingerprint) {
    JsonValue words = JsonValue::array();
    // Each fingerprint word takes the same eight-digit hex form as a serial.
    for (uint32_t word : fingerprint.words) words.push_back(json_serial(word));
    return words;
}

const char* result_name(ModuleResult result) {
    switch (result) {
        case ModuleResult::Updated: return "updated";
        case ModuleResult::Current: return "current";
        // Failed, and any value outside the listed cases, reads "failed".
        case ModuleResult::Failed: break;
    }
    return "failed";
}

JsonValue json_outcome(const ModuleOutcome& outcome) {
    JsonValue entry{
        {"serial", json_serial(outcome.serial)},
        {"model", outcome.model},
        {"result", result_name(outcome.result)},
        {"from", json_firmware(outcome.before)},
        {"to", json_firmware(outcome.after)},
        {"seconds", static_cast<double>(static_cast<long long>(outcome.seconds * 1000.0 + 0.5)) / 1000.0},
    };
    // Only a failed module gets an error object, and the failed step goes inside it.
    if (outcome.result == ModuleResult::Failed) {
        entry["error"] = json_error(outcome.code, outcome.message);
        entry["error"]["step"] = outcome.failed_step;
    }
    return entry;
}

namespace {

template <typename Value>
JsonValue json_or_null(const std::optional<Value>& value) {
    return value ? JsonValue(*value) : JsonValue(nullptr);
}

JsonValue json_serial_or_null(const std::optional<uint32_t>& serial) {
    return serial ? JsonValue(json_serial(*serial)) : JsonValue(nullptr);
}

// A firmware is told only when its version or build was known.
JsonValue json_firmware_or_null(const std::optional<std::string>& version, const std::optional<uint32_t>& build) {
    // With both missing, the firmware is null. With one known, the other is filled as version ""
    // or build 0.
    if (!version && !build) return nullptr;
    JsonValue firmware = JsonValue::object();
    firmware["version"] = version.value_or("");
    firmware["build"] = build.value_or(0);
    return firmware;
}

}  // namespace

JsonValue json_history_record(const HistoryRecord& record) {
    // The object is filled member by member, so every column is present in a fixed order, null
    // when it has no value.
    JsonValue entry = JsonValue::object();
    entry["id"] = record.id;
    entry["started_utc"] = record.started_utc;
    entry["duration_ms"] = record.duration_ms;
    entry["user_name"] = record.user_name;
    entry["host_name"] = record.host_name;
    entry["operation"] = record.operation;
    entry["command_line"] = record.command_line;
    entry["serial"] = json_serial_or_null(record.module_serial);
    entry["model"] = json_or_null(record.module_model);
    entry["before"] = json_firmware_or_null(record.firmware_before_version, record.firmware_before_build);
    entry["after"] = json_firmware_or_null(record.firmware_after_version, record.firmware_after_build);
    entry["image_file"] = json_or_null(record.image_file);
    entry["image_build"] = json_or_null(record.image_build);
    entry["image_sha256"] = json_or_null(record.image_sha256);
    entry["transport"] = json_or_null(record.transport);
    entry["router_serial"] = json_serial_or_null(record.router_serial);
    entry["result"] = record.result;
    entry["failed_step"] = json_or_null(record.failed_step);
    // An error object is made when a code or a text was recorded. A missing code reads
    // qErrUnknown, and a missing message reads "".
    if (record.error_code || record.error_text) {
        JsonValue error = JsonValue::object();
        error["code"] = record.error_code.value_or(static_cast<int>(qErrUnknown));
        // The code just stored is read back, so the fallback text matches the code written,
        // including qErrUnknown.
        error["text"] = record.error_name.value_or(qError_GetErrorText(static_cast<qErr>(error["code"].get<int>())));
        error["message"] = record.error_text.value_or("");
        entry["error"] = error;
    } else {
        entry["error"] = nullptr;
    }
    entry["history_message"] = json_or_null(record.history_message);
    return entry;
}
