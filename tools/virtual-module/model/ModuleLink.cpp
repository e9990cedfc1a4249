/*
 * Turns the host's byte stream into packets and the module's answers into timed output. receive()
 * feeds each byte to the packet reader. It sends each complete packet through handle(), which
 * answers sync requests itself, passes packets for other addresses to routed modules, checks
 * heartbeat answers and gives the rest to the module. Every outgoing packet goes through queue()
 * with a due time, and take_output() releases those that are due. tick() and receive() also send
 * heartbeats and stream samples, and next_deadline() tells the transport when to call again. The
 * link ends once dropped_ is set or the module's generation differs from the one recorded at
 * construction.
 */
#include "ModuleLink.h"

#include <algorithm>

#include "CommandBytes.h"

namespace virtual_module {

// The generation is captured here so that end() can tell a restart apart from the module the link
// was opened on.
ModuleLink::ModuleLink(Module& module, const LinkFaults& faults, TimePoint now, LinkObserver* observer)
    : module_(module), faults_(faults), observer_(observer), module_generation_(module.generation()),
      next_stream_check_(now) {}

LinkEnd ModuleLink::end() const {
    // A drop wins over a restart, so a link dropped by a fault ends at once, unsent bytes and all.
    if (dropped_) return LinkEnd::Dropped;
    if (module_.generation() != module_generation_) return LinkEnd::Restarted;
    return LinkEnd::Open;
}

void ModuleLink::note(const std::string& text) const {
    if (observer_ != nullptr) observer_->event(text);
}

void ModuleLink::receive(const uint8_t* bytes, size_t count, TimePoint now) {
    // The loop stops as soon as the link ends, so bytes after a dropping packet in the same buffer
    // are never read.
    for (size_t i = 0; i < count && end() == LinkEnd::Open; ++i) {
        // Framing errors are spotted by comparing the reader's counter before and after each byte,
        // which gives one note for each error.
        size_t framing_errors = reader_.framing_errors();
        Packet packet;
        bool complete = reader_.feed(bytes[i], packet);
        if (reader_.framing_errors() != framing_errors) note("length byte above 28: packet boundary lost");
        if (!complete) continue;
        if (observer_ != nullptr) observer_->packet_received(packet);
        // The counter only counts while the fault is set. With drop_after_packets 3, the third
        // complete packet ends the link without being handled, and no heartbeat or samples follow.
        if (faults_.drop_after_packets != 0 && ++packets_received_ >= faults_.drop_after_packets) {
            note("dropping the link after " + std::to_string(packets_received_) + " packets");
            dropped_ = true;
            return;
        }
        // Marks the host as having spoken before the packet is handled, so any complete packet
        // clears a heartbeat pause.
        heartbeat_.host_spoke();
        handle(packet, now);
    }
    if (end() != LinkEnd::Open) return;
    send_heartbeat_if_due(now);
    // Samples gathered here wait the same reply delay as answers.
    collect_samples(now, now + faults_.reply_delay);
}

void ModuleLink::handle(const Packet& packet, TimePoint now) {
    // The later of the reply delay and the thaw time. With now at 0 ms, a 50 ms delay and
    // frozen_until() at 200 ms, the answer is due at 200 ms.
    TimePoint due = std::max(now + faults_.reply_delay, module_.frozen_until());
    if (packet.address == kSyncAddress) {
        if (!packet.data.empty()) {
            note("sync request with data ignored");
        } else if (!faults_.silent_to_sync) {
            // Only an empty sync packet is answered, with an empty packet from the module's own
            // address.
            queue(Packet{module_.address(), {}}, due);
        }
        return;
    }
    if (packet.address == kForceRouteAddress) return;
    if (packet.address != module_.address()) {
        if (Module* routed = module_.routed_module(packet.address)) {
            handle_routed(*routed, packet, now);
        } else {
            note("packet for address " + std::to_string(packet.address) + " ignored");
        }
        return;
    }
    if (!packet.data.empty() && packet.data[0] == kHeartbeatCommand) {
        // The size test comes first, so data[1] is read only from a packet of heartbeat length.
        if (packet.data.size() != kHeartbeatLength || !heartbeat_.answer(packet.data[1])) {
            note("heartbeat answer that answers nothing ignored");
        }
        return;
    }
    // The link's own state_ goes with packets for the module itself, while routed modules use the
    // state kept per address.
    answer(module_, state_, packet, now);
}

// A routed module sends no heartbeats of its own (the router's link has them), so it has none to
// be answered; while a restart keeps it away it answers nothing at all.
void ModuleLink::handle_routed(Module& routed, const Packet& packet, TimePoint now) {
    if (!routed.present(now)) {
        note("routed module " + std::to_string(packet.address) + " is away: not answered");
        return;
    }
    if (!packet.data.empty() && packet.data[0] == kHeartbeatCommand) {
        note("heartbeat answer for a routed module ignored");
        return;
    }
    answer(routed, routed_state(routed), packet, now);
}

void ModuleLink::answer(Module& module, LinkState& state, const Packet& packet, TimePoint now) {
    std::vector<Packet> replies;
    LinkContext context{module, state, now, observer_};
    // The module fills replies, and it can ask for the link to be dropped through the context.
    module.handle(context, packet, replies);
    if (context.drop_link) {
        // Replies gathered before the drop request are thrown away unsent.
        dropped_ = true;
        return;
    }
    // A frozen module sends its answers once it thaws, in the order they were asked for.
    const TimePoint due = std::max(now + faults_.reply_delay, module.frozen_until());
    for (Packet& reply : replies) queue(std::move(reply), due);
}

LinkState& ModuleLink::routed_state(Module& routed) {
    // A routed module seen for the first time gets a fresh state. One whose generation changed
    // since its last packet gets its state reset, and the new generation is stored for the next
    // comparison.
    auto [entry, added] = routed_states_.try_emplace(routed.address());
    if (added || entry->second.module_generation != routed.generation()) {
        entry->second = RoutedLinkState{LinkState{}, routed.generation()};
    }
    return entry->second.state;
}

bool ModuleLink::streaming() const {
    if (state_.streams.streaming()) return true;
    for (const auto& [address, routed] : routed_states_) {
        if (routed.state.streams.streaming()) return true;
    }
    return false;
}

void ModuleLink::send_heartbeat_if_due(TimePoint now) {
    // Heartbeats wait while the module is frozen. The pause note is written only when the monitor
    // moves from running to paused.
    if (now < module_.frozen_until()) return;
    bool was_paused = heartbeat_.paused();
    std::optional<uint8_t> value = heartbeat_.due(now, module_.settings().heartbeat_interval);
    if (value) queue(Packet{module_.address(), {kHeartbeatCommand, *value}}, now);
    if (!was_paused && heartbeat_.paused()) note("heartbeats unanswered: paused until the host speaks");
}

void ModuleLink::collect_samples(TimePoint now, TimePoint due) {
    if (!streaming()) return;
    std::vector<Packet> samples;
    LinkContext context{module_, state_, now, observer_};
    if (state_.streams.streaming()) collect_stream_samples(context, samples);
    for (auto& [address, routed] : routed_states_) {
        Module* module = module_.routed_module(address);
        // Routed modules that are not streaming or are away during a restart contribute no samples
        // this round.
        if (!routed.state.streams.streaming() || !module->present(now)) continue;
        LinkContext routed_context{*module, routed_state(*module), now, observer_};
        collect_stream_samples(routed_context, samples);
    }
    for (Packet& sample : samples) queue(std::move(sample), due);
    // The next check is scheduled from now, whether or not any sample was produced.
    next_stream_check_ = now + kStreamCheckInterval;
}

void ModuleLink::tick(TimePoint now) {
    if (end() != LinkEnd::Open) return;
    send_heartbeat_if_due(now);
    if (now >= next_stream_check_) collect_samples(now, now);
}

void ModuleLink::queue(Packet packet, TimePoint due) {
    // Each packet is charged two bytes beyond its data, the same amount take_output() gives back.
    // With 65530 bytes queued, a packet with 5 data bytes (7 in all) would pass 65536 and is
    // dropped.
    size_t size = packet.data.size() + 2;
    if (queued_bytes_ + size > kMaxQueuedOutputBytes) {
        note("output queue full: packet dropped");
        return;
    }
    queued_bytes_ += size;
    output_.push_back(QueuedPacket{std::move(packet), due});
}

std::vector<uint8_t> ModuleLink::take_output(TimePoint now) {
    std::vector<uint8_t> bytes;
    if (dropped_) return bytes;
    // Stops at the first packet not yet due, so packets leave strictly in queue order even if a
    // later one is due sooner.
    while (!output_.empty() && output_.front().due <= now) {
        const Packet& packet = output_.front().packet;
        if (observer_ != nullptr) observer_->packet_sent(packet);
        append_wire_bytes(packet, bytes);
        queued_bytes_ -= packet.data.size() + 2;
        output_.pop_front();
    }
    return bytes;
}

std::optional<TimePoint> ModuleLink::next_deadline(bool output_can_be_taken) const {
    std::optional<TimePoint> deadline;
    auto consider = [&deadline](TimePoint candidate) {
        if (!deadline || candidate < *deadline) deadline = candidate;
    };
    if (output_can_be_taken && !output_.empty()) consider(output_.front().due);
    // Once the link has ended, only pending output can need a wake-up. Heartbeats and stream
    // checks are no longer considered.
    if (end() != LinkEnd::Open) return deadline;
    // A frozen module sends no heartbeat before it thaws.
    if (auto heartbeat = heartbeat_.next_deadline()) consider(std::max(*heartbeat, module_.frozen_until()));
    if (streaming()) consider(next_stream_check_);
    return deadline;
}

}  // namespace virtual_module
