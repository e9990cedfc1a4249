/*
 * Two ResultOutput implementations, chosen by make_result_output from --json. ConsoleResults
 * passes each result straight to the printers, and prints a summary only for a rack. JsonResults
 * keeps each result as a key of one JSON object. It notes whether a device error or failed outcome
 * explains a failure and whether a listing had entries, then writes the document to standard
 * output in finish. finish is meant to be the last call, since results given after it are never
 * written.
 */
#include "ResultOutput.h"

#include <cstdio>

#include "HistoryTable.h"
#include "JsonDocuments.h"
#include "Parameters.h"
#include "RackSummary.h"
#include "ResultPrinters.h"
#include "RoutedDisplay.h"

namespace {

// Each line goes out as an information message, so under --json the RoutedDisplay sends it to
// standard error and standard output stays free for the document.
void print_summary(UpdaterDisplayInterface& display, const std::vector<ModuleOutcome>& outcomes) {
    for (const std::string& line : rack_summary_lines(outcomes)) {
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", line.c_str());
    }
}

class ConsoleResults : public ResultOutput {
public:
    explicit ConsoleResults(UpdaterDisplayInterface& display) : display_(display) {}

    void devices(const std::vector<DeviceInfo>& devices, linkType type) override {
        _display_device_list(display_, devices, type);
    }
    void builds(const BuildList& builds, unsigned serial) override { _display_builds(display_, builds, serial); }
    void jwt(const std::string& token, unsigned) override { _display_jwt(display_, token); }
    void fingerprint(const Fingerprint& fingerprint) override { _display_fingerprint(display_, fingerprint); }
    void history(const std::vector<HistoryRecord>& records, const std::string& path,
                 std::optional<uint32_t> serial) override {
        _display_history(display_, records, path, serial);
    }
    void module_outcomes(const std::vector<ModuleOutcome>& outcomes, bool rack) override {
        if (rack) print_summary(display_, outcomes);
    }
    // The console has already printed each result as it arrived, so nothing is left to write at
    // the end.
    void finish(int) override {}

private:
    UpdaterDisplayInterface& display_;
};

// Collects the run's results into one document and writes it, alone, on standard output when the
// run ends, whatever way it ends. The human lines have gone to standard error meanwhile.
class JsonResults : public ResultOutput {
public:
    // The document starts with its command, so even a run that reports nothing else ends with
    // {"command": ...}.
    JsonResults(RoutedDisplay& display, const char* command) : display_(display) { document_["command"] = command; }

    void devices(const std::vector<DeviceInfo>& devices, linkType type) override {
        // Any link type other than TCP/IP is written as "USB".
        document_["transport"] = type == linkTypeTCPIP ? "TCPIP" : "USB";
        JsonValue list = JsonValue::array();
        for (const DeviceInfo& device : devices) {
            list.push_back(json_device(device));
            // A device that could not be questioned counts as an explanation, so finish adds no
            // document-level error for a failing status.
            explained_ |= device.error != 0;
        }
        document_["devices"] = list;
        // Assigned rather than or-ed, so the last listing call decides.
        listed_something_ = !devices.empty();
    }
    void builds(const BuildList& builds, unsigned serial) override {
        // builds and jwt both write "serial"; whichever runs later overwrites it.
        document_["serial"] = json_serial(serial);
        document_["builds"] = json_builds(builds);
    }
    void jwt(const std::string& token, unsigned serial) override {
        document_["serial"] = json_serial(serial);
        document_["jwt"] = token;
    }
    void fingerprint(const Fingerprint& fingerprint) override {
        document_["fingerprint"] = json_fingerprint(fingerprint);
    }
    void history(const std::vector<HistoryRecord>& records, const std::string& path,
                 std::optional<uint32_t> serial) override {
        document_["history_file"] = path;
        // Without a serial no "serial" key is written, so a listing of every module has none.
        if (serial) document_["serial"] = json_serial(*serial);
        JsonValue list = JsonValue::array();
        for (const HistoryRecord& record : records) list.push_back(json_history_record(record));
        document_["records"] = list;
        listed_something_ = !records.empty();
    }
    void module_outcomes(const std::vector<ModuleOutcome>& outcomes, bool rack) override {
        // The operator at the terminal still reads the summary, on standard error.
        if (rack) print_summary(display_, outcomes);
        JsonValue list = JsonValue::array();
        for (const ModuleOutcome& outcome : outcomes) {
            list.push_back(json_outcome(outcome));
            // A failed outcome carries its own step and cause, so it explains a failing exit
            // status.
            explained_ |= outcome.result == ModuleResult::Failed;
        }
        document_["results"] = list;
    }

    // A failure that no device or result explains, or an error line beside a list that came out
    // empty, becomes the document's own error.
    void finish(int status) override {
        // Status 1 with no device error or failed outcome and a first error of "Connection
        // refused" gives an error with that text. With no error line at all it gives "The command
        // failed". Status 0 with an error line and an empty list also gives an error, but not when
        // entries were listed.
        const std::string first_error = display_.first_error();
        const bool unexplained_failure = status != 0 && !explained_;
        const bool failed_listing = !first_error.empty() && !explained_ && !listed_something_;
        if (unexplained_failure || failed_listing) {
            document_["error"] = json_error(qErrUnknown, first_error.empty() ? "The command failed" : first_error);
        }
        // Indented by two with a trailing newline, and flushed so the whole document reaches a
        // pipe before the process exits.
        const std::string text = document_.dump(2) + "\n";
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    }

private:
    RoutedDisplay& display_;
    JsonValue document_ = JsonValue::object();
    bool explained_ = false;
    bool listed_something_ = false;
};

}  // namespace

const char* json_command_of(const Parameters& params) {
    const CommandsClass& commands = params.commands;
    // When several commands are set, the first match in this order names the document.
    if (commands.IsSet(COMMAND_DISCOVER)) return json_command::DISCOVER;
    if (commands.IsSet(COMMAND_UPDATE)) {
        // An update over the recover transport is reported as recover.
        return params.transport == TRANSPORT_RECOVER ? json_command::RECOVER : json_command::UPDATE;
    }
    if (commands.IsSet(COMMAND_LIST_BUILDS)) return json_command::LIST_BUILDS;
    if (commands.IsSet(COMMAND_LIST_LOCAL_BUILDS)) return json_command::LIST_LOCAL_BUILDS;
    if (commands.IsSet(COMMAND_JWT)) return json_command::JWT;
    if (commands.IsSet(COMMAND_GET_BUILD)) return json_command::GET_BUILD;
    if (commands.IsSet(COMMAND_FINGERPRINT)) return json_command::FINGERPRINT;
    if (commands.IsSet(COMMAND_HISTORY)) return json_command::HISTORY;
    return json_command::NONE;
}

std::unique_ptr<ResultOutput> make_result_output(RoutedDisplay& display, const Parameters& params) {
    // JsonResults keeps a reference to the display to read its first error, so the display must
    // outlive the returned object.
    if (params.json) return std::make_unique<JsonResults>(display, json_command_of(params));
    return std::make_unique<ConsoleResults>(display);
}
