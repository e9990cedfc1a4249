// What one operation on one module did: the record the workflow fills while it updates, recovers or
// downloads, so that the history and a summary of many modules tell the same story as the console.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "qError.h"

// A firmware as a module reports it or as an image carries it.
struct FirmwareIdentity {
    std::string version;  // "2.15.3"; empty when not known
    unsigned build = 0;   // 0 when not known
};

enum class OperationKind { Update, Recovery, Download };

enum class OperationOutcome {
    Succeeded,       // written into the module (update, recovery) or stored (download)
    AlreadyCurrent,  // left alone: the module already runs the build it was meant to get
    Failed,
};

struct OperationReport {
    OperationKind kind = OperationKind::Update;
    std::chrono::system_clock::time_point started{};
    std::chrono::steady_clock::duration duration{};

    unsigned serial = 0;          // 0 when not known (a recovery before the chip was identified)
    std::string model;            // the model name the module gave, or the image's; empty when unknown
    std::string transport;        // "USB", "TCPIP", "serial" or "HID"; empty before a connection
    unsigned router_serial = 0;   // the router a routed module was reached through, else 0
    std::optional<FirmwareIdentity> before;  // read from the module before anything was written
    std::optional<FirmwareIdentity> after;   // what the module was given (or still runs)

    std::string image_path;       // the BIRD file written or stored; empty before one was chosen
    unsigned image_build = 0;     // its build number, 0 when not known (a file named with -f)

    OperationOutcome outcome = OperationOutcome::Failed;
    // On failure: the step that failed ("store", "image", "connect", "validate", "loader",
    // "restart", "firmware", "reboot", "server", "download", ...), its code and the line the
    // operator was shown.
    std::string failed_step;
    qErr code = qErrNone;
    std::string message;

    bool succeeded() const { return outcome != OperationOutcome::Failed; }
};
