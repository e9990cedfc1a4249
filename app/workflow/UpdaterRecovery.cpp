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

}  // namespace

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
    const uint64_t started = qTime_GetMSTicks();
    Fingerprint fingerprint;
    // An i.MX liveloader is left running for the firmware that follows.
    if (!Get_Fingerprint(fingerprint, port, serial, bird_file, FINGERPRINT_BAUD, false)) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not get Device Identifier");
        return false;
    }

    uint32_t recovery_build = 0;
    if (bird_file.empty()) {
        uint32_t device_serial = 0;
        // An answer without the device or the build is no recovery data either: going on would
        // fetch build 0 of device 00000000.
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &device_serial, &recovery_build,
                                                  server_url.c_str()) ||
            device_serial == 0 || (recovery_build == 0 && build == 0)) {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Failed to retrieve recovery information from Tolveric server");
            return false;
        }
        serial = device_serial;
        if (build != 0) recovery_build = build;
    }

    BirdFile image;
    try {
        image = load_bird(RECOVERY_LABEL, bird_file, serial, recovery_build, true);
    } catch (const std::exception& failure) {
        Log::log(DEBUG_Updater, "%s\n", failure.what());
    }
    // No store, or a file without a single block, leaves nothing to write: that is no recovery.
    if (image.num_blocks == 0) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to load bird file");
        return false;
    }
    if (image.has_serial_offsets) {
        // A generic image needs a running module to take its serial number from.
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Updater does not support offline recovery");
        return false;
    }

    bool recovered = false;
    switch (chip_kind) {
    case CHIP_IMX:
        recovered = _recover_firmware_imx(display, image, serial, load_with_uei_bytes);
        break;
    case CHIP_LPC:
        image.DecodeFirmwareBlocks(fingerprint.words);
        recovered = _recover_firmware_lpc(display, image, port, baud, fingerprint);
        break;
    default:
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unknown device");
        break;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Update time: %.4f sec",
                    static_cast<double>(qTime_GetMSTicks() - started) / 1000.0);
    return recovered;
}
