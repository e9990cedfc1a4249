// Writing firmware into a running module (-U): the image is chosen and loaded, the module reached
// directly or through a router module, the image checked against it, the module's loader driven
// through the upgrade entity, and the transfer recorded in the device's attributes.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdImageCheck.h"
#include "BuildNumber.h"
#include "DeviceInterrogation.h"
#include "Log.h"
#include "RestartReconnect.h"
#include "SystemClass.h"
#include "TimeText.h"
#include "UpdateServerRequest.h"
#include "UpdateWaits.h"
#include "FirmwareTransferSteps.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "UpdaterEntity.h"
#include "qDefs.h"
#include "qTime.h"
#include "qModuleContract.h"
#include "StoreAttributeKeys.h"

using Tolveric::Lumenvane::Module;
using Tolveric::Lumenvane::SystemClass;

namespace {

constexpr const char* LOAD_LABEL = "Updating";

constexpr uint8_t UPGRADE_ENTITY_INDEX = 0;
constexpr uint8_t ROUTER_ADDRESS_UNKNOWN = 0;

// How often the link is looked at while a module may be restarting into its new loader.
constexpr uint64_t LOADER_RESTART_POLL_MS = 20;

// Tries of the loader phase: a lost link, a reply that did not come or a transfer the loader summed
// otherwise starts it again from INIT (the module keeps no loader of ours until LOAD); a block the
// loader refuses ends it at once.
constexpr unsigned LOADER_PHASE_TRIES = 3;
// How often in one phase a link that dropped is taken up again before the update gives up.
constexpr unsigned LINK_RETAKES = 3;

// What PREPARE answers when the loader will not take the block (as opposed to an answer that did
// not come or a link that was lost, which are worth another try).
bool prepare_refused(qErr result) {
    return result == qErrInvalidOption || result == qErrPacket || result == qErrParam;
}

// Before another try: a link that dropped is taken up again where the module was, a bounded number
// of times (UpdateWaits.h). False, with the reason shown, when the module could not be reached.
bool link_ready_for_another_try(UpdaterDisplayInterface& display, Module& module, unsigned& retakes_left) {
    if (module.isConnected()) return true;
    const ReconnectTimings& timings = update_waits().droppedLink;
    if (retakes_left == 0) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "The link to the module dropped %u times; giving up",
                        LINK_RETAKES + 1);
        return false;
    }
    --retakes_left;
    Log::log(DEBUG_Updater, "The link to the module dropped: taking it up again\n");
    const qErr result = RestartReconnect::RetakeDroppedLink(module, timings);
    if (result == qErrNone) {
        Log::log(DEBUG_Updater, "Link taken up again\n");
        return true;
    }
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "The link to the module dropped and could not be taken up again within %.1f s [%d, %s]",
                    static_cast<double>(timings.attempts * timings.pause.count()) / 1000.0, result,
                    qError_GetErrorText(result));
    return false;
}

// Watches the link for the loader's restart grace (UpdateWaits.h); true when it dropped. A module reached directly that
// still answers on its link after it acknowledged the start has not restarted (a restarting one
// answers nothing more there): the watch then ends early. Behind a router the router answers, so
// the whole grace is watched.
bool link_dropped(Module& module, bool routed) {
    const auto deadline = std::chrono::steady_clock::now() + update_waits().loaderRestartGrace;
    Tolveric::Lumenvane::Link* link = module.getLink();
    uint8_t address = 0;
    if (!routed && link != nullptr && link->getModuleAddress(&address) == qErrNone && module.isConnected()) {
        return false;
    }
    while (module.isConnected()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        qTime_MSSleep(LOADER_RESTART_POLL_MS);
    }
    return true;
}

// The transport a module that restarted into its loader is looked for on: the one its own link
// was found on. A module behind a router has no link of its own: it shares the router's, whose
// specifier names the router's transport (TCP/IP for a router on the network), so it is looked
// for on USB.
linkType restart_search_transport(Module& module, bool routed) {
    linkSpec spec{};
    Tolveric::Lumenvane::Link* link = module.getLink();
    if (routed || link == nullptr || link->getLinkSpecifier(&spec) != qErrNone) return linkTypeUSB;
    return static_cast<linkType>(spec.type);
}

