#include "OperatorStop.h"

#include <pthread.h>

namespace {

// Set from the signal handler: a lock-free atomic store is all a handler may do here.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void note_stop_request(int) { stop_requested.store(true); }

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

OperatorStop::OperatorStop() {
    stop_requested = false;
    struct sigaction noting {};
    noting.sa_handler = note_stop_request;
    sigemptyset(&noting.sa_mask);
    // Calls that the signal lands in go on rather than fail.
    noting.sa_flags = SA_RESTART;
    sigaction(SIGINT, &noting, &previous_interrupt_);
    sigaction(SIGTERM, &noting, &previous_terminate_);
}

OperatorStop::~OperatorStop() {
    sigaction(SIGINT, &previous_interrupt_, nullptr);
    sigaction(SIGTERM, &previous_terminate_, nullptr);
}

const std::atomic<bool>& OperatorStop::requested() const { return stop_requested; }

SignalsKeptFromNewThreads::SignalsKeptFromNewThreads() {
    sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, &previous_);
}

SignalsKeptFromNewThreads::~SignalsKeptFromNewThreads() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
