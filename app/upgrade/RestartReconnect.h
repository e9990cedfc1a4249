// Finding a module again after it restarted (or its link dropped) during an update or a recovery.
// Every way back follows one sequence of attempts and pauses; each use names its timings in
// UpdateWaits.h. Within the pauses the module is looked for quickly and often, so it is found as
// it appears: over TCP/IP its own address is tried again, over USB a fresh view of the bus is
// searched for its serial number (a view made before a module came back may never show it).
#pragma once

#include <cstdint>
#include <functional>

#include "Module.h"
#include "UpdateWaits.h"
#include "linkSpec.h"
#include "qError.h"

namespace RestartReconnect {

// Makes up to timings.attempts attempts (numbered from 1) until one gives qErrNone, renewing the
// USB library's view of the bus before every usbRefreshPeriod-th and pausing after each failure
// as the timings say; during a pause, `quickLook` (when given) runs every timings.lookEvery and
// ends the whole sequence with qErrNone when it returns true. The last attempt's result.
qErr Retry(const ReconnectTimings& timings, const std::function<qErr(unsigned attempt)>& attempt,
           const std::function<bool()>& quickLook = {});

// Connects the module as the USB module with this serial number once a fresh view of the bus
// shows it; the shared view is renewed (without disturbing other links) when it does not show it
// yet. True when connected.
bool ConnectWhenOnUsb(Tolveric::Lumenvane::Module& module, uint32_t serial);

// The new loader did not answer its start and the link dropped: the link is made again from the
// module's stored specifier and, when that fails, as the USB module with the loader's default
// serial number.
qErr ReconnectToStartedLoader(Tolveric::Lumenvane::Module& module);

// The module dropped its link when its loader started: it is searched for again on the transport
// it was reached by (on USB under its serial number or the loader's). True when connected.
bool FindRestartedModule(Tolveric::Lumenvane::Module& module, linkType type, unsigned serial);

// The link dropped in the middle of a transfer: the module is reached again from its stored
// specifier (where it was), within the timings' bound. qErrNone when connected.
qErr RetakeDroppedLink(Tolveric::Lumenvane::Module& module, const ReconnectTimings& timings);

}  // namespace RestartReconnect
