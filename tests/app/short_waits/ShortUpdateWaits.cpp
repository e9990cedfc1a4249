// The waits of the tool's test build: the tool's own attempts and limits, with pauses between
// attempts a tenth as long, for the tests that are not about those waits. The modules those tests
// run come back within moments, so the shorter search still finds them; the tests of the waits
// themselves run the tool as shipped.
#include "UpdateWaits.h"

namespace {

constexpr ReconnectTimings shortened(ReconnectTimings timings) {
    timings.pause /= 10;
    return timings;
}

constexpr UpdateWaits SHORT_UPDATE_WAITS{
    .startedLoader = shortened(SHIPPED_UPDATE_WAITS.startedLoader),
    .restartedModule = shortened(SHIPPED_UPDATE_WAITS.restartedModule),
    // A bound, not a pause: a dropped link is looked for every 20 ms within it, so it costs only
    // as long as the module stays away, and the tests keep a module away for half a second.
    .droppedLink = SHIPPED_UPDATE_WAITS.droppedLink,
    .liveloaderAfterJump = shortened(SHIPPED_UPDATE_WAITS.liveloaderAfterJump),
    .liveloaderAfterReset = shortened(SHIPPED_UPDATE_WAITS.liveloaderAfterReset),
    // Limits, not pauses: a module that restarts ends them early, and on a loaded host it must
    // still be seen to restart within them, so they stay.
    .loaderRestartGrace = SHIPPED_UPDATE_WAITS.loaderRestartGrace,
    .linkDropWaitLimit = SHIPPED_UPDATE_WAITS.linkDropWaitLimit,
};

}  // namespace

const UpdateWaits& update_waits() { return SHORT_UPDATE_WAITS; }
