// The checks the workflow makes with the update server before it relies on it: that it answers,
// and that it offers one particular build.
#pragma once

#include <string>

#include "UpdaterDisplayInterface.h"

// True when the update server answers; otherwise says so on the display.
bool _ping_server(UpdaterDisplayInterface& display, const std::string& server_url);
// True when the server lists the build for the device.
bool _valid_build(unsigned serial, unsigned build, const char* server_url);
