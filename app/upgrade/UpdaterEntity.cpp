#include "UpdaterEntity.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "BirdBlock.h"
#include "Link.h"
#include "Liveloader.h"
#include "LoaderReply.h"
#include "Log.h"
#include "RestartReconnect.h"
#include "SystemClass.h"
#include "UpdateWaits.h"
#include "qPacket.h"
#include "qTime.h"
#include "qUEI.h"
#include "qByteOrder.h"
#include "qModuleContract.h"

using Tolveric::Lumenvane::Link;
using Tolveric::Lumenvane::Module;
using Tolveric::Lumenvane::SystemClass;

namespace {

// Sub-commands of the upgrade command.
constexpr uint8_t val_UPGRADE_INIT = 0;
constexpr uint8_t val_UPGRADE_DATA = 1;
constexpr uint8_t val_UPGRADE_LOAD = 2;
constexpr uint8_t val_UPGRADE_PREPARE = 3;
constexpr uint8_t val_UPGRADE_SUM = 4;
constexpr uint8_t val_UPGRADE_WRITE = 5;
constexpr uint8_t val_UPGRADE_REBOOT = 6;
// The loader's answer to PREPARE, SUM and WRITE.
constexpr uint8_t val_UPGRADE_STATUS = 7;
// The UEI option that takes a whole piece as one byte array.
constexpr uint8_t val_UPGRADE_DATA_UEI = 10;

// A packet's 28 data bytes less the command and sub-command.
constexpr uint32_t UPGRADE_DATA_MAX = 26;
// A loader that keeps taking another byte count than it was sent is given the same chunk this
// many more times before the transfer is given up.
constexpr unsigned DATA_RESEND_LIMIT = 5;


// Waiting for a rebooting module to drop its link: one look every 250 ms, and no more than a few
// seconds in all (UpdateWaits.h), so a module that keeps its link up cannot hold the tool.
constexpr uint64_t LINK_DROP_POLL_MS = 250;
constexpr uint64_t LINK_DROP_LOOK_MS = 5;
constexpr const char* REBOOT_SPINNER_LABEL = "Verifying Update";

// Asking the module what it takes.
constexpr uint32_t POOLED_PACKETS_FEATURE = 0x80000000u;

// After a reply did not come, the module is given this long to answer everything sent before (a
// module that froze for a couple of seconds answers all of it late), before the next exchange.
constexpr std::chrono::milliseconds LATE_REPLY_FLUSH_LIMIT{3000};
// A loader start that is not answered at once is awaited this much longer while the link stays
// up: a module that froze answers it late.
constexpr std::chrono::milliseconds LOAD_LATE_ANSWER_LIMIT{3000};

// The echo that marks the end of late replies carries a number no earlier echo carried.
uint32_t next_flush_marker() {
    static std::atomic<uint32_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t byte_sum(const uint8_t* data, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t at = 0; at < length; ++at) sum += data[at];
    return sum;
}

}  // namespace

UpdaterEntity::UpdaterEntity() = default;

UpdaterEntity::~UpdaterEntity() = default;

void UpdaterEntity::init(Module* target, uint8_t index, bool sumCheck, bool skipDropWait) {
    EntityClass::init(target, cmdUPGRADE, index);
    module = target;
    validateSum = sumCheck;
    skipLinkDropWait = skipDropWait;
    useUEIData = false;
}

qErr UpdaterEntity::_await(uint8_t sub, Reply& reply) {
    const uint8_t match[] = {cmdUPGRADE, sub};
    reply.length = sizeof match;
    const qErr result = receivePacket(match, &reply.length, reply.bytes);
    if (result != qErrNone) lateRepliesPossible = true;
    return result;
}

qErr UpdaterEntity::_flush_late_replies() {
    const uint32_t marker = next_flush_marker();
    uint8_t echo[1 + sizeof marker] = {cmdECHO};
    qByteOrder_PutBig32(echo, sizeof echo, 1, marker);
    Log::log(DEBUG_Network_FIRM, "NETWORK: A reply did not come: waiting for the module's late replies [%08X]\n",
             marker);
    qErr result = sendPacket(cmdECHO, sizeof marker, echo + 1);
    // The module answers in order: once the echo is back, every reply to what was sent before it
    // has arrived too.
    const auto deadline = std::chrono::steady_clock::now() + LATE_REPLY_FLUSH_LIMIT;
    while (result == qErrNone) {
        uint8_t reply[qPACKET_MAX_DATA];
        uint8_t length = sizeof echo;
        result = receivePacket(echo, &length, reply);
        if (result == qErrNone || result != qErrTimeout || std::chrono::steady_clock::now() >= deadline) break;
    }
    if (result != qErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: The module did not answer what was sent before [%d, %s]\n", result,
                 qError_GetErrorText(result));
    }
    return result;
}

