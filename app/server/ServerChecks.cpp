/*
 * Two checks against the update server: that it answers a ping, and that the build list it sends
 * for a serial contains a given build number.
 */
#include "ServerChecks.h"

#include "BuildNumber.h"
#include "Log.h"
#include "UpdateServerRequest.h"

bool _ping_server(UpdaterDisplayInterface& display, const std::string& server_url) {
    if (UpdateServerRequest::ping(server_url.c_str())) return true;
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Server request failed for %s", server_url.c_str());
    return false;
}

bool _valid_build(unsigned serial, unsigned build, const char* server_url) {
    BuildList builds;
    // A failed request and a list without the build both give false, so the caller cannot tell
    // them apart.
    if (!UpdateServerRequest::GetBuildList(serial, builds, server_url)) return false;
    for (const auto& [listed, version] : builds) {
        unsigned number = 0;
        if (!ParseBuildNumber(listed, number)) {
            Log::log(DEBUG_APP, "Error: Could not convert %s to int.\n", listed.c_str());
        }
        if (number == build) return true;
    }
    return false;
}
