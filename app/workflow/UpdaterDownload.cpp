// Fetching a build from the update server into the device's directory of the store (-G), by
// serial number or, in recovery, by the chip's fingerprint.
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BirdImageCheck.h"
#include "Liveloader.h"
#include "BuildNumber.h"
#include "BuildPath.h"
#include "Log.h"
#include "TimeText.h"
#include "UpdateServerRequest.h"
#include "ServerChecks.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "base64.h"
#include "qFile.h"
#include "StoreAttributeKeys.h"

namespace {

constexpr std::chrono::milliseconds SPINNER_PERIOD{100};
constexpr const char* SPINNER_LABEL = "Downloading";

struct FreeDeleter {
    void operator()(unsigned char* data) const { free(data); }
};

struct BuildRequest {
    unsigned serial;
    std::string firmware;
    std::string build;
    bool no_cal;
};

// Runs the build request on a worker thread while this thread keeps the spinner turning; the
// request's own time-outs bound the wait. True when the server answered well; body holds the
// base64 text it sent.
bool fetch_with_spinner(UpdaterDisplayInterface& display, const BuildRequest& request, const std::string& server_url,
                        std::string& body) {
    std::promise<bool> result;
    std::future<bool> answered = result.get_future();
    std::thread worker([&] {
        bool fetched = false;
        try {
            fetched = UpdateServerRequest::GetBuild(request.serial, request.firmware, request.build, body,
                                                    server_url.c_str(), request.no_cal);
        } catch (...) {  // a request that could not even be made (no memory) is a failed one
        }
        result.set_value(fetched);
    });
    display.update_spinner(true, SPINNER_LABEL);
    while (answered.wait_for(SPINNER_PERIOD) != std::future_status::ready) {
        display.update_spinner(true, SPINNER_LABEL);
    }
    display.update_spinner(false, SPINNER_LABEL);
    bool fetched = answered.get();
    worker.join();  // after this the body is ours to read
    return fetched;
}

// A stored build's bytes, kept while a new copy replaces it, so that a download whose record
// cannot be saved puts the store back as it was.
struct EarlierCopy {
    bool present = false;
    std::vector<uint8_t> bytes;
};

// qErrNone with the copy (or none when nothing is stored under that name); qErrMode when
// something other than a regular file holds the name: it is not ours to replace.
qErr keep_earlier_copy(const std::string& path, EarlierCopy& copy) {
    qErr opened = qErrNone;
    qFile* file = qFile_OpenRegular(path.c_str(), &opened);
    if (file == nullptr) return opened == qErrNotFound ? qErrNone : opened;
    size_t size = 0;
    qErr result = qFile_GetSize(file, &size);
    if (result == qErrNone) {
        copy.bytes.resize(size);
        size_t count = 0;
        if (size > 0) result = qFile_Read(file, copy.bytes.data(), size, &count);
        if (result == qErrNone && count != size) result = qErrRead;
    }
    qFile_Close(&file);
    copy.present = result == qErrNone;
    return result;
}

void put_back(UpdaterDisplayInterface& display, UpdaterStoreItem& device, const std::string& file_name,
              const EarlierCopy& copy) {
    const std::string path = BuildPath(device.base_path, device.name, file_name);
    qErr restored = copy.present ? device.WriteFile(file_name, copy.bytes.data(), copy.bytes.size())
                                 : qFile_Delete(path.c_str());
    if (restored != qErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not put back the earlier %s [%d, %s]",
                        path.c_str(), restored, qError_GetErrorText(restored));
    }
}

// One download of one build into the store (-G): the steps in the order they run, each of which
// says on the display why it failed, notes the step in the report, and returns its code.
class FirmwareDownload {
public:
    struct Request {
        unsigned serial;
        std::string build;
        bool override_validation;
        bool no_cal;
    };

    FirmwareDownload(Updater& updater, Request request)
        : updater_(updater), display_(updater.display), request_(std::move(request)) {}

