// Byte arrays read from an entity: the module answers a get with a run of packets, each holding
// up to 24 bytes and a sequence byte whose bit 7 says that another packet follows.
#include "Entity.h"
#include "EntityImpl.h"
#include "UEIBytesRun.h"

namespace Tolveric::Lumenvane {

namespace {

bool sUEIBytesFilter(const qPacket* packet, void* reference) {
    return uei_bytes_take(packet, static_cast<uei*>(reference));
}

}  // namespace

qErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t length, size_t* count) {
    if (buffer == nullptr || count == nullptr || length == 0 || option > qUEI_OPTION_CODE_MASK) return qErrParam;
    *count = 0;
    Link* link = pimpl->link();
    if (link == nullptr) return qErrResource;

    uei request = pimpl->reply(static_cast<uint8_t>(option | qUEI_OPERATION_GET));
    request.specifier = static_cast<uint8_t>(pimpl->index | qUEI_INDEX_REQUEST);
    qErr result = link->sendUEI(request);
    if (result != qErrNone) return result;

    uint64_t received = 0;
    uei run = pimpl->reply(option);  // kind void: each packet is awaited the standard time
    run.value.bytes.data = buffer;
    run.value.bytes.length = length;
    run.value.bytes.count = &received;
    run.value.bytes.sequence = 0;
    run.value.bytes.more = 0;
    for (;;) {
        uint64_t before = received;
        result = link->receiveUEI(run.module, run.command, run.option, run.specifier, &run, sUEIBytesFilter);
        if (result != qErrNone) break;
        bool finished = true;
        result = uei_bytes_advance(&run, before, &finished);
        if (result != qErrNone || finished) break;
    }
    *count = static_cast<size_t>(received);
    return result;
}

uint8_t EntityClass::getUEIBytesSequence(const qPacket* packet) { return qUEI_getBytesSequence(packet); }

uint8_t EntityClass::getUEIBytesContinue(const qPacket* packet) { return qUEI_getBytesContinue(packet); }

qErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
    if (count == nullptr) return qErrParam;
    if (unitSize == 0) {
        if (*count != 0) return qErrMemory;
        return qErrNone;
    }
    if (*count % unitSize != 0) return qErrMemory;
    *count /= unitSize;
    return qErrNone;
}

}  // namespace Tolveric::Lumenvane
