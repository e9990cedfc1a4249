// Taking turns at the Ethernet reply port. Every module answers a search on the one UDP port, and
// when several sockets hold that port the system hands each answer to one of them only: two
// searches at the same time, in one program or in two, would take each other's answers and each
// miss modules. So a search holds its turn, within this process and on the whole host, for as
// long as its reply socket is open. The wait for a turn is bounded: a search that waited long
// says so, and past the bound it goes ahead without its turn rather than never.
#pragma once

#include <chrono>
#include <cstdint>

class DiscoverReplyTurn {
public:
    // Waits for the turn at `port`.
    explicit DiscoverReplyTurn(uint16_t port);
    ~DiscoverReplyTurn();
    DiscoverReplyTurn(const DiscoverReplyTurn&) = delete;
    DiscoverReplyTurn& operator=(const DiscoverReplyTurn&) = delete;

    // False when the search goes ahead without its turn (the wait's bound passed).
    bool held() const { return heldInProcess && (hostClaim >= 0 || !hostClaimExists); }

private:
    bool heldInProcess = false;
    bool hostClaimExists = true;
    int hostClaim = -1;
};

// How long a search waits before it says so, and before it goes ahead without its turn.
struct DiscoverTurnWaits {
    std::chrono::milliseconds noticeAfter;
    std::chrono::milliseconds goAheadAfter;
};
// The waits in force; tests shorten them.
DiscoverTurnWaits discover_GetTurnWaits();
void discover_SetTurnWaits(DiscoverTurnWaits waits);
