/*
 * Looks up a rack's modules before any is worked on: either the named serials or every module a
 * search meets. It searches directly on USB or TCP/IP through qDiscovery_EnumerateModules, or
 * behind a router through Discover_LVNetwork_Devices. Direct answers are collected in a Found
 * keyed by serial, and a WantedSearch wraps that to stop early once every named serial has
 * answered. Each answer becomes a ModuleTarget carrying its location, and each named serial not
 * found becomes a ModuleOutcome failed at "connect".
 */
#include "RackSelection.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "discover.h"
#include "qDefs.h"

namespace {

// The discovery interface of the workflow's searches: 127.0.0.1 in network byte order.
constexpr uint32_t LOOPBACK_INTERFACE = 0x0100007F;

// The map drops repeated answers and gives lookup by serial; the vector keeps the order of first
// answers, which the map cannot.
struct Found {
    std::map<uint32_t, linkSpec> specs;
    std::vector<uint32_t> order;  // as the search met them
};

// Enumeration callback: every module once, in the order met (one heard twice is one module).
bool note_module(const linkSpec* spec, bool* found, void* reference) {
    auto* modules = static_cast<Found*>(reference);
    *found = true;
    // An answer with serial 0 is not recorded, though it still counts as found; emplace returns
    // false for a serial already seen, so it is not queued twice.
    if (spec->serialNumber != 0 && modules->specs.emplace(spec->serialNumber, *spec).second) {
        modules->order.push_back(spec->serialNumber);
    }
    // True lets the search go on to every module it can hear.
    return true;
}

// The same, stopping once every wanted module has answered, so a search for named modules ends
// at their answers instead of waiting out the silence after them.
struct WantedSearch {
    Found found;
    std::vector<uint32_t> wanted;

    bool lacks_some() const {
        return std::any_of(wanted.begin(), wanted.end(), [&](uint32_t serial) { return found.specs.count(serial) == 0; });
    }
};

bool note_wanted_module(const linkSpec* spec, bool* found, void* reference) {
    auto* search = static_cast<WantedSearch*>(reference);
    note_module(spec, found, &search->found);
    // Once nothing is lacking this returns false and the search ends; with no wanted serials it
    // ends after the first answer.
    return search->lacks_some();
}

ModuleTarget direct_target(const linkSpec& spec) {
    ModuleTarget target;
    target.serial = spec.serialNumber;
    target.location = spec;
    target.model = qDefs_GetModelName(static_cast<uint8_t>(spec.model));
    return target;
}

ModuleTarget routed_target(const DeviceInfo& device, uint32_t router_serial) {
    ModuleTarget target;
    target.serial = device.spec.serialNumber;
    // Only the low 8 bits of the network address are kept.
    target.module_address = static_cast<uint8_t>(device.network_address);
    target.router_serial = router_serial;
    target.model = device.model_label;
    return target;
}

ModuleOutcome not_found(uint32_t serial, const std::string& where) {
    ModuleOutcome outcome;
    outcome.serial = serial;
    outcome.failed_step = "connect";
    outcome.code = qErrNotFound;
    // snprintf cuts a longer message short to fit the buffer rather than overrun it.
    char line[160];
    snprintf(line, sizeof line, "Module [%08X] was not found %s", serial, where.c_str());
    outcome.message = line;
    return outcome;
}

std::string router_text(uint32_t router_serial) {
    char text[48];
    snprintf(text, sizeof text, "behind router [%08X]", router_serial);
    return text;
}

std::vector<linkType> transports_of(linkType transport) {
    if (transport == linkTypeNone) return {linkTypeUSB, linkTypeTCPIP};
    return {transport};
}

std::string transports_text(linkType transport) {
    if (transport == linkTypeTCPIP) return "on TCPIP";
    if (transport == linkTypeUSB) return "on USB";
    return "on USB or TCPIP";
}

}  // namespace

RackSelection select_named_modules(UpdaterOperations& updater, const std::vector<uint32_t>& serials,
                                   linkType transport, uint32_t router_serial) {
    RackSelection selection;
    if (router_serial != 0) {
        std::vector<DeviceInfo> behind = updater.Discover_LVNetwork_Devices(router_serial, transport);
        // Each named serial is matched against the one scan of the router's bus; a serial named
        // twice yields two targets, and the results keep the order of serials.
        for (uint32_t serial : serials) {
            auto device = std::find_if(behind.begin(), behind.end(),
                                       [&](const DeviceInfo& info) { return info.spec.serialNumber == serial; });
            if (device != behind.end()) {
                selection.targets.push_back(routed_target(*device, router_serial));
            } else {
                selection.missing.push_back(not_found(serial, router_text(router_serial)));
            }
        }
        return selection;
    }

    WantedSearch search;
    search.wanted = serials;
    // With no serials, lacks_some is false at once and no search is made at all.
    for (linkType type : transports_of(transport)) {
        // A transport is searched only for the modules the ones before it lacked.
        if (!search.lacks_some()) break;
        qDiscovery_EnumerateModules(type, note_wanted_module, &search, LOOPBACK_INTERFACE);
    }
    // Targets and misses follow the order of serials, not the order in which the search met the
    // modules.
    for (uint32_t serial : serials) {
        auto spec = search.found.specs.find(serial);
        if (spec != search.found.specs.end()) {
            selection.targets.push_back(direct_target(spec->second));
        } else {
            selection.missing.push_back(not_found(serial, transports_text(transport)));
        }
    }
    return selection;
}

RackSelection select_every_module(UpdaterOperations& updater, linkType transport, uint32_t router_serial) {
    RackSelection selection;
    if (router_serial != 0) {
        for (const DeviceInfo& device : updater.Discover_LVNetwork_Devices(router_serial, transport)) {
            selection.targets.push_back(routed_target(device, router_serial));
        }
        return selection;
    }
    Found found;
    // Unlike the named search, no transport here means USB alone; TCP/IP is not tried.
    qDiscovery_EnumerateModules(transport == linkTypeNone ? linkTypeUSB : transport, note_module, &found,
                                LOOPBACK_INTERFACE);
    // Every serial in order was put into specs by note_module, so operator[] never adds an empty
    // entry here.
    for (uint32_t serial : found.order) selection.targets.push_back(direct_target(found.specs[serial]));
    return selection;
}

RackSelection select_without_search(const std::vector<uint32_t>& serials) {
    RackSelection selection;
    for (uint32_t serial : serials) {
        // Only the serial is set; location, router and model keep their defaults.
        ModuleTarget target;
        target.serial = serial;
        selection.targets.push_back(target);
    }
    return selection;
}
