// The steps of the firmware update that the recovery procedure shares: the image checked against
// the connected module, the loader sent and started, the firmware sent and the module rebooted.
#pragma once

#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"
#include "qError.h"

namespace Tolveric::Lumenvane {
class Module;
}

// True when the image may go into this module: it has blocks, was made for this serial number (or
// for any), and the connected module has that serial number and the image's model.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image, Tolveric::Lumenvane::Module& module,
                        unsigned serial);
// Starts the module's loader session, sends the image's loader blocks and starts that loader.
qErr _transfer_loader(UpdaterDisplayInterface& display, Tolveric::Lumenvane::Module& module, BirdFile& image);
// Sends every firmware block (a few tries each) and reboots the module into the new firmware.
qErr _transfer_firmware(UpdaterDisplayInterface& display, Tolveric::Lumenvane::Module& module, BirdFile& image,
                        bool routed, bool uei_bytes);
