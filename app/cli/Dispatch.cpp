/*
 * Runs the updater once the command line is parsed. run_updater wraps the console in a
 * RoutedDisplay, parses argv, builds a factory that gives each new Updater the run's history
 * context, and passes everything to run_parsed. run_parsed stops early on a parse error, a help
 * request or a missing command. Otherwise it prepares the storage directory and sends requests for
 * several modules to the rack runner and single-module ones to run_operations. run_operations does
 * -N and -G first; run_final_operation then runs at most one of discovery, update, the build and
 * JWT listings, or history.
 */
#include "Dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "BuildPath.h"
#include "CommandLine.h"
#include "HistoryFile.h"
#include "Liveloader.h"
#include "Log.h"
#include "RackCommand.h"
#include "RackRunner.h"
#include "ResultOutput.h"
#include "ResultPrinters.h"
#include "RoutedDisplay.h"
#include "Usage.h"
#include "qDirectory.h"

namespace {

constexpr unsigned STORAGE_DIRECTORY_MODE = 0755;
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

void error(UpdaterDisplayInterface& display, const char* text) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", text);
}

// Resolves the storage directory (default below the home directory, always ending in "updater")
// and creates it. False when it cannot be had; the reason has been reported.
bool prepare_storage_directory(UpdaterDisplayInterface& display, Parameters& params) {
    if (params.storage_directory.empty()) {
        char home[qDIRECTORY_MAX_PATH] = "";
        qErr result = qDirectory_GetHomeDirectory(home, sizeof home);
        if (result != qErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedqDirectory_GetHomeDirectory()==> %d\n", result);
            return false;
        }
        params.storage_directory = BuildPath(home, ".tolveric");
    }
    // "updater" is appended to a directory given with -i as well: -i /data gives /data/updater.
    params.storage_directory = BuildPath(params.storage_directory, "updater");
    if (qDirectory_Ensure(params.storage_directory.c_str(), STORAGE_DIRECTORY_MODE) != qErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not find updater directory at %s",
                        params.storage_directory.c_str());
        return false;
    }
    return true;
}

// A build text of digits, as the command line stores it; 0 when empty or not a number.
unsigned build_number(const std::string& build) {
    if (build.empty()) return 0;
    char* end = nullptr;
    return _get_int_arg(build.c_str(), &end);
}

// --history: the records of every module, or of the one named with -d. A history that cannot be
// read is reported with whatever could be read before the damage.
int show_history(UpdaterDisplayInterface& display, const Parameters& params, ResultOutput& results) {
    const std::string path = HistoryPath(params.storage_directory);
    std::optional<uint32_t> serial;
    // A -d list of several modules leaves serial_number 0, so no filter is set and the records of
    // every module are read.
    if (params.serial_number != 0) serial = params.serial_number;
    const HistoryListing listing = ReadHistory(path, serial);
    // A history with nothing readable is a plain failure; a damaged one that still yields records
    // prints them first.
    if (!listing.problem.empty() && listing.records.empty()) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "The history %s cannot be read: %s", path.c_str(),
                        listing.problem.c_str());
        return EXIT_FAILED;
    }
    results.history(listing.records, path, serial);
    // A history read only in part still exits with failure, after the records that could be read
    // have been shown.
    if (!listing.problem.empty()) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "The history %s could be read only in part: %s",
                        path.c_str(), listing.problem.c_str());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// The arguments as given, for the history's record of each operation.
std::string command_line_of(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return ShellQuotedCommandLine(words);
}

// A single module's -U or -G, as the results of a run tell it.
void tell_outcome(ResultOutput& results, UpdaterOperations& updater, unsigned serial, bool succeeded,
                  const char* step) {
    results.module_outcomes({outcome_of_operation(serial, updater.Last_Report(), succeeded, step)}, false);
}