// The console line stays as operators know it; the code and its text, which tell a busy module
// from an absent one, go to the diagnostic log beside it.
void report_connect_failure(UpdaterDisplayInterface& display, const char* message, unsigned serial, qErr result) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, message, serial);
    Log::log(DEBUG_Updater, "Connecting to [%08X] failed [%d, %s]\n", serial, result, qError_GetErrorText(result));
}

// The build to write when no file was named: the one asked for, else the server's newest when
// the store holds it, else the newest download, else the last one written. 0 when none.
unsigned choose_build(UpdaterDisplayInterface& display, UpdaterStoreItem& device, unsigned serial, unsigned build,
                      const std::string& server_url) {
    if (build == 0) {
        std::string build_text;
        std::string firmware;
        UpdateServerRequest::QueryBuild(serial, build_text, firmware, server_url.c_str());
        if (!ParseBuildNumber(build_text, build)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", build_text.c_str());
            build = 0;
        }
        if (build != 0) {
            try {
                device.ReadBirdFile(std::to_string(build) + BIRD_FILE_EXTENSION);
            } catch (const std::runtime_error&) {
                build = 0;
                display.message(UpdaterDisplayInterface::LEVEL_INFO,
                                "New firmware is available.  Updater will proceed if valid firmware is found locally.");
            }
        }
    }
    if (build == 0) {
        build = static_cast<unsigned>(std::max(device.attributes.GetInt(KEY_LATEST_DOWNLOAD, 0), 0));
        if (build != 0) display.message(UpdaterDisplayInterface::LEVEL_INFO, "Updating with the Latest Download");
    }
    if (build == 0) {
        build = static_cast<unsigned>(std::max(device.attributes.GetInt(KEY_LATEST_TRANSFER, 0), 0));
        if (build != 0) display.message(UpdaterDisplayInterface::LEVEL_INFO, "Updating with the Latest Transfer");
    }
    return build;
}

// One update of one module (-U): the steps in the order they run, each of which says on the
// display why it failed, notes the step in the report, and returns its code.
class FirmwareUpdate {
public:
    struct Request {
        unsigned serial;
        unsigned build;
        std::string bird_file;
        unsigned char module_address;
        unsigned router_serial;
        bool override_model_check;
    };

    FirmwareUpdate(Updater& updater, Request request)
        : updater_(updater), display_(updater.display), request_(std::move(request)) {}

    qErr run() {
        qErr result = open_store();
        if (result == qErrNone) result = choose_image();
        if (result == qErrNone) result = connect();
        if (result != qErrNone) return result;
        read_module_identity();
        // A failed validation has said all there is to say; the module keeps what it runs.
        if (!image_fits_module()) {
            updater_.report.after = updater_.report.before;
            return fail("validate", qErrParam);
        }
        if (runs_chosen_build()) return qErrNone;
        // Once the image is on its way, a failure is told in one more line that names the module;
        // what the module then runs is not known.
        result = send_loader();
        if (result == qErrNone) result = follow_loader_restart();
        if (result == qErrNone) result = send_firmware();
        if (result == qErrNone) {
            updater_.report.after = FirmwareIdentity{image_.GetVersion(), updater_.report.image_build};
            record_transfer();
            display_.message(UpdaterDisplayInterface::LEVEL_INFO, "Update time: %.4f sec",
                             static_cast<double>(qTime_GetMSTicks() - started_) / 1000.0);
        } else {
            Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", result);
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Firmware update of [%08X] failed [%d, %s]",
                             request_.serial, result, qError_GetErrorText(result));
        }
        return result;
    }

