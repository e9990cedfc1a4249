/*
 * Answers get and set requests for one entity made of options, each a code with a getter and/or a
 * setter of a given value kind. handle() builds the reply header, then checks the header length,
 * the operation, the instance index and the option. It then hands the request to handle_get(),
 * handle_set() or the byte-array assembly, and every path pushes its answer onto replies. The
 * byte-array assembly keeps a multi-packet write in context.link.byte_array until its last packet,
 * so that state lives per link. The functions at the end build options for entity tables.
 */
#include "UeiEntity.h"

#include <algorithm>

#include "Module.h"

namespace virtual_module {

namespace {

constexpr size_t kSubindexLength = 1;
constexpr size_t kSequenceByteLength = 1;

// A get is answered with the bare code, a set with the code plus the acknowledge bit. Any other
// operation is echoed unchanged, so error replies still show what was asked.
uint8_t reply_option(uint8_t option_byte) {
    uint8_t code = option_byte & kOptionCodeMask;
    switch (option_byte & kOperationMask) {
    case kGetOperation:
        return code;
    case kSetOperation:
        return static_cast<uint8_t>(code | kAcknowledgeOperation);
    default:
        return option_byte;  // neither a get nor a set: echoed as it came
    }
}

UeiReplyHeader reply_header(uint8_t address, const Packet& request) {
    // Missing option and index bytes default to 0, so even a too-short request gets a header for
    // its error reply. data[0] is read unconditionally, so the request must carry at least one
    // data byte.
    uint8_t option_byte = request.data.size() > 1 ? request.data[1] : 0;
    uint8_t index_byte = request.data.size() > 2 ? request.data[2] : 0;
    return UeiReplyHeader{address, request.data[0], reply_option(option_byte), static_cast<uint8_t>(index_byte & kIndexMask)};
}

// A fixed-width request must be exactly as long as its form: too few bytes and too many are told
// apart so the host learns which way it went wrong.
ModuleError check_length(const Packet& request, size_t expected) {
    if (request.data.size() < expected) return ModuleError::ShortCommand;
    if (request.data.size() > expected) return ModuleError::Size;
    return ModuleError::None;
}

}  // namespace

bool UeiOption::streamable() const {
    // Only fixed-width integer gets qualify. Void, byte-array and write-only options cannot
    // stream.
    return get && (get_kind == ValueKind::Byte || get_kind == ValueKind::Short || get_kind == ValueKind::Int);
}

UeiEntity::UeiEntity(uint8_t command, uint8_t instance_count, std::vector<UeiOption> options)
    : command_(command), instance_count_(instance_count), options_(std::move(options)) {}

const UeiOption* UeiEntity::find(uint8_t code) const {
    // The first option with the code wins if a table lists a code twice.
    auto option = std::find_if(options_.begin(), options_.end(), [code](const UeiOption& o) { return o.code == code; });
    return option == options_.end() ? nullptr : &*option;
}

ModuleError UeiEntity::presence(uint8_t code, uint8_t index, uint8_t operation) const {
    // The instance is checked before the option, so index 1 on a one-instance entity draws
    // InvalidEntity even when the option code is also unknown.
    if (index >= instance_count_) return ModuleError::InvalidEntity;
    const UeiOption* option = find(code);
    if (option == nullptr) return ModuleError::InvalidOption;
    if (operation == kGetOperation) return option->get_kind == ValueKind::None ? ModuleError::Mode : ModuleError::None;
    if (operation == kSetOperation) return option->set_kind == ValueKind::None ? ModuleError::Mode : ModuleError::None;
    return ModuleError::Param;
}

void UeiEntity::handle(LinkContext& context, const Packet& request, std::vector<Packet>& replies) const {
    UeiReplyHeader header = reply_header(context.module.address(), request);
    // This length check comes before data[1] is read for the operation.
    if (request.data.size() < kUeiHeaderLength) {
        replies.push_back(uei_error_reply(header, ModuleError::ShortCommand));
        return;
    }
    uint8_t operation = request.data[1] & kOperationMask;
    if (operation != kGetOperation && operation != kSetOperation) {
        replies.push_back(uei_error_reply(header, ModuleError::Mode));
        return;
    }
    ModuleError presence_error = presence(request.data[1] & kOptionCodeMask, header.index, operation);
    if (presence_error != ModuleError::None) {
        replies.push_back(uei_error_reply(header, presence_error));
        return;
    }
    // presence() has just found this code, so find() cannot return null here.
    const UeiOption& option = *find(request.data[1] & kOptionCodeMask);
    if (operation == kGetOperation) {
        handle_get(context, option, header, request, replies);
    } else if (option.set_kind == ValueKind::Bytes) {
        handle_byte_array_packet(context, option, header, request, replies);
    } else {
        handle_set(context, option, header, request, replies);
    }
}

void UeiEntity::handle_get(LinkContext& context, const UeiOption& option, const UeiReplyHeader& header,
                           const Packet& request, std::vector<Packet>& replies) const {
    bool has_subindex = option.subindex_count > 0;
    ModuleError error = check_length(request, kUeiHeaderLength + (has_subindex ? kSubindexLength : 0));
    // The subindex byte is read only once the length is known to be exact. With a subindex count
    // of 4, subindex 4 draws IndexRange.
    uint8_t subindex = has_subindex && error == ModuleError::None ? request.data[kUeiHeaderLength] : 0;
    if (error == ModuleError::None && has_subindex && subindex >= option.subindex_count) error = ModuleError::IndexRange;
    if (error != ModuleError::None) {
        replies.push_back(uei_error_reply(header, error));
        return;
    }
    if (option.get_kind == ValueKind::Bytes) {
        std::vector<uint8_t> bytes;
        // A byte-array getter is given only the instance index, so any subindex is ignored. Its
        // answer may span several packets.
        error = option.get_bytes(context, header.index, bytes);
        if (error == ModuleError::None) {
            for (Packet& packet : uei_byte_array_reply(header, bytes)) replies.push_back(std::move(packet));
            return;
        }
    } else {
        uint32_t value = 0;
        error = option.get(context, UeiAddress{header.index, subindex}, value);
        if (error == ModuleError::None) {
            replies.push_back(uei_value_reply(header, value, option.get_kind));
            return;
        }
    }
    replies.push_back(uei_error_reply(header, error));
}

void UeiEntity::handle_set(LinkContext& context, const UeiOption& option, const UeiReplyHeader& header,
                           const Packet& request, std::vector<Packet>& replies) const {
    size_t subindex_length = option.subindex_count > 0 ? kSubindexLength : 0;
    size_t width = value_width(option.set_kind);
    // The request must be exactly header, optional subindex and value width long. For a Byte
    // option with no subindex, that is one byte past the header.
    ModuleError error = check_length(request, kUeiHeaderLength + subindex_length + width);
    uint8_t subindex = subindex_length > 0 && error == ModuleError::None ? request.data[kUeiHeaderLength] : 0;
    if (error == ModuleError::None && subindex_length > 0 && subindex >= option.subindex_count) {
        error = ModuleError::IndexRange;
    }
    if (error == ModuleError::None) {
        // The value is read big-endian from just after the header and subindex.
        uint32_t value = read_big_endian(request.data.data() + kUeiHeaderLength + subindex_length, width);
        error = option.set(context, UeiAddress{header.index, subindex}, value);
    }
    replies.push_back(error == ModuleError::None ? uei_acknowledgement(header) : uei_error_reply(header, error));
}

// Collects a byte array packet by packet and answers the run once, after its last packet. A packet
// out of sequence or a run longer than the option holds refuses the whole run with one error reply.
void UeiEntity::handle_byte_array_packet(LinkContext& context, const UeiOption& option, const UeiReplyHeader& header,
                                         const Packet& request, std::vector<Packet>& replies) const {
    ByteArrayAssembly& assembly = context.link.byte_array;
    // A packet too short for a sequence byte also abandons any run in progress.
    if (request.data.size() < kUeiHeaderLength + kSequenceByteLength) {
        assembly.clear();
        replies.push_back(uei_error_reply(header, ModuleError::ShortCommand));
        return;
    }
    // The sequence byte is the last byte of the packet, and the payload lies between the header
    // and it.
    uint8_t sequence_byte = request.data.back();
    uint8_t sequence = sequence_byte & kSequenceNumberMask;
    bool more = (sequence_byte & kSequenceContinue) != 0;
    // A run is identified by command, option and instance index. A packet for another option
    // breaks the current run.
    bool same_run = assembly.active && assembly.command == command_ && assembly.option == option.code &&
                    assembly.index == header.index;
    // Sequence numbers count modulo 128, so a sequence 0 that follows 127 in a run goes on with
    // that run. Only a sequence 0 that does not continue the run in progress starts a new one:
    // no run is open, or the host gave up the open one and sends the array again.
    bool continues_run = same_run && sequence == assembly.next_sequence;

    if (sequence == 0 && !continues_run) {
        assembly.clear();
        assembly.active = true;
        assembly.command = command_;
        assembly.option = option.code;
        assembly.index = header.index;
    } else if (!continues_run) {
        // The packets of a run already refused are swallowed without replies, even out-of-sequence
        // ones. The last packet, with no continue bit, closes the run, and otherwise the expected
        // sequence follows the packet just seen.
        bool already_refused = same_run && assembly.discarding;
        if (already_refused) {
            if (!more) assembly.clear();
            else assembly.next_sequence = static_cast<uint8_t>((sequence + 1) & kSequenceNumberMask);
            return;
        }
        context.note("byte-array packet out of sequence");
        assembly.clear();
        // For example, after packets 0 and 1, a packet 3 with the continue bit draws one Packet
        // error. next_sequence becomes 4, and the rest of the run is then dropped silently.
        replies.push_back(uei_error_reply(header, ModuleError::Packet));
        if (more) {  // swallow the rest of this run quietly
            assembly.active = true;
            assembly.discarding = true;
            assembly.command = command_;
            assembly.option = option.code;
            assembly.index = header.index;
            assembly.next_sequence = static_cast<uint8_t>((sequence + 1) & kSequenceNumberMask);
        }
        return;
    }
    // Advanced before the discard test, so a discarded run still tracks its sequence and ends
    // cleanly on its last packet.
    assembly.next_sequence = static_cast<uint8_t>((sequence + 1) & kSequenceNumberMask);
    if (assembly.discarding) {
        if (!more) assembly.clear();
        return;
    }

    auto payload_begin = request.data.begin() + kUeiHeaderLength;
    auto payload_end = request.data.end() - kSequenceByteLength;
    // The capacity bounds the whole run. With a capacity of 128, 120 bytes held plus a 10-byte
    // payload is refused with Size, while a total of exactly 128 is accepted.
    if (assembly.bytes.size() + static_cast<size_t>(payload_end - payload_begin) > option.bytes_capacity) {
        replies.push_back(uei_error_reply(header, ModuleError::Size));
        // After a Size refusal the rest of the run is swallowed without further replies.
        assembly.discarding = true;
        if (!more) assembly.clear();
        return;
    }
    assembly.bytes.insert(assembly.bytes.end(), payload_begin, payload_end);
    if (more) return;

    // The bytes are moved out before the assembly is cleared. The setter can still refuse the
    // complete array with its own error.
    std::vector<uint8_t> bytes = std::move(assembly.bytes);
    assembly.clear();
    ModuleError error = option.set_bytes(context, header.index, bytes);
    replies.push_back(error == ModuleError::None ? uei_acknowledgement(header) : uei_error_reply(header, error));
}

// Answers a request for an entity that has no handler, using the same header rules as a known
// entity.
Packet unknown_entity_reply(uint8_t address, const Packet& request) {
    UeiReplyHeader header = reply_header(address, request);
    return uei_error_reply(header, ModuleError::InvalidEntity);
}

UeiOption read_only(uint8_t code, ValueKind kind, UeiGetter get) {
    UeiOption option;
    option.code = code;
    option.get_kind = kind;
    option.get = std::move(get);
    return option;
}

UeiOption read_write(uint8_t code, ValueKind kind, UeiGetter get, UeiSetter set) {
    UeiOption option = read_only(code, kind, std::move(get));
    // Gets and sets of a read-write option use the same value kind.
    option.set_kind = kind;
    option.set = std::move(set);
    return option;
}

UeiOption write_only(uint8_t code, ValueKind kind, UeiSetter set) {
    UeiOption option;
    option.code = code;
    option.set_kind = kind;
    option.set = std::move(set);
    return option;
}

// A call has no getter, so a get of it is refused with Mode by presence().
UeiOption call(uint8_t code, UeiSetter run) { return write_only(code, ValueKind::Void, std::move(run)); }

UeiOption byte_array(uint8_t code, size_t capacity, UeiBytesGetter get, UeiBytesSetter set) {
    UeiOption option;
    option.code = code;
    option.get_kind = ValueKind::Bytes;
    option.get_bytes = std::move(get);
    option.bytes_capacity = capacity;
    // The set kind and setter are filled in only when a setter is given, and the getter is always
    // installed.
    if (set) {
        option.set_kind = ValueKind::Bytes;
        option.set_bytes = std::move(set);
    }
    return option;
}

}  // namespace virtual_module
