/*
 * Runs -U, -G or both for several modules. run_rack_command turns the parameters into a
 * RackRequest and uses one updater from the factory to choose the targets. It searches every
 * module for --all, searches the named modules for an update, and takes the named modules without
 * a search for a download only. run_rack then works on the targets with a fresh updater per module
 * display and reports through a RackConsole. Modules that were not found come back as outcomes
 * too, and in_order merges both lists into the order the modules were named or found.
 * several_modules_refusal is a separate check; run_rack_command does not call it.
 */
#include "RackCommand.h"

#include <algorithm>
#include <map>

#include "CommandLine.h"
#include "OperatorStop.h"
#include "RackConsole.h"
#include "RackRunner.h"
#include "RackSelection.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

// Without -t, or with RECOVER, linkTypeNone leaves the transport to the selection code. Otherwise
// the TransportChoice number is cast straight to linkType.
linkType transport_of(const Parameters& params) {
    if (!params.transport_given || params.transport == TRANSPORT_RECOVER) return linkTypeNone;
    return static_cast<linkType>(params.transport);
}

// Any value other than TCP/IP reads "USB".
const char* transport_name(linkType type) { return type == linkTypeTCPIP ? "TCPIP" : "USB"; }

RackRequest request_of(const Parameters& params) {
    RackRequest request;
    request.download = params.commands.IsSet(COMMAND_GET_BUILD);
    request.update = params.commands.IsSet(COMMAND_UPDATE);
    request.build = params.build;
    request.bird_file = params.bird_file;
    request.override_model_check = params.override_model_check;
    request.load_with_uei_bytes = params.load_with_uei_bytes;
    request.skip_current = params.skip_current;
    // A --jobs of 0 means DEFAULT_JOBS.
    request.jobs = params.jobs != 0 ? params.jobs : DEFAULT_JOBS;
    return request;
}

// The outcomes in the order the modules were named (or found), those not found among them.
std::vector<ModuleOutcome> in_order(const Parameters& params, const RackSelection& selection,
                                    const std::vector<ModuleOutcome>& worked) {
    // Missing outcomes go in first, so a serial that also appears among the worked outcomes keeps
    // its worked outcome.
    std::map<uint32_t, ModuleOutcome> by_serial;
    for (const ModuleOutcome& outcome : selection.missing) by_serial[outcome.serial] = outcome;
    for (const ModuleOutcome& outcome : worked) by_serial[outcome.serial] = outcome;
    std::vector<ModuleOutcome> ordered;
    // -d order is kept. With --all the order is that of the search results.
    if (!params.all_modules) {
        for (uint32_t serial : params.serial_numbers) ordered.push_back(by_serial[serial]);
    } else {
        for (const ModuleTarget& target : selection.targets) ordered.push_back(by_serial[target.serial]);
    }
    return ordered;
}

}  // namespace

const char* several_modules_refusal(const Parameters& params) {
    // A single module is always allowed. The checks below run in order, and the first one that
    // matches gives the reason.
    if (!params.names_several_modules()) return nullptr;
    if (params.all_modules && !params.serial_numbers.empty()) {
        return "--all takes every module found; it cannot be given with -d";
    }
    if (params.commands.IsSet(COMMAND_DISCOVER | COMMAND_LIST_BUILDS | COMMAND_LIST_LOCAL_BUILDS | COMMAND_JWT |
                              COMMAND_FINGERPRINT)) {
        return "Several modules (a list with -d, or --all) can be given with -U, -G and -G -U only";
    }
    if (params.commands.IsSet(COMMAND_UPDATE) && params.transport == TRANSPORT_RECOVER) {
        return "A recovery (-U -t RECOVER) works on one module; several cannot be given";
    }
    return nullptr;
}

int run_rack_command(RoutedDisplay& display, const Parameters& params, const UpdaterFactory& make_updater,
                     ResultOutput& results) {
    const RackRequest request = request_of(params);
    // Nothing is created, searched or printed; the exit status is 0.
    if (!request.download && !request.update) return EXIT_OK;  // -I, -C or -Z: nothing to run

    OperatorStop stop;
    const linkType transport = transport_of(params);
    RackSelection selection;
    {
        std::unique_ptr<UpdaterOperations> searcher =
            make_updater(params.server_url.c_str(), params.storage_directory.c_str(), display);
        if (params.all_modules) {
            // --all without -t, or with RECOVER, searches USB.
            const linkType searched = transport == linkTypeNone ? linkTypeUSB : transport;
            if (params.router_serial != 0) {
                display.message(UpdaterDisplayInterface::LEVEL_INFO,
                                "Searching for Lumenvane Network devices connected to %08X", params.router_serial);
            } else {
                display.message(UpdaterDisplayInterface::LEVEL_INFO, "Searching for Lumenvane devices (%s)",
                                transport_name(searched));
            }
            selection = select_every_module(*searcher, searched, params.router_serial);
            // An empty search still reports an empty outcome list before exiting with 1.
            if (selection.targets.empty()) {
                display.message(UpdaterDisplayInterface::LEVEL_ERROR, "No modules were found to work on");
                results.module_outcomes({}, true);
                return EXIT_FAILED;
            }
        } else if (request.update) {
            selection = select_named_modules(*searcher, params.serial_numbers, transport, params.router_serial);
        } else {
            selection = select_without_search(params.serial_numbers);
        }
    }

    // Modules that were not found are reported as errors before any work starts.
    for (const ModuleOutcome& outcome : selection.missing) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", outcome.message.c_str());
    }
    const size_t modules = selection.targets.size() + selection.missing.size();
    // The concurrency shown is the smaller of jobs and modules, with at least one module counted.
    // For example, jobs 4 with 3 modules prints "up to 3".
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s %zu module%s, up to %u at a time",
                    request.update ? "Updating" : "Fetching firmware for", modules, modules == 1 ? "" : "s",
                    std::min<unsigned>(request.jobs, static_cast<unsigned>(std::max<size_t>(modules, 1))));
    RackConsole console(selection.targets, display.json());
    // Each module gets its own updater, bound to that module's display. The lambda captures params
    // by reference, which stays valid for the whole call.
    const ModuleUpdaterFactory module_updater = [&](UpdaterDisplayInterface& module_display) {
        return make_updater(params.server_url.c_str(), params.storage_directory.c_str(), module_display);
    };
    const std::vector<ModuleOutcome> worked =
        run_rack(selection.targets, request, module_updater, console, stop.requested());
    // Closing before the results are written draws the rows one last time and stops further
    // redraws, so the summary prints below them.
    console.close();

    const std::vector<ModuleOutcome> outcomes = in_order(params, selection, worked);
    results.module_outcomes(outcomes, true);
    // Any outcome marked Failed, whether the module was worked on or missing, makes the exit
    // status 1.
    const bool any_failed = std::any_of(outcomes.begin(), outcomes.end(), [](const ModuleOutcome& outcome) {
        return outcome.result == ModuleResult::Failed;
    });
    return any_failed ? EXIT_FAILED : EXIT_OK;
}
