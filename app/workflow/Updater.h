// The update workflow: discovery, downloads, build lists, JWT, update and recovery.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "BirdFile.h"
#include "OperationReport.h"
#include "ReportingDisplay.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterOperations.h"
#include "qError.h"

namespace Tolveric::Lumenvane {
class Module;
}

class Updater : public UpdaterOperations {
public:
    // Which boot loader the last fingerprint found.
    enum ChipKind : uint8_t { CHIP_UNKNOWN = 0, CHIP_IMX = 1, CHIP_LPC = 2 };

    Updater(const char* server_url, const char* storage_directory, UpdaterDisplayInterface& display);
    // `display` refers to this Updater's own reporting display.
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void Set_UEIBytes_Load(bool load_with_uei_bytes) override;
    void Set_History_Context(const HistoryContext& context) override;
    bool Get_Fingerprint(Fingerprint& out, std::string port, unsigned serial, std::string bird_file, unsigned baud,
                         bool reset_after) override;
    // The build number stored in the device's directory, or 0 on failure. An empty build asks for
    // the newest one.
    unsigned Download_Firmware(unsigned serial, std::string build, bool override_validation, bool no_cal) override;
    // The same for the device and build the server names for a chip's fingerprint.
    unsigned Download_Firmware(Fingerprint fingerprint, std::string build, bool override_validation);
    // A named file, or the stored build (downloaded first when missing and allowed); throws
    // std::runtime_error when no image can be had.
    BirdFile load_bird(const char* label, std::string bird_file, unsigned serial, unsigned build,
                       bool download_if_missing);
    std::vector<DeviceInfo> Discover_LVNetwork_Devices(unsigned router_serial, linkType type) override;
    std::vector<DeviceInfo> Discover_Devices(linkType type) override;
    bool Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial, std::string bird_file,
                          bool override_model_check) override;
    bool Update_Firmware(unsigned serial, unsigned build, std::string bird_file, unsigned char module_address,
                         unsigned router_serial, bool override_model_check) override;
    BuildList Get_BuildList(unsigned serial) override;
    BuildList Get_BuildListLocal(unsigned serial) override;
    std::string Get_JWT(unsigned serial) override;
    OperationReport Last_Report() const override { return report; }
    void Set_Module_Location(const linkSpec& spec) override { module_location = spec; }
    void Set_Skip_Current(bool skip) override { skip_current = skip; }

    std::string server_url;
    std::string storage_directory;
    // What the operations say goes through the reporting display to the caller's display.
    ReportingDisplay reporting_display;
    UpdaterDisplayInterface& display;
    uint8_t chip_kind = CHIP_UNKNOWN;
    bool load_with_uei_bytes = false;
    // What the last update, recovery or download did, filled as it goes: made anew when one
    // starts, complete when it returns. An operation that runs another (a recovery that fetches
    // its liveloader) keeps one report: the inner one adds to it.
    OperationReport report;
    // Where the next update finds its module, when a search before it found it; none: it searches.
    std::optional<linkSpec> module_location;
    // Whether an update leaves alone a module that already runs the build chosen for it.
    bool skip_current = false;

    // Recorded with each report in the history.
    HistoryContext history_context;

    // The report's bounds: begin_report starts a new report unless an operation is under way;
    // finish_report completes it when the outermost operation ends, appends it to the history
    // (OperationHistory.h), and returns `succeeded`.
    void begin_report(OperationKind kind, unsigned serial);
    bool finish_report(bool succeeded);
    bool finish_report(OperationOutcome outcome);
    // Notes the step that failed and its code; the first failure of an operation is the one kept.
    void report_failure(const char* step, qErr code);

private:
    unsigned operations_under_way_ = 0;
    std::chrono::steady_clock::time_point operation_started_{};
};