int run_final_operation(UpdaterDisplayInterface& display, Parameters& params, UpdaterOperations& updater,
                        ResultOutput& results, int pending_status) {
    const CommandsClass& commands = params.commands;

    // Each check below returns, so when several of these commands are on one line, only the first
    // set among discovery, update, the build and JWT listings, and history runs.
    if (commands.IsSet(COMMAND_DISCOVER)) {
        // RECOVER, or no -t at all, leaves the type as linkTypeNone; a plain device search then
        // falls back to USB, while a router search passes linkTypeNone on.
        linkType type = (params.transport_given && params.transport != TRANSPORT_RECOVER)
                            ? static_cast<linkType>(params.transport)
                            : linkTypeNone;
        if (params.router_serial != 0) {
            display.message(UpdaterDisplayInterface::LEVEL_INFO,
                            "Searching for Lumenvane Network devices connected to %08X", params.router_serial);
            results.devices(updater.Discover_LVNetwork_Devices(params.router_serial, type), type);
        } else {
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "Searching for Lumenvane devices");
            linkType listed = type == linkTypeNone ? linkTypeUSB : type;
            results.devices(updater.Discover_Devices(listed), listed);
        }
        return EXIT_OK;
    }

    // Recovery goes over the serial port given with -s and needs no -d, while a normal update
    // needs one named module; a build of 0 is passed when -b was missing or not a number.
    if (commands.IsSet(COMMAND_UPDATE)) {
        unsigned build = build_number(params.build);
        updater.Set_UEIBytes_Load(params.load_with_uei_bytes);
        bool updated;
        if (params.transport == TRANSPORT_RECOVER) {
            updated = updater.Recover_Firmware(params.serial_port, build, params.baud_rate, params.serial_number,
                                               params.bird_file, params.override_model_check);
        } else {
            if (params.serial_number == 0) {
                error(display, "Must specify the specific device to be updated");
                return EXIT_FAILED;
            }
            updater.Set_Skip_Current(params.skip_current);
            updated = updater.Update_Firmware(params.serial_number, build, params.bird_file, params.module_address,
                                              params.router_serial, params.override_model_check);
        }
        // The outcome is told for a recovery too, under serial_number, which is 0 when no single
        // module was named.
        tell_outcome(results, updater, params.serial_number, updated,
                     params.transport == TRANSPORT_RECOVER ? "recovery" : "update");
        return updated ? EXIT_OK : EXIT_FAILED;
    }

    // -B, -L and -J share their shape: a serial number is required and the result is printed.
    if (commands.IsSet(COMMAND_LIST_BUILDS | COMMAND_LIST_LOCAL_BUILDS | COMMAND_JWT)) {
        // When more than one of the three is set, the message and the call below follow the same
        // order, -B before -L before -J, and only the first of them runs.
        const char* missing_serial =
            commands.IsSet(COMMAND_LIST_BUILDS)         ? "Error must supply a serial number for the List Builds command"
            : commands.IsSet(COMMAND_LIST_LOCAL_BUILDS) ? "Error must supply a serial number for the List Local Builds command"
                                                        : "Error must supply a serial number for the Get JWT command";
        if (params.serial_number == 0) {
            error(display, missing_serial);
            _display_usage(false, false);
            return EXIT_FAILED;
        }
        if (commands.IsSet(COMMAND_LIST_BUILDS)) {
            results.builds(updater.Get_BuildList(params.serial_number), params.serial_number);
        } else if (commands.IsSet(COMMAND_LIST_LOCAL_BUILDS)) {
            results.builds(updater.Get_BuildListLocal(params.serial_number), params.serial_number);
        } else {
            results.jwt(updater.Get_JWT(params.serial_number), params.serial_number);
        }
        return EXIT_OK;
    }

    if (commands.IsSet(COMMAND_HISTORY)) return show_history(display, params, results);

    // When none of the final commands is set, the status left by -N and -G stands.
    return pending_status;
}

