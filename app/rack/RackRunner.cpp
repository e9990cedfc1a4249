/*
 * Runs the download or update workflow for each module of a rack and turns each workflow's report
 * into that module's summary line. run_rack groups the targets by bus and starts up to `jobs`
 * worker threads; each worker claims a whole bus and works its modules one after another through
 * ModuleWork. ModuleWork builds an updater around a ModuleDisplay and folds its report into the
 * outcome with take_report and fail. Every outcome starts as a "not begun" failure, so a module
 * skipped after a stop still gets a line, while the calling thread waits, says the stop once and
 * joins the workers.
 */
#include "RackRunner.h"

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "ModuleDisplay.h"
#include "OperatorStop.h"
#include "qError.h"

namespace {

using Clock = std::chrono::steady_clock;

// How soon a stop request is said while the modules under way go on.
constexpr std::chrono::milliseconds STOP_LOOK_INTERVAL{100};

// A build text of digits, as the command line stores it; 0 when empty or not a number.
unsigned build_number(const std::string& text) {
    // Nine digits at most keeps the value inside a 32-bit unsigned: "0123" gives 123, while "12a"
    // and "1234567890" give 0.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return 0;
    return static_cast<unsigned>(std::stoul(text));
}

void fail(ModuleOutcome& outcome, const std::string& step, qErr code, const std::string& message) {
    outcome.result = ModuleResult::Failed;
    outcome.failed_step = step;
    // A failed outcome always carries an error code; qErrNone becomes qErrUnknown.
    outcome.code = code == qErrNone ? qErrUnknown : code;
    outcome.message = message;
}

// Takes what the workflow's report says into the outcome.
void take_report(ModuleOutcome& outcome, const OperationReport& report, const char* default_step) {
    // Fields are replaced only when the report has them, so the searched model and an earlier
    // step's identities survive a report that lacks them.
    if (!report.model.empty()) outcome.model = report.model;
    if (report.before) outcome.before = report.before;
    if (report.after) outcome.after = report.after;
    switch (report.outcome) {
        case OperationOutcome::Succeeded: outcome.result = ModuleResult::Updated; break;
        case OperationOutcome::AlreadyCurrent: outcome.result = ModuleResult::Current; break;
        case OperationOutcome::Failed:
            // The caller's step name stands in when the workflow named none.
            fail(outcome, report.failed_step.empty() ? default_step : report.failed_step, report.code,
                 report.message);
            break;
    }
}

class ModuleWork {
public:
    ModuleWork(const ModuleTarget& target, const RackRequest& request, const ModuleUpdaterFactory& make_updater,
               RackObserver& observer)
        : target_(target), request_(request), make_updater_(make_updater), observer_(observer) {}

    ModuleOutcome run() {
        const Clock::time_point started = Clock::now();
        observer_.module_started(target_.serial);
        ModuleOutcome outcome;
        outcome.serial = target_.serial;
        outcome.model = target_.model;
        // Catching here keeps exceptions inside the worker thread and still lets module_finished
        // be called.
        try {
            work(outcome);
        } catch (const std::exception& failure) {
            fail(outcome, "internal", qErrUnknown, failure.what());
        }
        outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        observer_.module_finished(outcome);
        return outcome;
    }

private:
    void work(ModuleOutcome& outcome) {
        ModuleDisplay display(observer_, target_.serial);
        // Declared after the display, the updater is destroyed before it.
        std::unique_ptr<UpdaterOperations> updater = make_updater_(display);
        updater->Set_UEIBytes_Load(request_.load_with_uei_bytes);
        if (target_.location) updater->Set_Module_Location(*target_.location);
        updater->Set_Skip_Current(request_.skip_current);

        std::string build = request_.build;
        if (request_.download) {
            unsigned stored =
                updater->Download_Firmware(target_.serial, build, request_.override_model_check, false);
            take_report(outcome, updater->Last_Report(), "download");
            // No stored build: a failure the report already gave is kept, otherwise a generic one
            // is added.
            if (stored == 0) {
                if (outcome.result != ModuleResult::Failed) {
                    fail(outcome, "download", qErrUnknown, "The build could not be fetched");
                }
                return;  // an update now would write another build than the one asked for
            }
            // The update is pinned to the build just stored: an empty request (newest) that stored
            // 1234 goes on as "1234".
            build = std::to_string(stored);
            if (!request_.update) {
                outcome.result = ModuleResult::Updated;
                // A download alone counts as Updated, with the stored build as `after` when the
                // report named none.
                if (!outcome.after) outcome.after = FirmwareIdentity{"", stored};
                return;
            }
            // Cleared so that `after` shows only what the update reports, not the download's
            // identity.
            outcome.after.reset();
        }
        if (request_.update) {
            bool updated = updater->Update_Firmware(target_.serial, build_number(build), request_.bird_file,
                                                    target_.module_address, target_.router_serial,
                                                    request_.override_model_check);
            take_report(outcome, updater->Last_Report(), "update");
            // The returned flag overrules the report: false makes a failure, true turns a Failed
            // report into Updated.
            if (!updated && outcome.result != ModuleResult::Failed) {
                fail(outcome, "update", qErrUnknown, "The update failed");
            }
            if (updated && outcome.result == ModuleResult::Failed) outcome.result = ModuleResult::Updated;
        }
    }

