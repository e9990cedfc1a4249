// The fingerprint (-N) and the recovery (-U -t RECOVER): which boot loader answers decides the
// chip family; the update server maps the fingerprint to the device and its recovery build.
#include "UpdaterRecovery.h"

#include <stdexcept>

#include "Log.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "qTime.h"

namespace {

constexpr const char* RECOVERY_LABEL = "Recovering";

// Prints the operator's line (which the report keeps as its message) and notes the step.
bool recovery_failed(Updater& updater, const char* step, qErr code, const char* message) {
    updater.display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", message);
    updater.report_failure(step, code);
    return false;
}

// A liveloader fetched for the fingerprint is not the image this recovery writes, and a fetch
// that failed is told by the fingerprint's own failure: the report drops what they left in it.
void forget_fingerprint_steps(OperationReport& report) {
    report.image_path.clear();
    report.image_build = 0;
    report.after.reset();
    report.failed_step.clear();
    report.code = qErrNone;
    report.message.clear();
}

// The recovery's steps; each failure prints its line and notes its step in the report.
bool recover(Updater& updater, std::string port, unsigned build, unsigned baud, unsigned serial,
             const std::string& bird_file) {
    OperationReport& report = updater.report;
    UpdaterDisplayInterface& display = updater.display;
    report.transport = port == USB_PORT_NAME ? TRANSPORT_HID : TRANSPORT_SERIAL;
    const uint64_t started = qTime_GetMSTicks();
    Fingerprint fingerprint;
    // An i.MX liveloader is left running for the firmware that follows.
    const bool identified = updater.Get_Fingerprint(fingerprint, port, serial, bird_file, FINGERPRINT_BAUD, false);
    forget_fingerprint_steps(report);
    if (!identified) {
        return recovery_failed(updater, STEP_FINGERPRINT, qErrNotFound, "Could not get Device Identifier");
    }

    uint32_t recovery_build = 0;
    if (bird_file.empty()) {
        uint32_t device_serial = 0;
        // An answer without the device or the build is no recovery data either: going on would
        // fetch build 0 of device 00000000.
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &device_serial, &recovery_build,
                                                  updater.server_url.c_str()) ||
            device_serial == 0 || (recovery_build == 0 && build == 0)) {
            return recovery_failed(updater, STEP_SERVER, qErrNotFound,
                                   "Failed to retrieve recovery information from Tolveric server");
        }
        serial = device_serial;
        report.serial = serial;
        if (build != 0) recovery_build = build;
    }

    BirdFile image;
    try {
        image = updater.load_bird(RECOVERY_LABEL, bird_file, serial, recovery_build, true);
    } catch (const std::exception& failure) {
        Log::log(DEBUG_Updater, "%s\n", failure.what());
    }
    report.image_path = !image.path.empty() ? image.path : bird_file;
    // A build fetched for the recovery says what was stored, not what the chip will run.
    report.after.reset();
    // No store, or a file without a single block, leaves nothing to write: that is no recovery.
    if (image.num_blocks == 0) return recovery_failed(updater, STEP_IMAGE, qErrRead, "Failed to load bird file");
    report.image_build = image.GetBuild();
    report.model = image.GetModel();
    if (report.serial == 0) report.serial = image.GetSerialNumber();
    if (image.has_serial_offsets) {
        // A generic image needs a running module to take its serial number from.
        return recovery_failed(updater, STEP_IMAGE, qErrMode, "Updater does not support offline recovery");
    }

    bool recovered = false;
    switch (updater.chip_kind) {
    case Updater::CHIP_IMX:
        recovered = _recover_firmware_imx(display, image, serial, updater.load_with_uei_bytes, report);
        break;
    case Updater::CHIP_LPC:
        report.transport = TRANSPORT_SERIAL;
        image.DecodeFirmwareBlocks(fingerprint.words);
        recovered = _recover_firmware_lpc(display, image, port, baud, fingerprint, report);
        break;
    default:
        recovery_failed(updater, STEP_FINGERPRINT, qErrUnknown, "Unknown device");
        break;
    }
    if (recovered) report.after = FirmwareIdentity{image.GetVersion(), image.GetBuild()};
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Update time: %.4f sec",
                    static_cast<double>(qTime_GetMSTicks() - started) / 1000.0);
    return recovered;
}

}  // namespace

void RecordFailure(OperationReport& report, const char* step, qErr code, const std::string& message) {
    if (!report.failed_step.empty()) return;
    report.failed_step = step;
    report.code = code;
    if (report.message.empty()) report.message = message;
}

bool Updater::Get_Fingerprint(Fingerprint& out, std::string port, unsigned serial, std::string bird_file,
                              unsigned baud, bool reset_after) {
    if (_get_fingerprint_lpc(port, baud, out)) {
        chip_kind = CHIP_LPC;
        return true;
    }
    chip_kind = CHIP_IMX;
    return _get_fingerprint_imx(display, *this, port, serial, bird_file, out, reset_after);
}

bool Updater::Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial,
                               std::string bird_file, bool /*override_model_check: recovery has no model check*/) {
    begin_report(OperationKind::Recovery, serial);
    return finish_report(recover(*this, port, build, baud, serial, bird_file));
}
