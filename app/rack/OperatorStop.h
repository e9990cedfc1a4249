// Ctrl-C (SIGINT) or SIGTERM while several modules are worked on: neither ends the program, since
// a module cut off in the middle of its write would be left without firmware. Instead the request
// is noted; the rack begins no further module and lets those under way end or fail as they do.
// One OperatorStop at a time; it restores what the program did on these signals when it ends.
#pragma once

#include <atomic>
#include <csignal>

class OperatorStop {
public:
    OperatorStop();
    ~OperatorStop();
    OperatorStop(const OperatorStop&) = delete;
    OperatorStop& operator=(const OperatorStop&) = delete;

    const std::atomic<bool>& requested() const;

private:
    struct sigaction previous_interrupt_ {};
    struct sigaction previous_terminate_ {};
};

// Makes the threads started while it lives take neither signal, so that the one waiting for them
// does and nothing they block in is interrupted; lives on the stack of the starting thread.
class SignalsKeptFromNewThreads {
public:
    SignalsKeptFromNewThreads();
    ~SignalsKeptFromNewThreads();
    SignalsKeptFromNewThreads(const SignalsKeptFromNewThreads&) = delete;
    SignalsKeptFromNewThreads& operator=(const SignalsKeptFromNewThreads&) = delete;

private:
    sigset_t previous_ {};
};
