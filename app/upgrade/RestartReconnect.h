// Finding a module again after it restarted during an update or a recovery. Every way back
// follows one sequence of attempts and pauses; each use names its timings in UpdateWaits.h.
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
// as the timings say. The last attempt's result.
qErr Retry(const ReconnectTimings& timings, const std::function<qErr(unsigned attempt)>& attempt);

// The new loader did not answer its start: the link is made again from the module's stored
// specifier and, when that fails, as the USB module with the loader's default serial number.
qErr ReconnectToStartedLoader(Tolveric::Lumenvane::Module& module);

// The module dropped its link when its loader started: it is searched for again on the transport
// it was reached by. True when connected.
bool FindRestartedModule(Tolveric::Lumenvane::Module& module, linkType type, unsigned serial);

}  // namespace RestartReconnect
