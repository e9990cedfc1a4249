/*
 * Handles the host's upgrade-command packets for a simulated module. handle_upgrade_command first
 * counts each packet that carries image bytes, which may end the link or freeze the module. It
 * then passes UEI messages to the upgrade entity and each raw sub-command to its own handler. The
 * handlers share the module's LoaderState: INIT resets it, PREPARE arms it with an address, raw
 * DATA and the option-10 byte array grow it through take_bytes, and WRITE commits it to flash.
 * LoaderMemory keeps the flash, the started loader, the packet count and the one-time fault flags,
 * and the fault switches bend the replies to simulate host-visible failures.
 */
#include "UpgradeLoader.h"

#include "CommandBytes.h"
#include "Module.h"
#include "Uei.h"

namespace virtual_module {

namespace {

// Sub-commands: data byte 1 of a raw upgrade packet.
constexpr uint8_t kInit = 0;
constexpr uint8_t kData = 1;
constexpr uint8_t kLoad = 2;
constexpr uint8_t kPrepare = 3;
constexpr uint8_t kSum = 4;
constexpr uint8_t kWrite = 5;
constexpr uint8_t kReboot = 6;
constexpr uint8_t kStatusReply = 7;  // how PREPARE, SUM and WRITE are answered

constexpr uint8_t kDataOption = 10;  // the UEI option that carries image bytes as a byte array
constexpr uint8_t kUpgradeInstances = 1;
// A byte array of option 10 is one piece of a block, and a block size is 16 bits.
constexpr size_t kMaxDataArrayBytes = 0xFFFF;

constexpr size_t kSubcommandHeaderLength = 2;     // command, sub-command
constexpr size_t kPrepareRequestLength = 7;       // command, sub-command, option, address (4)
constexpr size_t kWriteRequestLength = 4;         // command, sub-command, length (2)
constexpr size_t kAddressWidth = 4;
constexpr size_t kLengthWidth = 2;
constexpr size_t kSumWidth = 4;
constexpr size_t kBlockSizeWidth = 2;

// Every answer carries the upgrade command and a sub-command, addressed from this module.
Packet upgrade_reply(const Module& module, uint8_t subcommand) {
    return Packet{module.address(), {kUpgradeCommand, subcommand}};
}

// The error byte comes right after the sub-command, so callers append their payload after it.
Packet status_reply(const Module& module, ModuleError status) {
    Packet reply = upgrade_reply(module, kStatusReply);
    reply.data.push_back(error_byte(status));
    return reply;
}

// Too short and too long give different errors: for PREPARE, 6 bytes gives ShortCommand, 8 gives
// Size and exactly 7 gives None.
ModuleError fixed_length(const Packet& request, size_t expected) {
    if (request.data.size() < expected) return ModuleError::ShortCommand;
    if (request.data.size() > expected) return ModuleError::Size;
    return ModuleError::None;
}

// Byte 1 is in range because handle_upgrade_command rejects packets under 2 bytes. Only a set of
// option 10 counts; a get of it does not.
bool is_data_array_packet(const Packet& request) {
    uint8_t option_byte = request.data[1];
    return (option_byte & kOperationMask) == kSetOperation && (option_byte & kOptionCodeMask) == kDataOption;
}

// Places received bytes after those already received for this piece and adds them to the sum.
// All or nothing: a piece that would leave the address space or the loader's memory takes none.
bool take_bytes(LoaderState& loader, const uint8_t* bytes, size_t count) {
    // Widened to 64 bits so the sum cannot wrap: piece_address 0xFFFFFFF0 with 0x20 bytes already
    // taken gives 0x100000010, which is refused instead of becoming 0x10.
    uint64_t address = uint64_t{loader.piece_address} + loader.piece_length;
    if (address > UINT32_MAX) return false;
    if (!loader.received.write(static_cast<uint32_t>(address), bytes, count)) return false;
    // piece_length and sum change only after the write succeeded, so a refused piece leaves both
    // as they were.
    loader.piece_length += count;
    // sum is 32-bit, so it wraps modulo 2^32; each byte adds 0 to 255.
    for (size_t i = 0; i < count; ++i) loader.sum += bytes[i];
    return true;
}

void init(LinkContext& context, std::vector<Packet>& replies) {
    Module& module = context.module;
    // The fresh state clears prepared, the sum and the received image, so DATA is refused until
    // the next PREPARE; LoaderMemory is untouched.
    module.loader() = LoaderState{};
    Packet reply = upgrade_reply(module, kInit);
    append_big_endian(reply.data, module.identity().loader.load_base, kAddressWidth);
    replies.push_back(std::move(reply));
}

void prepare(LinkContext& context, const Packet& request, std::vector<Packet>& replies) {
    Module& module = context.module;
    LoaderState& loader = module.loader();
    ModuleError status = fixed_length(request, kPrepareRequestLength);
    // The fault switch is consulted only for a well-formed request, so a wrong length still
    // reports its own error.
    if (status == ModuleError::None && module.loader_faults().prepare_status != 0) {
        context.note("PREPARE refused by the fault switch");
        status = static_cast<ModuleError>(module.loader_faults().prepare_status);
    }
    // A refused PREPARE also disarms an earlier accepted one, so later DATA takes nothing and
    // WRITE answers Mode.
    loader.prepared = status == ModuleError::None;
    if (loader.prepared) {
        loader.option = request.data[2];
        // Bytes 3 to 6, after command, sub-command and option, hold the big-endian start address.
        loader.piece_address = read_big_endian(request.data.data() + 3, kAddressWidth);
        loader.piece_length = 0;
        loader.sum = 0;
    }
    Packet reply = status_reply(module, status);
    // The block size is appended whether or not PREPARE was accepted.
    append_big_endian(reply.data, module.identity().loader.block_size, kBlockSizeWidth);
    replies.push_back(std::move(reply));
}

void data(LinkContext& context, const Packet& request, std::vector<Packet>& replies) {
    Module& module = context.module;
    LoaderState& loader = module.loader();
    LoaderMemory& memory = module.loader_memory();
    // At least two bytes are guaranteed by the caller, so count cannot underflow.
    size_t count = request.data.size() - kSubcommandHeaderLength;
    size_t accepted = count;
    if (!loader.prepared) {
        context.note("DATA before PREPARE: nothing taken");
        accepted = 0;
    } else if (module.loader_faults().short_acknowledgement_once && !memory.short_acknowledgement_given && count > 0) {
        // The host is to send the same packet again, so nothing of it is kept.
        context.note("DATA acknowledged short by the fault switch, nothing taken");
        memory.short_acknowledgement_given = true;
        // A 26-byte packet is acknowledged as 25 and take_bytes is skipped. The flag lives in
        // LoaderMemory, so this happens once per program run, not once per restart.
        accepted = count - 1;
    } else if (!take_bytes(loader, request.data.data() + kSubcommandHeaderLength, count)) {
        context.note("DATA beyond the loader's memory: nothing taken");
        accepted = 0;
    }
    Packet reply = upgrade_reply(module, kData);
    reply.data.push_back(static_cast<uint8_t>(accepted));
    replies.push_back(std::move(reply));
}

void sum(LinkContext& context, std::vector<Packet>& replies) {
    Module& module = context.module;
    LoaderState& loader = module.loader();
    LoaderMemory& memory = module.loader_memory();
    // The sum is read and then cleared, even when unprepared, so each SUM covers only the bytes
    // since the previous PREPARE, SUM or WRITE.
    uint32_t reported = loader.sum;
    loader.sum = 0;
    WrongSum fault = module.loader_faults().wrong_sum;
    // Once alters only the first SUM of the program run; Always adds one to every SUM.
    if (fault == WrongSum::Always || (fault == WrongSum::Once && !memory.wrong_sum_given)) {
        context.note("SUM answered wrong by the fault switch");
        memory.wrong_sum_given = true;
        ++reported;
    }
    // Without an armed PREPARE the status is Mode, but the sum is still appended.
    Packet reply = status_reply(module, loader.prepared ? ModuleError::None : ModuleError::Mode);
    append_big_endian(reply.data, reported, kSumWidth);
    replies.push_back(std::move(reply));
}

// The WRITE length must equal the bytes taken for this piece: after 100 bytes, WRITE 100 commits
// and WRITE 99 gives Size. The bytes are copied from the received image to flash at the same
// address.
ModuleError commit_piece(LoaderState& loader, LoaderMemory& memory, size_t length) {
    if (!loader.prepared) return ModuleError::Mode;
    if (length != loader.piece_length) return ModuleError::Size;
    auto bytes = loader.received.read(loader.piece_address, length);
    if (!bytes || !memory.flash.write(loader.piece_address, *bytes)) return ModuleError::Overrun;
    // Moving past the piece lets the next DATA continue right after it, because write resets
    // piece_length to zero.
    loader.piece_address += static_cast<uint32_t>(length);
    return ModuleError::None;
}

void write(LinkContext& context, const Packet& request, std::vector<Packet>& replies) {
    Module& module = context.module;
    LoaderState& loader = module.loader();
    ModuleError status = fixed_length(request, kWriteRequestLength);
    if (status == ModuleError::None) {
        // The length field is 16 bits, so a single WRITE commits at most 65535 bytes.
        size_t length = read_big_endian(request.data.data() + kSubcommandHeaderLength, kLengthWidth);
        status = commit_piece(loader, module.loader_memory(), length);
        if (status != ModuleError::None) context.note("WRITE refused: nothing written");
    }
    // Written or refused, the next piece starts afresh.
    loader.piece_length = 0;
    loader.sum = 0;
    replies.push_back(status_reply(module, status));
}

void load(LinkContext& context, std::vector<Packet>& replies) {
    Module& module = context.module;
    // This fault fires once per program run: there is no reply and nothing is copied to
    // started_loader.
    if (module.loader_faults().drop_at_load && !module.loader_memory().load_dropped) {
        module.loader_memory().load_dropped = true;
        context.note("LOAD: dropping the link; the loader is not started");
        context.drop_link = true;
        return;
    }
    // The whole received image is kept before any restart, so it survives a restart into the new
    // loader.
    module.loader_memory().started_loader = module.loader().received;
    replies.push_back(upgrade_reply(module, kLoad));
    // The reply is queued before the restart, so LOAD is answered even when the module restarts.
    if (module.identity().loader.restart_on_load) {
        context.note("LOAD: the module restarts into the new loader");
        module.restart(context.now, RestartReason::LoaderStarted);
    }
}

// Counts a data packet; the link ends when the fault switch's one arrives (that packet is neither
// taken nor answered), and the module freezes at its own.
bool drop_link_now(LinkContext& context) {
    Module& module = context.module;
    // The pre-increment makes the first data packet number 1. A drop threshold of 0 therefore
    // never matches, and a freeze threshold of 0 is excluded explicitly.
    const uint64_t count = ++module.loader_memory().data_packets;
    const LoaderFaults& faults = module.loader_faults();
    if (faults.freeze_at_data_packet != 0 && count == faults.freeze_at_data_packet) {
        context.note("freezing for " + std::to_string(faults.freeze.count()) + " ms at data packet " +
                     std::to_string(count));
        // Freezing does not stop this packet; it is still handled unless the drop threshold also
        // matches.
        module.freeze_until(context.now + faults.freeze);
    }
    return count == faults.drop_link_at_data_packet;
}

}  // namespace

// The option takes only sets of up to 0xFFFF bytes and ignores the instance byte. It uses the same
// take_bytes as raw DATA, so both paths share piece_length and sum.
UeiEntity make_upgrade_entity() {
    UeiOption data_array;
    data_array.code = kDataOption;
    data_array.set_kind = ValueKind::Bytes;
    data_array.bytes_capacity = kMaxDataArrayBytes;
    data_array.set_bytes = [](LinkContext& context, uint8_t, const std::vector<uint8_t>& bytes) {
        LoaderState& loader = context.module.loader();
        if (!loader.prepared) return ModuleError::Mode;
        // A refused array is answered with an error status, where raw DATA answers with a zero
        // count.
        return take_bytes(loader, bytes.data(), bytes.size()) ? ModuleError::None : ModuleError::Overrun;
    };
    return UeiEntity(kUpgradeCommand, kUpgradeInstances, {data_array});
}

void handle_upgrade_command(LinkContext& context, const Packet& request, std::vector<Packet>& replies) {
    // Packets too short to name a sub-command get no reply at all.
    if (request.data.size() < kSubcommandHeaderLength) {
        context.note("upgrade request without a sub-command: not answered");
        return;
    }
    Module& module = context.module;
    uint8_t subcommand = request.data[1];
    // Any operation bit set in byte 1 makes it a UEI message; otherwise byte 1 is the raw
    // sub-command.
    bool uei = (subcommand & kOperationMask) != 0;
    // Counting comes before dispatch, so a dropped packet is counted but neither taken nor
    // answered.
    if ((uei ? is_data_array_packet(request) : subcommand == kData) && drop_link_now(context)) {
        context.note("dropping the link at data packet " + std::to_string(module.loader_memory().data_packets));
        context.drop_link = true;
        return;
    }
    if (uei) {
        module.find_entity(kUpgradeCommand)->handle(context, request, replies);
        return;
    }
    switch (subcommand) {
    case kInit:
        init(context, replies);
        break;
    case kData:
        data(context, request, replies);
        break;
    case kLoad:
        load(context, replies);
        break;
    case kPrepare:
        prepare(context, request, replies);
        break;
    case kSum:
        sum(context, replies);
        break;
    case kWrite:
        write(context, request, replies);
        break;
    case kReboot:
        // A switched-on ignore_reboot skips every REBOOT; REBOOT is never answered in either case.
        if (module.loader_faults().ignore_reboot) {
            context.note("REBOOT ignored: the module stays as it is");
            break;
        }
        context.note("REBOOT: the module restarts into its firmware");
        module.restart(context.now, RestartReason::Rebooted);
        break;
    default:
        // Unknown sub-commands are only noted and get no reply.
        context.note("upgrade sub-command " + std::to_string(subcommand) + " not understood: not answered");
        break;
    }
}

}  // namespace virtual_module
