// The waits of an update or a recovery while a module restarts: how often and how far apart it is
// looked for again, and how long its link is watched. They are read in one place so that a test
// build of the program can link shorter ones (the tool itself links the values below and has no
// other way to change them).
#pragma once

#include <chrono>

// How one way back to a restarted module is paced. The attempts, a pause apart, are the outer
// bound; within each pause a quick look (the module's own address answering again, or its serial
// number on a fresh view of the USB bus) is made every `lookEvery`, so a module is found as it
// appears instead of at the next attempt.
struct ReconnectTimings {
    unsigned attempts;
    std::chrono::milliseconds pause;  // after a failed attempt
    // The series that reach a started loader pause after their last failure as well, so the next
    // series begins one pause later.
    bool pauseAfterLastAttempt;
    // The USB library's view of the bus is renewed before every this-many-th attempt, so a device
    // that came back under a new bus address is seen; 0 keeps the view.
    unsigned usbRefreshPeriod;
    // 0: no quick looks, the pause is slept whole.
    std::chrono::milliseconds lookEvery{0};
};

struct UpdateWaits {
    // A loader that did not answer its start: each way of reaching it.
    ReconnectTimings startedLoader;
    // A module whose link dropped when its new loader started.
    ReconnectTimings restartedModule;
    // A link that dropped in the middle of the loader or firmware phase, looked for again where
    // the module was.
    ReconnectTimings droppedLink;
    // The liveloader after the boot ROM's jump, and again after it was reset.
    ReconnectTimings liveloaderAfterJump;
    ReconnectTimings liveloaderAfterReset;
    // After the loader starts, a module that restarts into it drops its link within moments of its
    // answer; the link is watched this long before the module is taken to have stayed.
    std::chrono::milliseconds loaderRestartGrace;
    // A module told to reboot that keeps its link up cannot hold the tool longer than this.
    std::chrono::milliseconds linkDropWaitLimit;
};

// A quick look costs a refused TCP connection or a short walk of the USB bus: every 20 ms finds a
// module within about that of its return.
inline constexpr std::chrono::milliseconds QUICK_LOOK_INTERVAL{20};

// Each way back: attempts, pause, pause after the last attempt, USB refresh period, quick looks.
inline constexpr UpdateWaits SHIPPED_UPDATE_WAITS{
    .startedLoader = {5, std::chrono::milliseconds{500}, true, 0, QUICK_LOOK_INTERVAL},
    .restartedModule = {15, std::chrono::milliseconds{1000}, false, 3, QUICK_LOOK_INTERVAL},
    .droppedLink = {5, std::chrono::milliseconds{1000}, false, 3, QUICK_LOOK_INTERVAL},
    .liveloaderAfterJump = {15, std::chrono::milliseconds{1000}, false, 3, QUICK_LOOK_INTERVAL},
    .liveloaderAfterReset = {15, std::chrono::milliseconds{1000}, false, 0, QUICK_LOOK_INTERVAL},
    .loaderRestartGrace = std::chrono::milliseconds{1000},
    .linkDropWaitLimit = std::chrono::milliseconds{3000},
};

// The waits this program runs with: SHIPPED_UPDATE_WAITS in the tool (ShippedUpdateWaits.cpp).
const UpdateWaits& update_waits();