private:
    qErr fail(const char* step, qErr code) {
        updater_.report_failure(step, code);
        return code;
    }

    qErr open_store() {
        store_ = _createUpdaterStore(display_, updater_.storage_directory, "Update_Firmware");
        if (!store_) return fail("store", qErrIO);
        store_->FindDevice(request_.serial, &device_);
        // Attributes that cannot be read can neither choose the build nor record the transfer.
        if (!device_.attributes.Problem().empty()) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Cannot use the attributes file %s: %s",
                             device_.attributes.Path().c_str(), device_.attributes.Problem().c_str());
            return fail("store", qErrIO);
        }
        return qErrNone;
    }

    // The image to write: the file named, or the build chosen and found in the store, loaded,
    // checked as a download is and given the module's serial number when it is generic.
    qErr choose_image() {
        started_ = qTime_GetMSTicks();
        unsigned build = request_.build;
        if (request_.bird_file.empty()) {
            build = choose_build(display_, device_, request_.serial, build, updater_.server_url);
            if (build == 0) {
                display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not find valid build for this device.");
                return fail("image", qErrNotFound);
            }
        }
        build_ = build;
        // An image that cannot be used is still the one the history names: the file, or the build.
        updater_.report.image_path = request_.bird_file;
        if (request_.bird_file.empty()) updater_.report.image_build = build;
        try {
            image_ = updater_.load_bird(LOAD_LABEL, request_.bird_file, request_.serial, build, false);
        } catch (const BirdFileError& failure) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to load bird file");
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "The BIRD file %s cannot be loaded: %s",
                             failure.path().c_str(), failure.reason().c_str());
            return fail("image", qErrParse);
        } catch (const std::exception&) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to load bird file");
            return fail("image", qErrParse);
        }
        updater_.report.image_path = image_.path;
        updater_.report.image_build = request_.bird_file.empty() ? build : image_.GetBuild();
        // The same checks a download passes before it is stored: a damaged image never reaches a module.
        if (std::string unusable = UnusableImageReason(image_); !unusable.empty()) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to load bird file");
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "The BIRD file %s cannot be used: %s",
                             image_.path.c_str(), unusable.c_str());
            return fail("image", qErrParse);
        }
        if (image_.has_serial_offsets) {
            Log::log(DEBUG_Updater, "Setting serial number into firmware...");
            if (!image_.ReplaceSerialNumber(request_.serial)) {
                Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
                display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not write serial number %08X into %s",
                                 request_.serial, image_.path.c_str());
                return fail("image", qErrParam);
            }
            Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
        }
        return qErrNone;
    }

    // Where a search before the update found the module, else directly over USB, else over the
    // network; or through the router module.
    qErr connect() {
        qErr result = _disableEther(module_, display_);
        if (result != qErrNone) return fail("connect", result);
        if (routed()) return connect_routed();
        const std::optional<linkSpec>& known = updater_.module_location;
        result = qErrNotFound;
        if (known && known->serialNumber == request_.serial) {
            result = module_.connectFromSpec(*known);
            if (result != qErrNone) {
                Log::log(DEBUG_Updater, "Connecting to [%08X] where it was found failed [%d, %s]; searching again\n",
                         request_.serial, result, qError_GetErrorText(result));
            }
        }
        if (result != qErrNone) result = module_.connect(linkTypeUSB, request_.serial);
        if (result == qErrNotFound) result = module_.connect(linkTypeTCPIP, request_.serial);
        if (result != qErrNone) {
            report_connect_failure(display_, "Failed to connect to module [%08X]", request_.serial, result);
            return fail("connect", result);
        }
        note_transport();
        return qErrNone;
    }

    // The target's bus address is found with the router's scan when not given; the target then
    // shares the router's link, which outlives the router object.
    qErr connect_routed() {
        const unsigned serial = request_.serial;
        const unsigned router_serial = request_.router_serial;
        if (request_.module_address == 0) {
            std::vector<DeviceInfo> devices = updater_.Discover_LVNetwork_Devices(router_serial, linkTypeNone);
            if (devices.empty()) {
                display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unable to find modules on Network");
                return fail("connect", qErrNotFound);
            }
            uint16_t found = 0;
            for (const DeviceInfo& device : devices) {
                if (device.spec.serialNumber == serial) found = device.network_address;
            }
            if (found == 0) {
                display_.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                 "Module address required for indirect firmware update, could not find serial number "
                                 "[0x%08X] on network",
                                 serial);
                return fail("connect", qErrNotFound);
            }
            module_.setModuleAddress(static_cast<uint8_t>(found));
        }

        Module router(ROUTER_ADDRESS_UNKNOWN, Module::ANY_MODEL);
        qErr result = _disableEther(router, display_);
        if (result != qErrNone) return fail("connect", result);
        result = router.connect(linkTypeUSB, router_serial);
        if (result == qErrNotFound) result = router.connect(linkTypeTCPIP, router_serial);
        if (result != qErrNone) {
            report_connect_failure(display_, "Failed to connect to link module [%08X]", router_serial, result);
            return fail("connect", result);
        }
        result = module_.connectThroughLinkModule(&router);
        if (result != qErrNone) {
            report_connect_failure(display_, "Failed to connect to module [%08X]", serial, result);
            return fail("connect", result);
        }
        updater_.report.router_serial = router_serial;
        note_transport();
        return qErrNone;
    }

    void note_transport() {
        linkSpec spec{};
        Tolveric::Lumenvane::Link* link = module_.getLink();
        if (link == nullptr || link->getLinkSpecifier(&spec) != qErrNone) return;
        updater_.report.transport = spec.type == linkTypeUSB ? "USB" : spec.type == linkTypeTCPIP ? "TCPIP" : "";
    }

    // What the module runs before anything is written, for the report; a module that cannot
    // tell is updated all the same.
    void read_module_identity() {
        updater_.report.model = _read_model_name(module_);
        updater_.report.before = _read_running_firmware(module_);
    }

    // With --skip-current, a module that already runs the build chosen for it is left alone: the
    // build it reports is the image's (a build that is not known, on either side, never matches).
    bool runs_chosen_build() {
        const std::optional<FirmwareIdentity>& running = updater_.report.before;
        const unsigned chosen = updater_.report.image_build;
        if (!updater_.skip_current || !running || chosen == 0 || running->build != chosen) return false;
        updater_.report.after = running;
        left_current_ = true;
        display_.message(UpdaterDisplayInterface::LEVEL_INFO, "Module [%08X] already runs build %u; nothing written",
                         request_.serial, chosen);
        return true;
    }

    bool image_fits_module() {
        if (request_.override_model_check || _validate_birdfile(display_, image_, module_, request_.serial)) {
            return true;
        }
        display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Birdfile failed validation");
        return false;
    }

    qErr send_loader() {
        const qErr result = _transfer_loader(display_, module_, image_);
        return result == qErrNone ? qErrNone : fail("loader", result);
    }

    // A module that restarted into its new loader and does not come back would only fail the
    // firmware phase later on a dead link, so it is reported here.
    qErr follow_loader_restart() {
        if (!link_dropped(module_, routed())) return qErrNone;
        if (RestartReconnect::FindRestartedModule(module_, restart_search_transport(module_, routed()),
                                                  request_.serial)) {
            return qErrNone;
        }
        display_.message(UpdaterDisplayInterface::LEVEL_ERROR,
                         "Module [%08X] did not come back after its loader started", request_.serial);
        return fail("restart", qErrConnection);
    }

    qErr send_firmware() {
        const qErr result = _transfer_firmware(display_, module_, image_, routed(), updater_.load_with_uei_bytes);
        return result == qErrNone ? qErrNone : fail("firmware", result);
    }

    // Records the transfer in the device's own attributes file; a device without a store entry
    // gets one, so the record never lands beside the caller.
    void record_transfer() {
        const std::string name =
            !request_.bird_file.empty() ? request_.bird_file : std::to_string(build_) + BIRD_FILE_EXTENSION;
        if (!device_.IsValid()) {
            try {
                device_ = store_->AddDevice(request_.serial);
            } catch (const std::runtime_error& failure) {
                Log::log(DEBUG_ALWAYS, "Could not record the transfer: %s\n", failure.what());
                return;
            }
        }
        device_.attributes.Add(KEY_LATEST_TRANSFER, name);
        device_.attributes.Add(KEY_LAST_TRANSFER_DATE, CurrentTimeText());
        if (!device_.attributes.Save(nullptr)) {
            Log::log(DEBUG_ALWAYS, "Could not record the transfer in %s: %s\n", device_.attributes.Path().c_str(),
                     device_.attributes.Problem().c_str());
        }
        Log::log(DEBUG_Updater, "Updating device firmware: \n");
    }

    bool routed() const { return request_.router_serial != 0; }