qErr UpdaterEntity::_prepare_exchange() {
    Link* link = module != nullptr ? module->getLink() : nullptr;
    if (link == nullptr) return qErrResource;
    if (lateRepliesPossible) {
        const qErr flushed = _flush_late_replies();
        if (flushed != qErrNone) return flushed;
        lateRepliesPossible = false;
    }
    const uint8_t address = module->getModuleAddress();
    const uint8_t upgrade[] = {cmdUPGRADE};
    const uint8_t echo[] = {cmdECHO};
    size_t dropped = 0;
    link->dropPackets(address, upgrade, sizeof upgrade, &dropped);
    if (dropped > 0) Log::log(DEBUG_Network_FIRM, "NETWORK: %zu late upgrade replies dropped\n", dropped);
    link->dropPackets(address, echo, sizeof echo);
    return qErrNone;
}

qErr UpdaterEntity::_request(const uint8_t* request, uint8_t requestLength, const char* sendError, uint8_t replySub,
                             Reply* reply) {
    qErr result = _prepare_exchange();
    // A request that awaits a reply does not go out while late replies may still come: to the
    // caller that is a reply that did not come. One that awaits none (the reboot) goes out anyway.
    if (result != qErrNone && reply != nullptr) {
        reply->sent = true;
        return result;
    }
    result = sendPacket(cmdUPGRADE, requestLength, request);
    if (result != qErrNone && sendError != nullptr) {
        Log::log(DEBUG_Network_FIRM, sendError, result, qError_GetErrorText(result));
        return result;
    }
    if (reply == nullptr) return result;
    reply->sent = true;
    return _await(replySub, *reply);
}

qErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[] = {val_UPGRADE_INIT};
    Reply reply;
    qErr result = _request(request, sizeof request, "NETWORK: Error sending UPGRADE_INIT (%d)\n", val_UPGRADE_INIT,
                           &reply);
    if (result != qErrNone) return result;
    uint32_t loadBase = 0;
    result = loader_reply::load_base(reply.bytes, reply.length, &loadBase);
    if (result != qErrNone) return result;
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(loadBase), loadBase);
    return qErrNone;
}

qErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t option, uint16_t& blockSize) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), option,
             blockSize);
    // Without its four address bytes a block has nowhere to go.
    if (block == nullptr || length < BirdBlock::ADDRESS_SIZE) return qErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
             option, block[0], block[1], block[2], block[3]);
    uint32_t address = 0;
    qByteOrder_GetBig32(block, length, 0, &address);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));

    const uint8_t request[] = {val_UPGRADE_PREPARE, option, block[0], block[1], block[2], block[3]};
    Reply reply;
    qErr result = _request(request, sizeof request, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n",
                           val_UPGRADE_STATUS, &reply);
    if (result != qErrNone) return result;
    result = loader_reply::block_size(reply.bytes, reply.length, &blockSize);
    if (result == qErrInvalidOption) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    }
    if (result != qErrNone) return result;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
    return qErrNone;
}

qErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& packets,
                                               uint32_t& sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
             static_cast<int>(length));
    qErr result = _prepare_exchange();
    if (result == qErrNone) result = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
    if (result != qErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", result);
        // Its acknowledgement may still come.
        if (result == qErrTimeout) lateRepliesPossible = true;
        return result;
    }
    sum += byte_sum(data, length);
    packets = 1;
    return qErrNone;
}

qErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& packets) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t remaining = length;
    uint32_t sum = 0;
    qErr result = qErrNone;

    if (useUEIData) {
        result = _block_transfer_uei_helper(data, length, packets, sum);
        if (result != qErrNone) return result;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
    } else {
        unsigned resends = 0;
        const uint8_t* next = data;
        while (remaining > 0 && result == qErrNone) {
            const uint32_t chunk = std::min(remaining, UPGRADE_DATA_MAX);
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                     static_cast<int>(chunk));
            uint8_t request[qPACKET_MAX_DATA] = {val_UPGRADE_DATA};
            std::copy(next, next + chunk, request + 1);
            const char* sendError = "\nNETWORK: Error sending UPGRADE_DATA (%d)\n";
            Reply reply;
            qErr exchanged = _request(request, static_cast<uint8_t>(chunk + 1), sendError, val_UPGRADE_DATA, &reply);
            if (!reply.sent) return exchanged;
            if (exchanged != qErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                result = qErrPacket;
                break;
            }
            const int accepted = loader_reply::accepted_count(reply.bytes, reply.length);
            if (accepted != static_cast<int>(chunk)) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", accepted,
                         static_cast<int>(chunk));
                if (++resends > DATA_RESEND_LIMIT) {
                    Log::log(DEBUG_ALWAYS, "\nNETWORK: Loader kept refusing the data after %u re-sends.\n",
                             DATA_RESEND_LIMIT);
                    result = qErrPacket;
                }
                continue;
            }
            resends = 0;
            sum += byte_sum(next, chunk);
            next += chunk;
            remaining -= chunk;
            ++packets;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     static_cast<int>(chunk), static_cast<int>(remaining), static_cast<int>(length));
        }
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
             static_cast<int>(length));
    if (result != qErrNone || !validateSum) return result;

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[] = {val_UPGRADE_SUM};
    // A request that did not go out shows as a missing reply.
    Reply reply;
    if (_request(request, sizeof request, nullptr, val_UPGRADE_STATUS, &reply) != qErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return qErrPacket;
    }
    const loader_reply::SumCheck check = loader_reply::sum_check(reply.bytes, reply.length, sum);
    if (check.confirmed) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", check.status,
                 sum, check.loader_sum, static_cast<int>(packets));
        return qErrNone;
    }
    Log::log(DEBUG_ALWAYS, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", check.status, sum,
             check.loader_sum);
    return qErrInvalidOption;
}

qErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length) {
    if (block == nullptr || length < BirdBlock::ADDRESS_SIZE) return qErrParam;
    uint32_t address = 0;
    qByteOrder_GetLittle32(block, length, 0, &address);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", address,
             static_cast<int>(length - BirdBlock::ADDRESS_SIZE));
    uint32_t packets = 0;
    return _block_transfer(block + BirdBlock::ADDRESS_SIZE, length - BirdBlock::ADDRESS_SIZE, packets);
}

qErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
    if (block == nullptr || length < BirdBlock::ADDRESS_SIZE) return qErrParam;
    uint32_t address = 0;
    qByteOrder_GetBig32(block, length, 0, &address);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", address,
             static_cast<int>(length - BirdBlock::ADDRESS_SIZE));
    // Pieces of no bytes would never finish the block.
    if (blockSize == 0) {
        Log::log(DEBUG_ALWAYS, "NETWORK: Loader announced a block size of 0; nothing sent\n");
        return qErrInvalidOption;
    }
    uint32_t remaining = length - BirdBlock::ADDRESS_SIZE;
    const uint8_t* next = block + BirdBlock::ADDRESS_SIZE;
    uint32_t counter = 0;
    qErr result = qErrNone;

    // Progress lines and the bar share the terminal: the log goes without time stamps meanwhile.
    const bool timestamped = Log::timestamped.exchange(false);
    display.display_progress(true);
    while (remaining > 0 && result == qErrNone) {
        const uint32_t piece = std::min<uint32_t>(remaining, blockSize);
        result = _block_transfer(next, piece, counter);
        if (result != qErrNone) break;
        next += piece;
        remaining -= piece;
        ++counter;
        display.update_progress(static_cast<double>(length - remaining) / static_cast<double>(length), nullptr);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 static_cast<int>(piece), static_cast<int>(remaining), static_cast<int>(length));
        result = FirmwareWrite(piece);
    }
    display.display_progress(false);
    Log::timestamped = timestamped;
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
             static_cast<int>(length));
    if (result != qErrNone) Log::log(DEBUG_ALWAYS, "NETWORK: Failed to transfer firmware\n");
    return result;
}

