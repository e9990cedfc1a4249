/*
 * Reads a connected module's identity for the device records. Each reader sets up its own
 * SystemClass on the system entity index, asks its questions in turn, and stops at the first
 * failed answer, returning that error or an empty value and leaving the later fields untouched.
 * _get_device_name relies on the version that _get_version stored in the record, so the version
 * must be read first. _discover_link_type runs discovery over USB, and over TCP/IP only when USB
 * finds nothing, with a search record that the callback fills.
 */
#include "DeviceInterrogation.h"

#include <algorithm>
#include <cstdio>

#include "Log.h"
#include "SystemClass.h"
#include "discover.h"
#include "qDefs.h"
#include "qVersion.h"
#include "qModuleContract.h"

using Tolveric::Lumenvane::Module;
using Tolveric::Lumenvane::qEtherConfig;
using Tolveric::Lumenvane::SystemClass;

namespace {

// Device names are stored from this firmware on.
constexpr uint8_t NAMED_FIRMWARE_MAJOR = 2;
constexpr uint8_t NAMED_FIRMWARE_MINOR = 10;
constexpr uint8_t NAMED_FIRMWARE_PATCH = 4;
// The longest name a module stores; a longer answer would end the read with an error.
constexpr size_t DEVICE_NAME_CAPACITY = 128;
// Patch numbers are wider than the comparison's bytes; anything above fits "at least 4".
constexpr unsigned PATCH_COMPARE_LIMIT = 0xFF;

// Shared between _discover_link_type and the callback: serial is the module sought, and found
// stays linkTypeNone until that serial is enumerated.
struct LinkTypeSearch {
    uint32_t serial;
    linkType found;
};

// Enumeration callback: stops at the module with the serial number sought, noting its transport.
bool _discovered_link(const linkSpec* spec, bool* success, void* search) {
    auto* wanted = static_cast<LinkTypeSearch*>(search);
    *success = true;
    // Returning true lets the enumeration go on to the next module; success is set true for every
    // module, matched or not.
    if (spec->serialNumber != wanted->serial) return true;
    Log::log(DEBUG_Network_Link, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
             static_cast<int>(spec->type));
    wanted->found = static_cast<linkType>(spec->type);
    // False ends the enumeration at the first match, so a later module with the same serial cannot
    // overwrite found.
    return false;
}

}  // namespace

uint32_t _get_build_number(Module& module) {
    uint32_t build = 0;
    // A failed read gives 0 rather than an error, the value the records treat as not read.
    return module.getBuild(&build) == qErrNone ? build : 0;
}

qErr _get_version(Module& module, DeviceInfo& record) {
    SystemClass system;
    system.init(&module, qSYSTEM_ENTITY_INDEX);
    uint32_t packed = 0;
    // The version comes as one packed word, which the qVersion parsers split.
    qErr result = system.getVersion(&packed);
    if (result != qErrNone) return result;
    record.version_major = static_cast<uint8_t>(qVersion_ParseMajor(packed));
    record.version_minor = static_cast<uint8_t>(qVersion_ParseMinor(packed));
    record.version_patch = qVersion_ParsePatch(packed);
    uint8_t address = 0;
    result = system.getModule(&address);
    if (result != qErrNone) return result;
    // The module's own answers overwrite the spec's addresses; a failure after this leaves the
    // version already stored in the record.
    record.spec.moduleAddress = address;
    result = system.getRouter(&address);
    if (result != qErrNone) return result;
    record.spec.routerAddress = address;
    return qErrNone;
}

std::optional<FirmwareIdentity> _read_running_firmware(Module& module) {
    SystemClass system;
    system.init(&module, qSYSTEM_ENTITY_INDEX);
    uint32_t packed = 0;
    uint32_t build = 0;
    // Both reads must succeed; a failure of either gives no identity rather than half of one.
    if (system.getVersion(&packed) != qErrNone || module.getBuild(&build) != qErrNone) return std::nullopt;
    // A scratch record, used only so the version text is formatted the way the device table prints
    // it.
    DeviceInfo record;
    record.version_major = static_cast<uint8_t>(qVersion_ParseMajor(packed));
    record.version_minor = static_cast<uint8_t>(qVersion_ParseMinor(packed));
    record.version_patch = qVersion_ParsePatch(packed);
    return FirmwareIdentity{_version_text(record), build};
}

std::string _read_model_name(Module& module) {
    SystemClass system;
    system.init(&module, qSYSTEM_ENTITY_INDEX);
    uint8_t model = 0;
    if (system.getModel(&model) != qErrNone) return {};
    return qDefs_GetModelName(model);
}

std::string _version_text(const DeviceInfo& record) {
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u", static_cast<unsigned>(record.version_major),
             static_cast<unsigned>(record.version_minor), static_cast<unsigned>(record.version_patch));
    return text;
}

qErr _get_device_name(Module& module, DeviceInfo& record) {
    // The comparison takes a byte for the patch, so it is clamped: a patch of 258 compares as 255,
    // still at least 4, whereas a plain cast would make it 2 and wrongly rule the name out.
    uint8_t patch = static_cast<uint8_t>(std::min<unsigned>(record.version_patch, PATCH_COMPARE_LIMIT));
    if (!qVersion_IsAtLeastCompare(record.version_major, record.version_minor, patch, NAMED_FIRMWARE_MAJOR,
                                   NAMED_FIRMWARE_MINOR, NAMED_FIRMWARE_PATCH)) {
        // Older firmware has no name to read. That is not an error, and device_name stays empty.
        return qErrNone;
    }
    SystemClass system;
    system.init(&module, qSYSTEM_ENTITY_INDEX);
    uint8_t name[DEVICE_NAME_CAPACITY];
    size_t length = 0;
    qErr result = system.getName(name, sizeof name, &length);
    // Only the reported length is copied, so the buffer needs no terminator.
    if (result == qErrNone) record.device_name.assign(reinterpret_cast<const char*>(name), length);
    return result;
}

qErr _disableEther(Module& module, UpdaterDisplayInterface& display) {
    qEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    // Link sharing and fallback are both switched off in one configuration write; a failure is
    // shown and also returned.
    qErr result = module.setConfig(config);
    if (result != qErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to SET network configuration");
    }
    return result;
}

linkType _discover_link_type(unsigned serial) {
    LinkTypeSearch search{serial, linkTypeNone};
    qDiscovery_EnumerateModules(linkTypeUSB, _discovered_link, &search, DISCOVERY_INTERFACE);
    // TCP/IP is searched only when USB did not find the serial, so a module that answers both ways
    // is reported as USB.
    if (search.found == linkTypeNone) {
        qDiscovery_EnumerateModules(linkTypeTCPIP, _discovered_link, &search, DISCOVERY_INTERFACE);
    }
    return search.found;
}
