// A Module connected over TCP to a far end that the test plays byte for byte, and a helper that
// runs one operation while the far end checks the request and answers it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Module.h"
#include "PeerLink.h"
#include "ScriptedPeer.h"

namespace test_support {

inline linkSpec loopback_tcp_spec(uint16_t port) {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.transport.ip.address = loopback_address();
    spec.transport.ip.port = port;
    return spec;
}

// Networking mode is off, so connecting sends nothing but the link's own start.
struct ScriptedModuleConnection {
    LoopbackListener listener;
    Tolveric::Lumenvane::Module module;
    std::unique_ptr<ScriptedPeer> peer;

    explicit ScriptedModuleConnection(uint8_t address = 6) : module(address, false, 0) {
        if (module.connectFromSpec(loopback_tcp_spec(listener.port())) != qErrNone) return;
        peer = listener.accept_peer();
        // A started link announces itself with a force-route 1.
        if (peer && !peer->expect(force_route_on()).empty()) peer.reset();
    }
    bool ready() const { return peer != nullptr && module.isConnected(); }

    // Runs `call` while the far end expects `request` and then sends `reply` (hexadecimal text;
    // empty: no answer). Returns the call's result.
    qErr exchange(const std::function<qErr()>& call, const std::string& request, const std::string& reply) {
        auto running = std::async(std::launch::async, call);
        EXPECT_EQ(peer->expect(bytes(request)), "") << "request " << request;
        if (!reply.empty()) peer->send(bytes(reply));
        return running.get();
    }
};

// One row of a table of operations against the scripted far end: the call, the request it must
// send, the far end's reply (empty: none), the call's result, and for a getter what it must read.
struct ExchangeCase {
    std::string what;
    std::function<qErr()> call;
    std::string request;
    std::string reply;
    qErr result;
    std::optional<uint32_t> value = std::nullopt;
};

// Runs the rows in order on one connection. The getters' calls put what they read into `*read`,
// which is cleared before each row and compared with the row's value when it has one.
inline void run_exchange_cases(ScriptedModuleConnection& target, const std::vector<ExchangeCase>& cases,
                               uint32_t* read = nullptr) {
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (read != nullptr) *read = 0;
        EXPECT_EQ(target.exchange(c.call, c.request, c.reply), c.result);
        if (read != nullptr && c.value) {
            EXPECT_EQ(*read, *c.value);
        }
    }
}

}  // namespace test_support
