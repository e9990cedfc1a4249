// Recovery of a module whose firmware no longer runs, through the ROM boot loader of its
// microcontroller: an LPC part over its serial in-system programming, an i.MX part through its
// serial download protocol and the liveloader it starts. The steps are shared by the fingerprint
// (-N) and the recovery (-U -t RECOVER) so each can be driven on its own.
#pragma once

#include <cstdint>
#include <string>

#include "BirdFile.h"
#include "Fingerprint.h"
#include "Liveloader.h"
#include "OperationReport.h"
#include "UpdaterDisplayInterface.h"
#include "qError.h"

class Updater;

// The LPC fingerprint is always read at this rate; programming uses the rate the operator chose.
constexpr unsigned FINGERPRINT_BAUD = 115200;
// The port name that selects the i.MX boot ROM's USB HID device instead of a serial port.
constexpr const char* USB_PORT_NAME = "USB";

// The steps a recovery's failure is recorded under, and the transports it reaches the chip over.
constexpr const char* STEP_FINGERPRINT = "fingerprint";
constexpr const char* STEP_SERVER = "server";
constexpr const char* STEP_IMAGE = "image";
constexpr const char* STEP_CONNECT = "connect";
constexpr const char* STEP_ERASE = "erase";
constexpr const char* STEP_FIRMWARE = "firmware";
constexpr const char* TRANSPORT_SERIAL = "serial";
constexpr const char* TRANSPORT_HID = "HID";

// Notes in the report the step that failed and its code, and, when the operator was shown no line
// for it (the LPC steps report to the log), the line that says why. The first failure is kept.
void RecordFailure(OperationReport& report, const char* step, qErr code, const std::string& message);

// Reads an LPC part's four device serial number words through its boot loader on the port.
bool _get_fingerprint_lpc(std::string port, unsigned baud, Fingerprint& out);
// Starts the liveloader through the i.MX boot ROM on the port (its image named, stored, or fetched
// once) and reads the chip's unique id from it; resets the liveloader afterwards when asked.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port, unsigned serial,
                          std::string bird_file, Fingerprint& out, bool reset_after);
// Writes the image's loader blocks through the i.MX boot ROM and starts the loader.
// qErrNotReady when the ROM cannot be opened, qErrConnection when a block was refused.
qErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image, std::string port);
// Programs the image's (decoded) firmware blocks into an LPC part's flash and starts it. A failure
// is recorded in the report.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, std::string& port, unsigned baud,
                           Fingerprint& fingerprint, OperationReport& report);
// Writes the image's firmware blocks through the running liveloader (the upgrade protocol). A
// failure is recorded in the report.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, unsigned serial, bool uei_bytes,
                           OperationReport& report);
