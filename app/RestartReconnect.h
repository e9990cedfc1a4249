// Finding a module again after it restarted during an update. A module restarts twice: into the
// loader the host just sent, and into its new firmware. Both ways back to it, with their attempt
// counts and pauses, are kept here so that the update's waits after a restart are read in one place.
#pragma once

#include <cstdint>

#include "Module.h"
#include "linkSpec.h"
#include "qError.h"

namespace RestartReconnect {

// The new loader did not answer its start: the link is made again from the module's stored
// specifier and, when that fails, as the USB module with the loader's default serial number.
qErr ReconnectToStartedLoader(Tolveric::Lumenvane::Module& module);

// The module dropped its link when its loader started: it is searched for again on the transport
// it was reached by, the USB library's view of the bus renewed now and then. True when connected.
bool FindRestartedModule(Tolveric::Lumenvane::Module& module, linkType type, unsigned serial);

}  // namespace RestartReconnect