    // The build number stored, or 0.
    unsigned run() {
        qErr result = check_request();
        if (result == qErrNone) result = open_device_entry();
        if (result == qErrNone) result = choose_build();
        if (result == qErrNone) result = validate_build();
        if (result == qErrNone) result = fetch();
        if (result == qErrNone) result = store_file();
        if (result == qErrNone) result = record_download();
        return result == qErrNone ? build_number_ : 0;
    }

private:
    qErr fail(const char* step, qErr code) {
        updater_.report_failure(step, code);
        return code;
    }

    qErr check_request() {
        if (!request_.build.empty() && !ParseBuildNumber(request_.build, build_number_)) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Build number '%s' must be an number",
                             request_.build.c_str());
            return fail("arguments", qErrParam);
        }
        if (request_.serial == 0) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Serial Number must be non-zero");
            return fail("arguments", qErrParam);
        }
        if (!_ping_server(display_, updater_.server_url)) return fail("server", qErrConnection);
        return qErrNone;
    }

    // The device's directory of the store, made when missing, with attributes that can be read.
    qErr open_device_entry() {
        store_ = _createUpdaterStore(display_, updater_.storage_directory, "Download_Firmware");
        if (!store_) return fail("store", qErrIO);
        // The search only tells whether the device is known; the build is always written into
        // the device's own directory.
        if (!store_->FindDevice(request_.serial, nullptr)) {
            Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        }
        try {
            device_ = store_->AddDevice(request_.serial);
        } catch (const std::runtime_error&) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not create directory for storing BIRD file");
            return fail("store", qErrIO);
        }
        // Attributes that cannot be read cannot record the download either; nothing is fetched.
        if (!device_.attributes.Problem().empty()) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Cannot use the attributes file %s: %s",
                             device_.attributes.Path().c_str(), device_.attributes.Problem().c_str());
            return fail("store", qErrIO);
        }
        return qErrNone;
    }

    // The build asked for, else the server's newest.
    qErr choose_build() {
        std::string server_build;
        if (!UpdateServerRequest::QueryBuild(request_.serial, server_build, firmware_, updater_.server_url.c_str())) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "No build information for device");
            return fail("server", qErrNotFound);
        }
        if (build_number_ == 0 && !ParseBuildNumber(server_build, build_number_)) {
            Log::log(DEBUG_APP, "Error: Could not convert %s to int.\n", server_build.c_str());
        }
        updater_.report.image_build = build_number_;
        display_.message(UpdaterDisplayInterface::LEVEL_INFO, "Retrieving build %u", build_number_);
        return qErrNone;
    }

    qErr validate_build() {
        if (request_.override_validation) {
            display_.message(UpdaterDisplayInterface::LEVEL_INFO, "Override specified, skipping validation of build %u",
                             build_number_);
            return qErrNone;
        }
        display_.message(UpdaterDisplayInterface::LEVEL_INFO, "Validating build %u with server", build_number_);
        if (!_valid_build(request_.serial, build_number_, updater_.server_url.c_str())) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "No valid build %u", build_number_);
            return fail("validate", qErrNotFound);
        }
        display_.message(UpdaterDisplayInterface::LEVEL_INFO, "Build %u is valid", build_number_);
        return qErrNone;
    }

    // The build's bytes, decoded from the server's base64 answer.
    qErr fetch() {
        std::string body;
        const BuildRequest request{request_.serial, firmware_, std::to_string(build_number_), request_.no_cal};
        if (!fetch_with_spinner(display_, request, updater_.server_url, body)) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Download failed");
        }
        if (!body.empty()) data_.reset(base64_decode(body.data(), body.size(), &length_));
        // A truncated or damaged answer must not pass for a fetched build.
        if (!data_ || length_ == 0) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to retrieve a valid BIRD file");
            return fail("download", qErrRead);
        }
        return qErrNone;
    }

    // The copy on disk is checked exactly as an image named with -f would be before it takes the
    // build's name; one that fails leaves the store as it was.
    qErr store_file() {
        download_date_ = CurrentTimeText();
        file_name_ = std::to_string(build_number_) + BIRD_FILE_EXTENSION;
        const std::string path = BuildPath(device_.base_path, device_.name, file_name_);
        qErr written = keep_earlier_copy(path, earlier_);
        std::string unusable;
        if (written == qErrNone) {
            // The liveloader's build is a loader alone; every other device's build must carry firmware.
            const ImageUse use = request_.serial == LIVELOADER_SERIAL ? ImageUse::Liveloader : ImageUse::Update;
            written = device_.WriteFile(file_name_, data_.get(), length_,
                                        [&unusable, use](const std::string& written_path) {
                                            unusable = UnusableBirdFileReason(written_path, use);
                                            return unusable.empty() ? qErrNone : qErrParse;
                                        });
        }
        if (!unusable.empty()) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to retrieve a valid BIRD file");
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "The server's build %u is no usable BIRD file: %s",
                             build_number_, unusable.c_str());
            return fail("download", qErrParse);
        }
        if (written != qErrNone) {
            // Recording the build now would send a later update after a file that is not there.
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to write file with %d", written);
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not store %s [%d, %s]%s", path.c_str(),
                             written, qError_GetErrorText(written),
                             written == qErrMode ? ": something that is not a regular file holds its name" : "");
            return fail("store", written);
        }
        updater_.report.image_path = path;
        return qErrNone;
    }

    // A build stored but not recorded is half a download: the earlier state comes back.
    qErr record_download() {
        device_.attributes.Add(KEY_LATEST_DOWNLOAD, file_name_);
        device_.attributes.Add(KEY_LAST_DOWNLOAD_DATE, download_date_);
        if (!device_.attributes.Save(nullptr)) {
            display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not save the attributes file %s: %s",
                             device_.attributes.Path().c_str(), device_.attributes.Problem().c_str());
            put_back(display_, device_, file_name_, earlier_);
            updater_.report.image_path.clear();
            return fail("store", qErrWrite);
        }
        updater_.report.after = FirmwareIdentity{stored_version(), build_number_};
        return qErrNone;
    }

    std::string stored_version() const {
        try {
            return device_.ReadBirdFile(file_name_).GetVersion();
        } catch (const std::exception&) {
            return {};
        }
    }

    Updater& updater_;
    UpdaterDisplayInterface& display_;
    const Request request_;
    unsigned build_number_ = 0;
    std::unique_ptr<UpdaterStore> store_;
    UpdaterStoreItem device_;
    std::string firmware_;
    std::unique_ptr<unsigned char, FreeDeleter> data_;
    size_t length_ = 0;
    std::string download_date_;
    std::string file_name_;
    EarlierCopy earlier_;
};

}  // namespace

unsigned Updater::Download_Firmware(unsigned serial, std::string build, bool override_validation, bool no_cal) {
    begin_report(OperationKind::Download, serial);
    FirmwareDownload download(*this, {serial, std::move(build), override_validation, no_cal});
    const unsigned stored = download.run();
    finish_report(stored != 0);
    return stored;
}

unsigned Updater::Download_Firmware(Fingerprint fingerprint, std::string build, bool override_validation) {
    unsigned build_number = 0;
    if (!build.empty() && !ParseBuildNumber(build, build_number)) {
        Log::log(DEBUG_APP, "Error: Could not convert %s to int.\n", build.c_str());
    }
    uint32_t device_serial = 0;
    uint32_t recovery_build = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &device_serial, &recovery_build,
                                              server_url.c_str())) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Failed to retrieve recovery information from Tolveric update server");
        return 0;
    }
    if (build_number == 0) build_number = recovery_build;
    return Download_Firmware(device_serial, std::to_string(build_number), override_validation, false);
}
