#include "RestartReconnect.h"

#include "Liveloader.h"
#include "Log.h"
#include "Lumenvane-C.h"
#include "qTime.h"

using Tolveric::Lumenvane::Module;

namespace {

// One series towards a started loader: every attempt and its outcome go to the log.
qErr reach_started_loader(const char* attemptLine, const std::function<qErr()>& connect) {
    const ReconnectTimings& timings = update_waits().startedLoader;
    return RestartReconnect::Retry(timings, [&](unsigned attempt) {
        Log::log(DEBUG_Network_Link, attemptLine, attempt, timings.attempts);
        const qErr result = connect();
        if (result == qErrNone) {
            Log::log(DEBUG_Network_Link, "NETWORK: Reconnected to device\n");
        } else {
            Log::log(DEBUG_Network_Link, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                     static_cast<int>(timings.pause.count()));
        }
        return result;
    });
}

}  // namespace

namespace RestartReconnect {

qErr Retry(const ReconnectTimings& timings, const std::function<qErr(unsigned attempt)>& attempt) {
    qErr result = qErrConnection;
    for (unsigned number = 1; number <= timings.attempts; ++number) {
        if (timings.usbRefreshPeriod != 0 && number % timings.usbRefreshPeriod == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Lumenvane_libusb_exit();
        }
        result = attempt(number);
        if (result == qErrNone) return qErrNone;
        if (number < timings.attempts || timings.pauseAfterLastAttempt) {
            qTime_MSSleep(static_cast<uint64_t>(timings.pause.count()));
        }
    }
    return result;
}

qErr ReconnectToStartedLoader(Module& module) {
    module.disconnect();
    qErr result = reach_started_loader("NETWORK: Attempting to reconnect. Attempt: %d of %d\n",
                                       [&module] { return module.reconnect(); });
    if (result == qErrNone) return qErrNone;
    // A module that restarted into a fresh loader answers under the loader's serial number.
    return reach_started_loader("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
                                [&module] { return module.connect(linkTypeUSB, LIVELOADER_SERIAL); });
}

bool FindRestartedModule(Module& module, linkType type, unsigned serial) {
    module.disconnect();
    const qErr result = Retry(update_waits().restartedModule, [&](unsigned) {
        // A module on the network comes back where it was, even when its loader answers
        // discovery under another serial number: it is looked for there before and after the
        // search (which takes its time when nobody answers).
        if (type == linkTypeTCPIP) module.reconnect();
        if (!module.isConnected()) module.discoverAndConnect(type, serial);
        if (!module.isConnected() && type == linkTypeTCPIP) module.reconnect();
        return module.isConnected() ? qErrNone : qErrNotFound;
    });
    return result == qErrNone;
}

}  // namespace RestartReconnect
