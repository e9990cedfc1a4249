// The questions the commands put to the update server: which builds it offers a device (-B) and
// the device's JWT (-J).
#include <string>

#include "ServerChecks.h"
#include "UpdateServerRequest.h"
#include "Updater.h"

BuildList Updater::Get_BuildList(unsigned serial) {
    BuildList builds;
    if (!_ping_server(display, server_url)) return builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, server_url.c_str())) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to retrieve builds for %08X", serial);
        builds.clear();
    }
    return builds;
}

std::string Updater::Get_JWT(unsigned serial) {
    std::string token;
    if (!_ping_server(display, server_url)) return token;
    if (!UpdateServerRequest::GetDeviceJWT(serial, token, server_url.c_str())) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to retrieve jwt for %08X", serial);
        token.clear();
    }
    return token;
}
