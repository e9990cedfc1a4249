#include "RestartReconnect.h"

#include "Liveloader.h"
#include "Log.h"
#include "Lumenvane-C.h"
#include "qTime.h"

using Tolveric::Lumenvane::Module;

namespace {

// A started loader that did not answer: each way of reaching it is tried this often, this far apart.
constexpr unsigned LOADER_RECONNECT_ATTEMPTS = 5;
constexpr uint64_t LOADER_RECONNECT_PAUSE_MS = 500;

// A module that restarted into its loader is searched for this often, this far apart; the USB
// library's view of the bus is renewed before every third search, so a module that came back
// under a new bus address is seen.
constexpr unsigned RESTART_SEARCH_ATTEMPTS = 15;
constexpr uint64_t RESTART_SEARCH_PAUSE_MS = 1000;
constexpr unsigned USB_REFRESH_PERIOD = 3;

// One way of reaching a started loader, tried LOADER_RECONNECT_ATTEMPTS times; the last result.
template <typename Connect>
qErr attempt_reconnection(const char* attemptLine, Connect connect) {
    qErr result = qErrConnection;
    for (unsigned attempt = 1; attempt <= LOADER_RECONNECT_ATTEMPTS; ++attempt) {
        Log::log(DEBUG_Network_Link, attemptLine, attempt, LOADER_RECONNECT_ATTEMPTS);
        result = connect();
        if (result == qErrNone) {
            Log::log(DEBUG_Network_Link, "NETWORK: Reconnected to device\n");
            return qErrNone;
        }
        Log::log(DEBUG_Network_Link, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 static_cast<int>(LOADER_RECONNECT_PAUSE_MS));
        qTime_MSSleep(LOADER_RECONNECT_PAUSE_MS);
    }
    return result;
}

}  // namespace

namespace RestartReconnect {

qErr ReconnectToStartedLoader(Module& module) {
    module.disconnect();
    qErr result = attempt_reconnection("NETWORK: Attempting to reconnect. Attempt: %d of %d\n",
                                       [&module] { return module.reconnect(); });
    if (result == qErrNone) return qErrNone;
    // A module that restarted into a fresh loader answers under the loader's serial number.
    return attempt_reconnection("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
                                [&module] { return module.connect(linkTypeUSB, LIVELOADER_SERIAL); });
}

bool FindRestartedModule(Module& module, linkType type, unsigned serial) {
    module.disconnect();
    for (unsigned attempt = 1; attempt <= RESTART_SEARCH_ATTEMPTS; ++attempt) {
        if (attempt % USB_REFRESH_PERIOD == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Lumenvane_libusb_exit();
        }
        // A module on the network comes back where it was, even when its loader answers
        // discovery under another serial number: it is looked for there before and after the
        // search (which takes its time when nobody answers).
        if (type == linkTypeTCPIP) module.reconnect();
        if (!module.isConnected()) module.discoverAndConnect(type, serial);
        if (!module.isConnected() && type == linkTypeTCPIP) module.reconnect();
        if (module.isConnected()) return true;
        if (attempt < RESTART_SEARCH_ATTEMPTS) qTime_MSSleep(RESTART_SEARCH_PAUSE_MS);
    }
    return false;
}

}  // namespace RestartReconnect
