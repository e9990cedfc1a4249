// Where the results of a run go: the console's tables and lines, or (--json) one JSON document on
// standard output. The dispatch hands every result here instead of printing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "HistoryRecord.h"
#include "RackPlan.h"
#include "UpdateServerRequest.h"
#include "linkSpec.h"

class RoutedDisplay;
struct Parameters;

// The names a JSON document gives the command that ran.
namespace json_command {
constexpr const char* DISCOVER = "discover";
constexpr const char* UPDATE = "update";
constexpr const char* RECOVER = "recover";
constexpr const char* GET_BUILD = "get_build";
constexpr const char* LIST_BUILDS = "list_builds";
constexpr const char* LIST_LOCAL_BUILDS = "list_local_builds";
constexpr const char* FINGERPRINT = "fingerprint";
constexpr const char* JWT = "jwt";
constexpr const char* HISTORY = "history";
constexpr const char* NONE = "none";
}  // namespace json_command

class ResultOutput {
public:
    virtual ~ResultOutput() = default;

    virtual void devices(const std::vector<DeviceInfo>& devices, linkType type) = 0;
    virtual void builds(const BuildList& builds, unsigned serial) = 0;
    virtual void jwt(const std::string& token, unsigned serial) = 0;
    virtual void fingerprint(const Fingerprint& fingerprint) = 0;
    // The update history's records (newest first) from the file at `path`, of every module or of one.
    virtual void history(const std::vector<HistoryRecord>& records, const std::string& path,
                         std::optional<uint32_t> serial) = 0;
    // What -U or -G did to each module. A rack's outcomes get their summary; the outcome of a
    // single module is already told by the operation's own lines.
    virtual void module_outcomes(const std::vector<ModuleOutcome>& outcomes, bool rack) = 0;
    // The run ends with this exit status.
    virtual void finish(int status) = 0;
};

// The console's output, or the JSON document's when the parameters ask for --json. `command`
// names what the run is asked to do (json_command).
std::unique_ptr<ResultOutput> make_result_output(RoutedDisplay& display, const Parameters& params);

// The command a run's document is about: the operation that ends the run, in the dispatch's order.
const char* json_command_of(const Parameters& params);
