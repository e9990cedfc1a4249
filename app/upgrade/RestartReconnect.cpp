#include "RestartReconnect.h"

#include <algorithm>
#include <chrono>

#include "Liveloader.h"
#include "Log.h"
#include "Lumenvane-C.h"
#include "qTime.h"

using Tolveric::Lumenvane::Module;

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps one pause of the timings, looking quickly all the while when a look is given; true when
// a look found the module.
bool pause_looking(const ReconnectTimings& timings, const std::function<bool()>& quickLook) {
    if (!quickLook || timings.lookEvery.count() <= 0) {
        qTime_MSSleep(static_cast<uint64_t>(timings.pause.count()));
        return false;
    }
    const auto end = Clock::now() + timings.pause;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        qTime_MSSleep(static_cast<uint64_t>(std::min(timings.lookEvery, left).count()));
        if (quickLook()) return true;
    }
}

linkSpec stored_specifier(const Module& module) {
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    return spec;
}

// The link again from the stored specifier; a dead link is let go first.
bool reconnect_from_specifier(Module& module) {
    if (module.isConnected()) return true;
    module.disconnect();
    return module.reconnect() == qErrNone && module.isConnected();
}

// One look where the module was: over USB its serial number on a fresh view of the bus, otherwise
// its stored specifier (a TCP/IP module's own address, refused at once while it is away).
bool look_where_it_was(Module& module, const linkSpec& spec) {
    if (spec.type == linkTypeUSB) return RestartReconnect::ConnectWhenOnUsb(module, spec.serialNumber);
    return reconnect_from_specifier(module);
}

// One series towards a started loader: every attempt and its outcome go to the log.
qErr reach_started_loader(const char* attemptLine, const std::function<qErr()>& connect,
                          const std::function<bool()>& quickLook) {
    const ReconnectTimings& timings = update_waits().startedLoader;
    return RestartReconnect::Retry(
        timings,
        [&](unsigned attempt) {
            Log::log(DEBUG_Network_Link, attemptLine, attempt, timings.attempts);
            const qErr result = connect();
            if (result == qErrNone) {
                Log::log(DEBUG_Network_Link, "NETWORK: Reconnected to device\n");
            } else {
                Log::log(DEBUG_Network_Link, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                         static_cast<int>(timings.pause.count()));
            }
            return result;
        },
        quickLook);
}

}  // namespace

namespace RestartReconnect {

qErr Retry(const ReconnectTimings& timings, const std::function<qErr(unsigned attempt)>& attempt,
           const std::function<bool()>& quickLook) {
    qErr result = qErrConnection;
    for (unsigned number = 1; number <= timings.attempts; ++number) {
        if (timings.usbRefreshPeriod != 0 && number % timings.usbRefreshPeriod == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            // Renewed, not ended: links that other modules hold on the old view go on working.
            Lumenvane_libusb_renew();
        }
        result = attempt(number);
        if (result == qErrNone) return qErrNone;
        if (number < timings.attempts || timings.pauseAfterLastAttempt) {
            if (pause_looking(timings, quickLook)) return qErrNone;
        }
    }
    return result;
}

bool ConnectWhenOnUsb(Module& module, uint32_t serial) {
    if (module.isConnected()) return true;
    if (!Lumenvane_libusb_module_on_bus(serial)) return false;
    Log::log(DEBUG_Network_Link, "NETWORK: Module %08X is on the USB bus\n", serial);
    module.disconnect();
    module.discoverAndConnect(linkTypeUSB, serial);
    if (!module.isConnected()) {
        // On the bus but not in the shared view: the view is older than the module's return.
        Lumenvane_libusb_renew();
        module.disconnect();
        module.discoverAndConnect(linkTypeUSB, serial);
    }
    if (module.isConnected()) Log::log(DEBUG_Network_Link, "NETWORK: Connected to %08X on the USB bus\n", serial);
    return module.isConnected();
}

qErr ReconnectToStartedLoader(Module& module) {
    const linkSpec spec = stored_specifier(module);
    module.disconnect();
    // A module on USB that restarted into a fresh loader answers under the loader's serial number.
    auto look = [&] {
        if (look_where_it_was(module, spec)) return true;
        return spec.type == linkTypeUSB && ConnectWhenOnUsb(module, LIVELOADER_SERIAL);
    };
    qErr result = reach_started_loader("NETWORK: Attempting to reconnect. Attempt: %d of %d\n",
                                       [&] { return reconnect_from_specifier(module) ? qErrNone : qErrConnection; },
                                       look);
    if (result == qErrNone) return qErrNone;
    return reach_started_loader(
        "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
        [&module] {
            module.disconnect();
            return module.connect(linkTypeUSB, LIVELOADER_SERIAL);
        },
        [&module] { return ConnectWhenOnUsb(module, LIVELOADER_SERIAL); });
}

bool FindRestartedModule(Module& module, linkType type, unsigned serial) {
    module.disconnect();
    auto look = [&] {
        if (type == linkTypeTCPIP) return reconnect_from_specifier(module);
        // A module whose loader answers under the loader's serial number comes back as that.
        return ConnectWhenOnUsb(module, serial) || ConnectWhenOnUsb(module, LIVELOADER_SERIAL);
    };
    const qErr result = Retry(
        update_waits().restartedModule,
        [&](unsigned number) {
            if (look()) return qErrNone;
            // A module on the network comes back where it was, even when its loader answers
            // discovery under another serial number: its address is looked at often, and the
            // network search (two seconds when nobody answers) is made from the second attempt on,
            // for a module that came back elsewhere.
            if (type == linkTypeTCPIP && number == 1) return qErrNotFound;
            module.disconnect();
            module.discoverAndConnect(type, serial);
            if (!module.isConnected() && type == linkTypeTCPIP) reconnect_from_specifier(module);
            return module.isConnected() ? qErrNone : qErrNotFound;
        },
        look);
    return result == qErrNone;
}

qErr RetakeDroppedLink(Module& module, const ReconnectTimings& timings) {
    const linkSpec spec = stored_specifier(module);
    module.disconnect();
    auto look = [&] { return look_where_it_was(module, spec); };
    return Retry(timings, [&](unsigned) { return look() ? qErrNone : qErrConnection; }, look);
}

}  // namespace RestartReconnect
