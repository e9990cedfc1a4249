// Recovery of an i.MX part: the boot ROM takes the liveloader into RAM and starts it; the
// liveloader then answers on USB like a module (serial number EBEBEBFF), gives the chip's unique
// id as its fingerprint and takes the firmware through the upgrade protocol.
#include <memory>
#include <stdexcept>
#include <vector>

#include "DeviceInterrogation.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "Module.h"
#include "RestartReconnect.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "SystemClass.h"
#include "FirmwareTransferSteps.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "UpdaterRecovery.h"
#include "qModuleContract.h"
#include "StoreAttributeKeys.h"
#include "qByteOrder.h"

using Tolveric::Lumenvane::Module;
using Tolveric::Lumenvane::SystemClass;

namespace {

constexpr uint8_t ANY_ADDRESS = 0;
// The liveloader's system entity gives the chip's unique id, one word per sub-index.
constexpr uint8_t OPTION_CHIP_ID = 39;
constexpr uint8_t CHIP_ID_WORDS = 4;

// One attempt: the liveloader under its own serial number, then under the device's when that
// differs (a liveloader image made for one device may carry the device's).
bool connect_liveloader(Module& module, unsigned serial) {
    module.discoverAndConnect(linkTypeUSB, LIVELOADER_SERIAL);
    if (!module.isConnected() && serial != LIVELOADER_SERIAL && serial != 0) {
        module.discoverAndConnect(linkTypeUSB, serial);
    }
    return module.isConnected();
}

// Attempts paced by the timings (UpdateWaits.h) until the liveloader is connected; between them
// a fresh view of the bus is searched for it often, so it is reached as it appears.
void reach_liveloader(const ReconnectTimings& timings, Module& module, unsigned serial) {
    RestartReconnect::Retry(
        timings, [&](unsigned) { return connect_liveloader(module, serial) ? qErrNone : qErrNotFound; },
        [&] {
            return RestartReconnect::ConnectWhenOnUsb(module, LIVELOADER_SERIAL) ||
                   (serial != LIVELOADER_SERIAL && serial != 0 && RestartReconnect::ConnectWhenOnUsb(module, serial));
        });
}

// The liveloader image: the named file, the one stored for the device, or (the first time) the
// one fetched from the update server. Throws std::runtime_error when there is none.
BirdFile liveloader_image(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store, unsigned serial,
                          const std::string& bird_file) {
    if (!bird_file.empty()) return BirdFile(bird_file);

    UpdaterStoreItem device;
    std::string name;
    if (!store.FindDevice(serial, &device) || !device.IsValid()) {
        // The operator asked for a fingerprint, not a download: its messages stay quiet.
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const unsigned build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
            name = std::to_string(build) + BIRD_FILE_EXTENSION;
            store.FindDevice(serial, &device);
        }
        display.mute_messages(false);
    } else {
        name = device.attributes.GetString(KEY_LATEST_DOWNLOAD, "");
    }
    if (name.empty() || !device.IsValid()) throw std::runtime_error("No liveloader image for this device");
    return device.ReadBirdFile(name);
}

}  // namespace

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port, unsigned serial,
                          std::string bird_file, Fingerprint& out, bool reset_after) {
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.storage_directory, "_get_fingerprint_imx");
    if (!store) return false;
    if (serial == 0) serial = LIVELOADER_SERIAL;
    if (!bird_file.empty() && serial == LIVELOADER_SERIAL) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Add serial number or remove the bird filename to use a default recovery image.");
        return false;
    }

    BirdFile image;
    try {
        image = liveloader_image(display, updater, *store, serial, bird_file);
    } catch (const std::runtime_error& failure) {
        Log::log(DEBUG_APP, "%s\n", failure.what());
        return false;
    }
    if (_transfer_recovery_loader(display, image, port) != qErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(ANY_ADDRESS, Module::ANY_MODEL);
    if (_disableEther(module, display) != qErrNone) return false;
    reach_liveloader(update_waits().liveloaderAfterJump, module, serial);
    if (!module.isConnected()) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    SystemClass system;
    system.init(&module, qSYSTEM_ENTITY_INDEX);
    for (uint8_t j = 0; j < CHIP_ID_WORDS; ++j) {
        if (system.getUEI32(OPTION_CHIP_ID, j, &out.words[CHIP_ID_WORDS - 1 - j]) != qErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
            return false;
        }
    }
    if (reset_after) system.reset();
    return true;
}

qErr _transfer_recovery_loader(UpdaterDisplayInterface& /*display*/, BirdFile& image, std::string port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
    // Starting the ROM's jump with nothing written would send the processor into empty RAM.
    if (blocks.empty()) {
        Log::log(DEBUG_Updater, "The image holds no loader [%s]\n", image.path.c_str());
        return qErrNotFound;
    }

    // The serial transport keeps a pointer to the port name: `port` outlives the loader.
    SDPLoader loader;
    std::unique_ptr<SDPLoader_Interface> transport;
    if (port == USB_PORT_NAME) {
        transport = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
    } else {
        transport = std::make_unique<Serial_SDPLoader>(port);
    }
    if (loader.setLoader(transport.get())) transport.release();  // the loader owns it now
    if (loader.init() != 0) return qErrNotReady;

    int index = 0;
    for (const BirdBlock& block : blocks) {
        if (block.length >= BirdBlock::ADDRESS_SIZE) {
            const size_t size = block.PayloadLength();
            Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", index, size,
                     static_cast<int>(block.address));
            std::vector<uint8_t> payload(block.data + BirdBlock::ADDRESS_SIZE, block.data + block.length);
            if (loader.writeLoader(payload, block.address) != 0) return qErrConnection;
        }
        ++index;
    }

    uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    const std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::BLOCK_START_ADDRESS);
    if (!starts.empty()) qByteOrder_GetBig32(starts.front().data, starts.front().length, 0, &start);
    loader.startLoader(start);  // the ROM stops answering once the loader runs
    return qErrNone;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, unsigned serial, bool uei_bytes) {
    Module module(ANY_ADDRESS, Module::ANY_MODEL);
    if (_disableEther(module, display) != qErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to transfer firmware");
        return false;
    }
    reach_liveloader(update_waits().liveloaderAfterReset, module, serial);
    if (!module.isConnected()) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not connect to device");
        return false;
    }
    if (_transfer_firmware(display, module, image, false, uei_bytes) != qErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to transfer firmware");
        return false;
    }
    return true;
}
