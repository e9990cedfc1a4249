// The tool's own waits. This file is linked into the tool on its own, apart from the application
// library, so that a test build of the program can link other waits in its place.
#include "UpdateWaits.h"

const UpdateWaits& update_waits() { return SHIPPED_UPDATE_WAITS; }