qErr UpdaterEntity::FirmwareWrite(uint32_t length) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             static_cast<int>(length));
    // The count goes out as 16 bits: a piece is never larger than the block size the loader gave.
    uint8_t request[1 + sizeof(uint16_t)] = {val_UPGRADE_WRITE};
    qByteOrder_PutBig16(request, sizeof request, 1, static_cast<uint16_t>(length));
    Reply reply;
    qErr result = _request(request, sizeof request, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n",
                           val_UPGRADE_STATUS, &reply);
    if (!reply.sent) return result;
    if (result != qErrNone || !loader_reply::write_confirmed(reply.bytes, reply.length)) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return qErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return qErrNone;
}

qErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[] = {val_UPGRADE_LOAD};
    Reply reply;
    qErr result = _request(request, sizeof request, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", val_UPGRADE_LOAD,
                           &reply);
    if (!reply.sent) return result;
    // A module that froze answers late; while its link stays up the answer is awaited longer.
    const auto patience_end = std::chrono::steady_clock::now() + LOAD_LATE_ANSWER_LIMIT;
    while (result != qErrNone && module != nullptr && module->isConnected() &&
           std::chrono::steady_clock::now() < patience_end) {
        result = _await(val_UPGRADE_LOAD, reply);
    }
    if (result == qErrNone) {
        // The answer that was late has come: nothing more is owed.
        lateRepliesPossible = false;
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return qErrNone;
    }
    if (module == nullptr) return qErrResource;
    if (module->isConnected()) {
        // Neither an answer nor a restart: the module runs as before and has not taken the start.
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", result,
                 qError_GetErrorText(result));
        return qErrTimeout;
    }
    return _confirm_started_loader();
}

qErr UpdaterEntity::_confirm_started_loader() {
    // The new loader may have come up before its answer reached us: look for it again.
    qErr result = RestartReconnect::ReconnectToStartedLoader(*module);
    if (result != qErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", result,
                 qError_GetErrorText(result));
        return qErrConnection;
    }
    lateRepliesPossible = false;  // a new link: nothing of the old one can arrive on it
    // A loader that restarted before it could answer comes back under the loader's serial number.
    // A module that comes back under its own may never have seen the start (a link lost just as it
    // went out): only its answer can tell, and without one the start is not taken as done.
    SystemClass system;
    system.init(module, qSYSTEM_ENTITY_INDEX);
    uint32_t serial = 0;
    if (system.getSerialNumber(&serial) == qErrNone && serial == LIVELOADER_SERIAL) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (back as the loader, %08X)\n", serial);
        return qErrNone;
    }
    Reply reply;
    result = _await(val_UPGRADE_LOAD, reply);
    if (result != qErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", result,
                 qError_GetErrorText(result));
        return qErrTimeout;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return qErrNone;
}

qErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    // A failed send still waits below: the module may be going down all the same.
    qErr result = _request(request, sizeof request, "NETWORK: Error sending Loader REBOOT\n");
    rebootConfirmed = false;

    const std::chrono::milliseconds limit = update_waits().linkDropWaitLimit;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (module != nullptr && module->isConnected()) {
        // Watched closely within each spinner step: a module that closes its link on the reboot
        // is seen at once instead of a whole step later.
        const auto step_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LINK_DROP_POLL_MS);
        while (module->isConnected() && std::chrono::steady_clock::now() < step_end) qTime_MSSleep(LINK_DROP_LOOK_MS);
        display.update_spinner(true, REBOOT_SPINNER_LABEL);
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        if (skipLinkDropWait) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            Log::log(DEBUG_ALWAYS, "NETWORK: Link still up %lld ms after the reboot request; not waiting longer\n",
                     static_cast<long long>(limit.count()));
            break;
        }
    }
    display.update_spinner(false, REBOOT_SPINNER_LABEL);
    rebootConfirmed = result == qErrNone && module != nullptr && !module->isConnected();
    return result;
}

qErr UpdaterEntity::CheckUEIDataSupport() {
    qErr result = module != nullptr ? module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, getIndex(), qUEI_OPERATION_SET)
                                    : qErrResource;
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", result);
    if (result == qErrNone) useUEIData = true;
    return result;
}

qErr UpdaterEntity::CheckPooledPacketsSupport() {
    SystemClass system;
    system.init(module, qSYSTEM_ENTITY_INDEX);
    uint32_t features = 0;
    qErr result = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), result);
    if (result != qErrNone) return result;
    if ((features & POOLED_PACKETS_FEATURE) == 0) return qErrNone;
    Link* link = module != nullptr ? module->getLink() : nullptr;
    if (link == nullptr) return qErrConnection;
    return link->enablePooledPackets(true);
}
