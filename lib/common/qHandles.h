// Owning handles for the core's objects. Each object the core makes with a create function is
// released by its destroy function, which takes the address of the caller's pointer; a handle
// calls it when it goes out of scope, so no caller writes that release by hand.
#pragma once

#include <memory>

#include "discover.h"
#include "qMulticast.h"
#include "qPacket.h"
#include "qPacketDebug.h"
#include "qStream.h"

// The deleter of a handle: Destroy(&object), whatever Destroy returns.
template <auto Destroy>
struct qDestroyWith {
    template <typename Object>
    void operator()(Object* object) const {
        Destroy(&object);
    }
};

using qPacketHandle = std::unique_ptr<qPacket, qDestroyWith<qPacket_Destroy>>;
using qStreamHandle = std::unique_ptr<qStream, qDestroyWith<qStream_Destroy>>;
using qLinkSpecHandle = std::unique_ptr<linkSpec, qDestroyWith<qLinkSpec_Destroy>>;
using qMulticastHandle = std::unique_ptr<qMulticast, qDestroyWith<qMulticast_Destroy>>;
using qPacketLogHandle = std::unique_ptr<qPacketLog, qDestroyWith<qPacketLog_Destroy>>;