public:
    // True when the module was found running the chosen build and left alone.
    bool left_current() const { return left_current_; }

private:

    Updater& updater_;
    UpdaterDisplayInterface& display_;
    const Request request_;
    std::unique_ptr<UpdaterStore> store_;
    UpdaterStoreItem device_;
    unsigned build_ = 0;
    BirdFile image_;
    uint64_t started_ = 0;
    bool left_current_ = false;
    Module module_{request_.module_address, Module::ANY_MODEL};
};
}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image, Module& module, unsigned serial) {
    if (image.num_blocks == 0) return false;
    if (!image.has_serial_offsets && !image.ValidateSerialNumber(serial)) return false;

    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, qSYSTEM_ENTITY_INDEX);
    uint32_t module_serial = 0;
    qErr result = system.getSerialNumber(&module_serial);
    if (result != qErrNone) {
        // Without this the operator would look for a wrong image where the link failed.
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not read the serial number of module [%08X] [%d, %s]",
                        serial, result, qError_GetErrorText(result));
    }
    if (module_serial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", result);
        return false;
    }
    uint8_t model = 0;
    result = system.getModel(&model);
    const char* name = qDefs_GetModelName(model);
    if (result != qErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not read the model of module [%08X] [%d, %s]",
                        serial, result, qError_GetErrorText(result));
    }
    if (!image.ValidateModel(name)) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Connected device model and Bird file model do not match [%s] (%d)", name, result);
        return false;
    }
    return true;
}

