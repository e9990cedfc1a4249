/*
 * Formats command results as information lines through an UpdaterDisplayInterface: the version,
 * the discovery table, the build list, a token and a fingerprint. The device table's header and
 * row layout depend on the transport, and TCP/IP rows add a bracketed dotted address column. A
 * module that could not be questioned gets an error line in addition to its row. Over USB it gets
 * an error row instead of the data row.
 */
#include "ResultPrinters.h"

#include <cstdio>

#include "UpdateServerRequest.h"
#include "qDefs.h"
#include "qError.h"

namespace {

// Passing the text as an argument to "%s" means a percent sign in it is printed, not read as a
// format.
void info(UpdaterDisplayInterface& display, const char* text) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", text);
}

}  // namespace

void _display_app_version(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s (%s)", APPLICATION_NAME, APPLICATION_VERSION);
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType link_type) {
    // A link type that is neither USB nor TCP/IP shows "Unknown" and gets the TCP/IP header below.
    const char* transport = link_type == linkTypeUSB ? "USB" : link_type == linkTypeTCPIP ? "TCPIP" : "Unknown";
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Discovered Devices: (%s)", transport);
    if (devices.empty()) {
        info(display, "    No devices found.");
        return;
    }
    if (link_type == linkTypeUSB) {
        info(display, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    } else {
        info(display,
             "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name");
    }
    for (const DeviceInfo& device : devices) {
        const linkSpec& spec = device.spec;
        // The error line comes before the module's row, whatever kind of row follows.
        if (device.error != 0) {
            // The table is for reading and parsing; the failure itself belongs on standard error.
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Module %08X could not be questioned [%d, %s]",
                            spec.serialNumber, device.error, qError_GetErrorText(static_cast<qErr>(device.error)));
        }
        if (spec.type == linkTypeTCPIP) {
            // A TCP/IP module gets its full row even when it could not be questioned: its address
            // is what the operator needs to find it, and scripts read these rows.
            // The address is stored in network order: its bytes in memory are the dotted parts in order.
            const auto* octets = reinterpret_cast<const unsigned char*>(&spec.transport.ip.address);
            char address[20];
            snprintf(address, sizeof address, "[%d.%d.%d.%d]", octets[0], octets[1], octets[2], octets[3]);
            // The %-17s column fits the longest bracketed address, so the device names stay
            // aligned.
            display.message(UpdaterDisplayInterface::LEVEL_INFO,
                            "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                            spec.serialNumber, spec.moduleAddress, spec.routerAddress, qDefs_GetModelName(spec.model),
                            device.version_major, device.version_minor, device.version_patch, device.build, address,
                            device.device_name.c_str());
        } else if (device.error != 0) {
            // Nothing was read from this module, so the row shows only its serial number and the
            // error number.
            display.message(UpdaterDisplayInterface::LEVEL_INFO,
                            "    %08X  [Error (%d): Is someone else connected to this device?]", spec.serialNumber,
                            device.error);
        } else {
            display.message(UpdaterDisplayInterface::LEVEL_INFO,
                            "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s", spec.serialNumber,
                            spec.moduleAddress, spec.routerAddress, qDefs_GetModelName(spec.model),
                            device.version_major, device.version_minor, device.version_patch, device.build,
                            device.device_name.c_str());
        }
    }
}

void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, unsigned serial) {
    if (builds.empty()) {
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Build List for device [%08X]:\n", serial);
    // %-15.15s pads and cuts each column to exactly 15 characters, so a longer build or version is
    // truncated.
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    // Rows follow SortBuildsByVersion's order, not the order in which the builds arrived.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
    }
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", token.c_str());
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    // The four 32-bit words are printed in index order, as eight hex digits each.
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "[ %08X %08X %08X %08X ]", fingerprint.words[0],
                    fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
}