int run_operations(UpdaterDisplayInterface& display, Parameters& params, UpdaterOperations& updater,
                   ResultOutput& results) {
    int status = EXIT_OK;

    // -N and -G are not exclusive: a failed fingerprint sets the status but does not stop a -G on
    // the same line.
    if (params.commands.IsSet(COMMAND_FINGERPRINT)) {
        if (params.serial_port.empty()) {
            error(display, "Must specify the serial port used for connecting");
            return EXIT_FAILED;
        }
        Fingerprint fingerprint;
        if (updater.Get_Fingerprint(fingerprint, params.serial_port, LIVELOADER_SERIAL, params.bird_file,
                                    params.baud_rate, true)) {
            results.fingerprint(fingerprint);
        } else {
            error(display, "Got no response from chip");
            status = EXIT_FAILED;
        }
    }

    if (params.commands.IsSet(COMMAND_GET_BUILD)) {
        // Unlike a failed -N, a missing serial number returns at once, so no final command runs.
        if (params.serial_number == 0) {
            error(display, "-G must specify a specific device via -d");
            error(display, "--help for usage information");
            return EXIT_FAILED;
        }
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "Retrieving firmware for device with serial number %08X",
                        params.serial_number);
        if (params.build.empty()) {
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "No build specified");
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "Using Latest build");
        } else {
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "Retrieving firmware build %s", params.build.c_str());
        }
        // The result is the stored build number, with 0 meaning nothing was stored; the outcome is
        // told before the status is set.
        unsigned stored = updater.Download_Firmware(params.serial_number, params.build, params.override_model_check,
                                                    false);
        tell_outcome(results, updater, params.serial_number, stored != 0, "download");
        if (stored != 0) {
            params.build = std::to_string(stored);  // a following -U writes the build just fetched
            status = EXIT_OK;
        } else {
            status = EXIT_FAILED;
        }
    }

    // The final step receives the status so far; only a final command that actually runs replaces
    // it.
    return run_final_operation(display, params, updater, results, status);
}

// Everything after parsing; the exit status.
int run_parsed(RoutedDisplay& display, Parameters& params, int parse_result, const UpdaterFactory& make_updater,
               ResultOutput& results) {
    // A parse failure shows the usage text; the messages for the rejected options were already
    // given during parsing.
    if (parse_result != 0) {
        _display_usage(false, false);
        _release_params(&params);
        return EXIT_FAILED;
    }
    // Having no command at all is handled like a help request and exits 0; _display_usage is told
    // whether -X was given and whether help was asked for.
    if (params.commands.IsSet(COMMAND_HELP) || !params.commands.IsSet(COMMANDS_ANY)) {
        _display_usage(params.log_mask_given, params.help_requested);
        _release_params(&params);
        return EXIT_OK;
    }
    // several_modules_refusal gives text only for a request it refuses; a null pointer lets the
    // run go on.
    if (const char* refusal = several_modules_refusal(params)) {
        error(display, refusal);
        _release_params(&params);
        return EXIT_FAILED;
    }
    // The storage directory is settled before any Updater is made, since the factory is given its
    // path.
    if (!prepare_storage_directory(display, params)) {
        _release_params(&params);
        return EXIT_FAILED;
    }

    int status;
    // A request for several modules goes to run_rack_command, which gets the same factory and
    // display rather than a single Updater made here.
    if (params.names_several_modules()) {
        status = run_rack_command(display, params, make_updater, results);
    } else {
        std::unique_ptr<UpdaterOperations> updater =
            make_updater(params.server_url.c_str(), params.storage_directory.c_str(), display);
        status = run_operations(display, params, *updater, results);
    }
    _release_params(&params);
    return status;
}

}  // namespace

int run_updater(int argc, char** argv, UpdaterDisplayInterface& console, const UpdaterFactory& make_updater) {
    Parameters params;
    Log::SetOutput(stderr);
    RoutedDisplay display(console);
    int parse_result = _get_params(display, argc, argv, &params);
    // From here on, with --json, standard output is the document's alone.
    display.set_json(params.json);
    _display_app_version(display);

    // Every Updater of the run, one module's or each of a rack's, records its operations in the
    // history with the run's command line and -l message.
    const HistoryContext history{command_line_of(argc, argv), params.history_message};
    // The lambda captures history and make_updater by reference; both live in this frame for the
    // whole of run_parsed, the only place the wrapper is used.
    const UpdaterFactory recording_updater = [&](const char* server_url, const char* storage_directory,
                                                 UpdaterDisplayInterface& module_display) {
        std::unique_ptr<UpdaterOperations> updater = make_updater(server_url, storage_directory, module_display);
        updater->Set_History_Context(history);
        return updater;
    };
    // The result output is made after parsing so it can follow --json and the other parameters.
    std::unique_ptr<ResultOutput> results = make_result_output(display, params);
    const int status = run_parsed(display, params, parse_result, recording_updater, *results);
    // finish is called on every path, whether success, usage or failure, with the final exit
    // status.
    results->finish(status);
    return status;
}