    const ModuleTarget& target_;
    const RackRequest& request_;
    const ModuleUpdaterFactory& make_updater_;
    RackObserver& observer_;
};

}  // namespace

ModuleOutcome outcome_of_operation(uint32_t serial, const OperationReport& report, bool succeeded,
                                   const char* default_step) {
    ModuleOutcome outcome;
    // A zero serial falls back to the one in the report.
    outcome.serial = serial != 0 ? serial : report.serial;
    take_report(outcome, report, default_step);
    if (succeeded && outcome.result == ModuleResult::Failed) outcome.result = ModuleResult::Updated;
    if (!succeeded && outcome.result != ModuleResult::Failed) {
        fail(outcome, default_step, qErrUnknown, "The operation failed");
    }
    // The time comes from the report's duration, not from a clock here.
    outcome.seconds = std::chrono::duration<double>(report.duration).count();
    return outcome;
}

std::vector<ModuleOutcome> run_rack(const std::vector<ModuleTarget>& targets, const RackRequest& request,
                                    const ModuleUpdaterFactory& make_updater, RackObserver& observer,
                                    const std::atomic<bool>& stop_requested) {
    std::vector<ModuleOutcome> outcomes(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        outcomes[i].serial = targets[i].serial;
        outcomes[i].model = targets[i].model;
        fail(outcomes[i], STEP_NOT_STARTED, qErrCancel, "Stopped before this module was begun");
    }

    // The buses in the order their first module was named; each bus's modules in theirs.
    std::vector<std::vector<size_t>> buses;
    std::map<uint32_t, size_t> bus_of;
    for (size_t i = 0; i < targets.size(); ++i) {
        // Targets on buses A, B, A give buses [[0, 2], [1]], each bus at the index where its first
        // module was named.
        auto [entry, added] = bus_of.try_emplace(targets[i].bus(), buses.size());
        if (added) buses.emplace_back();
        buses[entry->second].push_back(i);
    }

    std::mutex mutex;
    std::condition_variable changed;
    size_t next_bus = 0;
    size_t workers_running = 0;
    size_t under_way = 0;
    // A worker claims one bus at a time under the mutex and checks the stop flag before each
    // module, so a module once begun runs to its end; under_way counts the modules in progress for
    // stopping().
    auto worker = [&] {
        for (;;) {
            size_t bus;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (next_bus >= buses.size()) break;
                bus = next_bus++;
            }
            for (size_t index : buses[bus]) {
                if (stop_requested) break;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++under_way;
                }
                // Each index belongs to one bus and so is written only by the worker that claimed
                // it.
                outcomes[index] = ModuleWork(targets[index], request, make_updater, observer).run();
                std::lock_guard<std::mutex> lock(mutex);
                --under_way;
            }
            // After a stop, no further bus is claimed.
            if (stop_requested) break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        --workers_running;
        // Wakes the waiting thread without waiting out the interval.
        changed.notify_all();
    };

    // A `jobs` of 0 counts as 1, and there are never more workers than buses: jobs 4 over 2 buses
    // gives 2 workers.
    const size_t wanted_workers = std::min<size_t>(std::max(request.jobs, 1u), buses.size());
    std::vector<std::thread> threads;
    {
        // The workers, and the link threads they start, never take Ctrl-C: this thread does.
        SignalsKeptFromNewThreads kept;
        for (size_t i = 0; i < wanted_workers; ++i) {
            std::lock_guard<std::mutex> lock(mutex);
            // Counted under the lock before the thread starts, so a worker that ends at once
            // cannot decrement first.
            ++workers_running;
            try {
                threads.emplace_back(worker);
            } catch (const std::system_error&) {
                --workers_running;  // as many side by side as the system gives
                break;
            }
        }
    }
    // When no thread could be started, the calling thread does the work itself.
    if (threads.empty() && !buses.empty()) {
        ++workers_running;
        worker();
    }

    bool told = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (workers_running > 0) {
            // The signal handler sets the flag without notifying, so a timed wait is what notices
            // a stop within the interval.
            changed.wait_for(lock, STOP_LOOK_INTERVAL);
            if (stop_requested && !told) {
                told = true;
                observer.stopping(under_way);
            }
        }
    }
    // Every worker has already finished; joining only releases the threads.
    for (std::thread& thread : threads) thread.join();
    return outcomes;
}
