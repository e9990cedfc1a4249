// libFuzzer target for every answer of the update server: the first input byte picks the
// operation, the rest is the body it receives (the transfer itself is stubbed out). What the
// answer yields goes on through the same steps the tool takes: base64 decoding of a build,
// build numbers, the build list ordered by version.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "BuildNumber.h"
#include "FuzzSupport.h"
#include "HTTPRequestStub.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "base64.h"

namespace {
constexpr unsigned SERIAL = 0x40F5849A;
const char* const URL = "http://127.0.0.1:1/cgi/u";

void decode_build(const std::string& text) {
    size_t length = 0;
    unsigned char* decoded = base64_decode(text.data(), text.size(), &length);
    if (decoded == nullptr) return;
    // Encoding what was decoded must take as many characters as the text that was decoded.
    size_t encoded_length = 0;
    char* encoded = base64_encode(decoded, length, &encoded_length);
    if (encoded == nullptr || encoded_length != text.size()) abort();
    free(encoded);
    free(decoded);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::SetOutput(fopen("/dev/null", "w"));
    Log::ActivatePackage(DEBUG_ServerComm);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::InputReader input(data, size);
    const uint8_t operation = input.byte();
    fuzz_support::scripted_body = input.rest();
    unsigned number = 0;
    switch (operation % 6) {
        case 0: UpdateServerRequest::ping(URL); break;
        case 1: {
            std::string build, firmware;
            UpdateServerRequest::QueryBuild(SERIAL, build, firmware, URL);
            ParseBuildNumber(build, number);
            break;
        }
        case 2: {
            std::string body;
            UpdateServerRequest::GetBuild(SERIAL, "FW", "102", body, URL, false);
            decode_build(body);
            break;
        }
        case 3: {
            std::map<std::string, std::string> builds;
            UpdateServerRequest::GetBuildList(SERIAL, builds, URL);
            for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
                ParseBuildNumber(build, number);
                UpdateServerRequest::SplitLumenvaneVersion(version);
            }
            break;
        }
        case 4: {
            const uint32_t fingerprint[4] = {1, 2, 3, 4};
            uint32_t serial = 0, build = 0;
            UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &build, URL);
            break;
        }
        default: {
            std::string token;
            UpdateServerRequest::GetDeviceJWT(SERIAL, token, URL);
            break;
        }
    }
    // The body is also taken as a build text and as base64 directly, so those parsers see any
    // bytes, not only what the answer parsing lets through.
    ParseBuildNumber(fuzz_support::scripted_body, number);
    decode_build(fuzz_support::scripted_body);
    return 0;
}