namespace {

// One pass of the loader phase: INIT, then every loader block prepared and sent. `refused` tells a
// block the loader will not take from a failure worth another pass; `failure` receives the line
// that says what went wrong.
qErr send_loader_blocks(UpdaterDisplayInterface& display, UpdaterEntity& upgrade, BirdFile& image, bool& refused,
                        std::string& failure) {
    qErr result = upgrade.LoaderInit();
    if (result != qErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", result, qError_GetErrorText(result));
        failure = "The module's loader did not start a session";
        return result;
    }

    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
    const int count = static_cast<int>(blocks.size());
    display.display_progress(true);
    int k = 1;
    unsigned total = 0;
    uint16_t blockSize = 0;
    for (const BirdBlock& block : blocks) {
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring loader block %d of %d, %d bytes", k, count,
                        static_cast<int>(block.length));
        result = upgrade.TransferPrepare(block.data, block.length, block.flags, blockSize);
        if (result != qErrNone && prepare_refused(result)) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", result, qError_GetErrorText(result));
            failure = "The module refused to prepare loader block " + std::to_string(k);
            refused = true;
            break;
        }
        // A prepare that was not answered leaves the block unannounced: the pass goes again.
        if (result == qErrNone) result = upgrade.LoaderTransfer(block.data, block.length);
        if (result != qErrNone) {
            // A loader missing a block must never be started.
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", result, qError_GetErrorText(result));
            failure = "Sending loader block " + std::to_string(k) + " failed";
            break;
        }
        total += block.length;
        ++k;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes", k - 1,
                    static_cast<int>(total));
    display.display_progress(false);
    return result;
}

}  // namespace

qErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& image) {
    UpdaterEntity upgrade;
    upgrade.init(&module, UPGRADE_ENTITY_INDEX, true, false);
    unsigned retakes_left = LINK_RETAKES;
    qErr result = qErrNone;
    std::string failure;
    for (unsigned attempt = 0; attempt < LOADER_PHASE_TRIES; ++attempt) {
        if (attempt > 0) {
            if (!link_ready_for_another_try(display, module, retakes_left)) return qErrConnection;
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "  Retry %u", attempt);
        }
        bool refused = false;
        result = send_loader_blocks(display, upgrade, image, refused, failure);
        if (result == qErrNone || refused) break;
    }
    if (result != qErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s [%d, %s]", failure.c_str(), result,
                        qError_GetErrorText(result));
        return result;
    }

    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Starting Load on Device");
    result = upgrade.LoaderStart();
    if (result == qErrTimeout) {
        // Sending firmware to a module that did not take the start would put it where its loader
        // keeps what it receives, and leave the module as it was.
        Log::log(DEBUG_Updater, "Timeout on LoaderStart: the module neither answered nor came back as the loader.\n");
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "The module did not confirm the start of its new loader (LOAD); no firmware was sent [%d, %s]",
                        result, qError_GetErrorText(result));
    } else if (result != qErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error starting loader [%d, %s]", result,
                        qError_GetErrorText(result));
    }
    return result;
}

qErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& image, bool routed,
                        bool uei_bytes) {
    UpdaterEntity upgrade;
    upgrade.init(&module, UPGRADE_ENTITY_INDEX, true, routed);
    // Without the byte-array path the data packets serve, so a failed check only leaves them in use.
    if (uei_bytes && upgrade.CheckUEIDataSupport() == qErrNone) upgrade.CheckPooledPacketsSupport();

    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", image.path.c_str());
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const unsigned count = static_cast<unsigned>(blocks.size());
    unsigned retakes_left = LINK_RETAKES;
    qErr result = qErrNone;
    unsigned k = 1;
    unsigned total = 0;
    for (const BirdBlock& block : blocks) {
        bool reachable = true;
        for (unsigned attempt = 0; attempt < UpdaterEntity::BLOCK_RETRIES; ++attempt) {
            // A block whose link dropped goes again from its start once the link is back.
            if (attempt > 0 && !link_ready_for_another_try(display, module, retakes_left)) {
                reachable = false;
                break;
            }
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring firmware block %u of %u, %d bytes", k,
                            count, static_cast<int>(block.length));
            if (attempt > 0) display.message(UpdaterDisplayInterface::LEVEL_INFO, "  Retry %d", attempt);
            uint16_t blockSize = 0;
            result = upgrade.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (result != qErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", result,
                         qError_GetErrorText(result));
                if (!prepare_refused(result)) continue;
                display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                "The module refused to prepare firmware block %u [%d, %s]", k, result,
                                qError_GetErrorText(result));
                break;
            }
            result = upgrade.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (result == qErrNone) break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", result, qError_GetErrorText(result));
        }
        if (!reachable) result = qErrConnection;
        if (result != qErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Firmware block %u was not taken (sent, summed and written) [%d, %s]", k, result,
                            qError_GetErrorText(result));
            break;
        }
        total += block.length;
        ++k;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes",
                    static_cast<int>(k - 1), static_cast<int>(total));
    if (result != qErrNone) return result;

    // Every block was summed and written by the loader: the firmware is whole in the module. Its
    // restart into it is confirmed only by the link dropping; a reboot request that could not go
    // out on a dropped link goes again once the link is back.
    result = upgrade.LoaderReboot(display);
    if (result != qErrNone && !module.isConnected() && link_ready_for_another_try(display, module, retakes_left)) {
        result = upgrade.LoaderReboot(display);
    }
    if (!upgrade.rebootConfirmed && !routed) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "The module did not confirm its restart into the new firmware; the firmware was written and "
                        "checked. Restart the module (switch it off and on) to run it, then check its version with -D");
    }
    return qErrNone;
}

bool Updater::Update_Firmware(unsigned serial, unsigned build, std::string bird_file, unsigned char module_address,
                              unsigned router_serial, bool override_model_check) {
    begin_report(OperationKind::Update, serial);
    if (serial == 0) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Update command must specify the specific device");
        report_failure("arguments", qErrParam);
        return finish_report(false);
    }
    FirmwareUpdate update(*this, {serial, build, std::move(bird_file), module_address, router_serial,
                                  override_model_check});
    const qErr result = update.run();
    if (result != qErrNone) return finish_report(OperationOutcome::Failed);
    return finish_report(update.left_current() ? OperationOutcome::AlreadyCurrent : OperationOutcome::Succeeded);
}
