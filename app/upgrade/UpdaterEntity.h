// The upgrade entity (command 0x5F) of a running module: it drives the module's own loader. The
// host initialises the loader, announces each image block with its load address and learns the
// block size the loader takes, streams the bytes (small data packets, or one UEI byte array on
// modules that take it), has the loader confirm a 32-bit byte sum, tells it to write what it
// received, starts a newly sent loader, and finally reboots the module into its new firmware.
//
// Every request is one raw packet "5F SUB ..." (multi-byte fields big-endian) awaited one at a
// time; every wait is bounded. An entity owns nothing: the Module must outlive it.
#pragma once

#include <cstdint>

#include "Entity.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "qError.h"
#include "qPacket.h"

class UpdaterEntity : public Tolveric::Lumenvane::EntityClass {
public:
    // Tries of one firmware block in the update procedure around this entity.
    static constexpr unsigned BLOCK_RETRIES = 5;

    UpdaterEntity();
    ~UpdaterEntity() override;

    // Binds command 0x5F and the index, keeps the module and the two flags, and goes back to the
    // data-packet path.
    void init(Tolveric::Lumenvane::Module* module, uint8_t index, bool validateSum, bool skipLinkDropWait);

    // Starts a loader session; the reply carries the load base, which is only logged.
    qErr LoaderInit();
    // Announces one image block (its first 4 bytes are its big-endian load address) with its
    // flags as the option byte; blockSize receives the most the loader takes between writes.
    // qErrInvalidOption when the loader refuses; qErrParam for a block too short to hold its address.
    qErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t option, uint16_t& blockSize);
    // Sends a loader block's bytes after its address as one transfer (no write follows).
    qErr LoaderTransfer(const uint8_t* block, uint32_t length);
    // Sends a firmware block in pieces of blockSize bytes, each checked by sum and then written,
    // showing progress. A block size of 0 is refused (qErrInvalidOption) before anything is sent.
    qErr FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize, UpdaterDisplayInterface& display);
    // Has the loader write what it took since the last write: qErrInvalidOption unless confirmed.
    qErr FirmwareWrite(uint32_t length);
    // Starts the loader that was sent. The start is confirmed by the loader's answer (a late one
    // too, while the link stays up) or, when no answer comes and the link drops, by the module
    // coming back as the loader (under the loader's serial number, as the i.MX liveloader does).
    // qErrTimeout when it is not confirmed (a module that answers as before has not taken it);
    // qErrConnection when the module went away and could not be reached again.
    qErr LoaderStart();
    // Reboots the module into its firmware and waits, a bounded time, for its link to drop; the
    // drop is the module's only confirmation (rebootConfirmed). The result is the request's.
    qErr LoaderReboot(UpdaterDisplayInterface& display);
    // Whether the module takes block data as a UEI byte array (option 10); switches that path on.
    qErr CheckUEIDataSupport();
    // Switches pooled packets on when the module's protocol features ask for them (bit 31).
    qErr CheckPooledPacketsSupport();

    bool validateSum = true;
    bool skipLinkDropWait = false;
    bool useUEIData = false;
    // Set by LoaderReboot: the request went out and the module's link dropped within the limit.
    // Behind a router the router keeps the link, so it stays false there.
    bool rebootConfirmed = false;

private:
    // One transfer: the bytes, then (with validateSum) the loader's sum compared with ours.
    qErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& packets);
    qErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& packets, uint32_t& sum);
    // A loader's reply: the packet's data, command and sub-command first. `sent` stays false when
    // a failed send ended the request, telling it apart from a reply that did not come.
    struct Reply {
        uint8_t bytes[qPACKET_MAX_DATA] = {};
        uint8_t length = 0;
        bool sent = false;
    };
    // The one exchange every step makes: the request (its sub-command first) goes out under the
    // upgrade command, then, when `reply` is given, the reply that begins with the upgrade command
    // and replySub is awaited into it. A failed send is logged with sendError (a format given the
    // code and its text) and returned; a null sendError lets it show as a missing reply instead.
    qErr _request(const uint8_t* request, uint8_t requestLength, const char* sendError, uint8_t replySub = 0,
                  Reply* reply = nullptr);
    // Awaits the reply that begins with the upgrade command and `sub`.
    qErr _await(uint8_t sub, Reply& reply);
    // Readies the link for the next exchange: after an exchange whose reply did not come, waits
    // until the module has answered everything sent before (its late replies would otherwise pass
    // for answers to later requests), then drops every upgrade reply still waiting.
    qErr _prepare_exchange();
    qErr _flush_late_replies();
    // After LOAD went unanswered and the link dropped: whether the module that is reached again is
    // the started loader.
    qErr _confirm_started_loader();

    // Set when a reply did not come: the module may still send it, late.
    bool lateRepliesPossible = false;

    Tolveric::Lumenvane::Module* module = nullptr;
};
