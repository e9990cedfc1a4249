/*
 * Each pass of serve() runs in a fixed order: follow_module_restart() notices restarts and writes
 * the memory dump, reopen_listener() brings the listener back, and service() ticks each link,
 * writes its output and ends it on a drop or restart. Closed connections are then removed, and one
 * pollfd list is built in the order stop signals, standard input, connections, listener, discovery
 * socket; the dispatch after poll() walks the same order. Connections carry their own link and
 * unwritten bytes, while the listener, the pseudo-terminal and listen_again_at_ are shared by
 * every connection. start() must run before run(), which writes the memory dump once serving ends.
 */
#include "Server.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "MemoryDump.h"
#include "SystemError.h"

namespace virtual_module {

namespace {

// Only TCP connections count toward this limit; the pseudo-terminal connection is left out by the
// count in accept_connections().
constexpr size_t kMaxConnections = 8;
// A host that sends faster than it reads is held back by not reading from it while this much output
// waits; the read chunk is small enough that the answers to one chunk still fit in the link's queue.
constexpr size_t kInputPauseBytes = 16 * 1024;
constexpr size_t kReadChunk = 1024;
constexpr const char* kPtyName = "pty";
// A pseudo-terminal's master does not always report room again once the host reads, so bytes that
// could not be written are retried this often as well as on POLLOUT.
constexpr std::chrono::milliseconds kBlockedWriteRetry{10};
constexpr const char* kModuleName = "module";
constexpr const char* kDumpTemporarySuffix = ".partial";

// The flush pushes each line out at once, even when standard output is a pipe and would otherwise
// be block-buffered.
void print_line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

// Only references are kept, so the options, module and log must outlive the Server.
Server::Server(const Options& options, Module& module, const TraceLog& log)
    : options_(options), module_(module), log_(log) {}

Server::~Server() = default;

void Server::start() {
    // The stop signals arrive as readable data, so the loop ends cleanly between two steps.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) throw system_error("cannot block the stop signals");
    // The signals are blocked first so that their default action no longer ends the process; only
    // then do they show up as readable data on this descriptor.
    stop_signals_ = FileDescriptor(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!stop_signals_.valid()) throw system_error("cannot watch the stop signals");
    signal(SIGPIPE, SIG_IGN);  // a host that went away shows up as a write error instead

    if (options_.tcp) {
        // The port is read back from the listener, so a requested port of 0 becomes the port
        // actually bound, and a later reopen_listener() uses that same port.
        listener_.emplace(*options_.tcp);
        tcp_port_ = listener_->port();
        print_line("tcp " + listener_->address() + " " + std::to_string(tcp_port_));
    }
    if (options_.pty) {
        // The pseudo-terminal connection keeps an empty fd; its reads and writes go through
        // pty_->fd().
        pty_ = std::make_unique<PseudoTerminal>();
        Connection connection;
        connection.name = kPtyName;
        connection.pseudo_terminal = true;
        open_link(connection);
        connections_.push_back(std::move(connection));
        print_line("pty " + pty_->path());
    }
    if (options_.discovery_interface) {
        const ModuleIdentity& identity = module_.identity();
        // The answer carries the module's address, the listener's port, its serial number and its
        // model.
        discovery_.emplace(*options_.discovery_interface,
                           DiscoveryAnswer{identity.address, listener_->port(), identity.serial_number, identity.model});
        print_line("discovery " + *options_.discovery_interface + " " + std::to_string(kDiscoveryRequestPort));
    }
    print_line("ready");
}

// Clearing pending and written means a link reopened after a restart never sends bytes that were
// left over from the previous link.
void Server::open_link(Connection& connection) {
    connection.trace = std::make_unique<LinkTrace>(log_, connection.name);
    connection.link = std::make_unique<ModuleLink>(module_, options_.faults, std::chrono::steady_clock::now(),
                                                   connection.trace.get());
    connection.pending.clear();
    connection.written = 0;
}

// The loop accepts until the listener gives back an invalid descriptor. Refused peers still use up
// a number: if tcp3 is refused, the next accepted connection is named tcp4.
void Server::accept_connections() {
    for (;;) {
        std::string peer;
        FileDescriptor fd = listener_->accept(peer);
        if (!fd.valid()) return;
        std::string name = "tcp" + std::to_string(++connections_made_);
        size_t tcp_connections = static_cast<size_t>(std::count_if(
            connections_.begin(), connections_.end(), [](const Connection& c) { return !c.pseudo_terminal; }));
        if (tcp_connections >= kMaxConnections) {
            log_.line(name, "-- refused " + peer + ": too many connections");
            continue;
        }
        // A host that connects while the module is away after a restart is turned away, just as
        // the closed listener would turn it away.
        if (!module_.present(std::chrono::steady_clock::now())) {
            log_.line(name, "-- refused " + peer + ": the module is away");
            continue;
        }
        Connection connection;
        connection.fd = std::move(fd);
        connection.name = name;
        open_link(connection);
        log_.line(name, "-- connected from " + peer);
        connections_.push_back(std::move(connection));
    }
}

// Counts unwritten pending bytes plus the link's queued output. For example, with pending 20000
// and written 5000 there are 15000 unwritten bytes; with 2000 queued the total is 17000, which is
// at least 16384, so input waits.
bool Server::holding_back(const Connection& connection) const {
    return connection.pending.size() - connection.written + connection.link->queued_output_bytes() >= kInputPauseBytes;
}

// Reads chunks until the socket has nothing more to give or output backs up; a read of 0 means the
// host closed its end.
void Server::read_from(Connection& connection) {
    int fd = connection.pseudo_terminal ? pty_->fd() : connection.fd.get();
    uint8_t buffer[kReadChunk];
    while (!holding_back(connection)) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            connection.link->receive(buffer, static_cast<size_t>(count), std::chrono::steady_clock::now());
            // The rest of the input is left unread; service() sees the Dropped end on the next
            // pass and calls drop().
            if (connection.link->end() == LinkEnd::Dropped) return;
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
        close(connection, count == 0 ? "closed by the host" : "read failed");
        return;
    }
}

// Writing resumes at the offset written, so a partial write keeps its place; once everything is
// out the buffer is emptied, which lets service() take new output.
void Server::write_pending(Connection& connection) {
    int fd = connection.pseudo_terminal ? pty_->fd() : connection.fd.get();
    while (connection.written < connection.pending.size()) {
        ssize_t count = ::write(fd, connection.pending.data() + connection.written, connection.pending.size() - connection.written);
        if (count > 0) {
            connection.written += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
        close(connection, "write failed");
        return;
    }
    connection.pending.clear();
    connection.written = 0;
}

// Output is taken only when the previous batch is fully written, which keeps the bytes in order. A
// restart ends the connection only after both pending and the link's own output are empty, so the
// host receives the last answer first.
void Server::service(Connection& connection, TimePoint now) {
    ModuleLink& link = *connection.link;
    link.tick(now);
    if (link.end() == LinkEnd::Dropped) {
        drop(connection, now);
        return;
    }
    if (connection.pending.empty()) connection.pending = link.take_output(now);
    write_pending(connection);
    if (connection.closed || link.end() != LinkEnd::Restarted) return;
    if (!connection.pending.empty() || link.output_pending()) return;
    if (connection.pseudo_terminal) {
        // The serial line stays and the link starts over once the module is back; what the host
        // sends meanwhile is lost, as it is to a module that is restarting.
        if (gone_for_good()) {
            close(connection, "module gone for good");
        } else if (module_.present(now)) {
            log_.line(connection.name, "-- module restarted");
            open_link(connection);
        }
    } else if (options_.reset_on_restart) {
        // No linger: the close sends a reset instead of the orderly end of the connection.
        linger abort{1, 0};
        setsockopt(connection.fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(connection, "module restarted: connection reset");
    } else {
        close(connection, "module restarted");
    }
}

// The closed check keeps a second drop from logging again or moving the reopen time. The listener
// is closed only if it is open, so a drop while it is already closed does not set
// listen_again_at_.
void Server::drop(Connection& connection, TimePoint now) {
    if (connection.closed) return;
    // The listener goes first: a host that sees its connection end must find nobody listening.
    const auto away = options_.faults.away_after_drop;
    if (away.count() > 0 && listener_) {
        listener_.reset();
        listen_again_at_ = now + away;
        log_.line(kModuleName, "-- listener closed for " + std::to_string(away.count()) + " ms after the drop");
    }
    if (options_.reset_on_drop && !connection.pseudo_terminal) {
        // A linger of zero makes the close send a reset, as it does for a restart in service().
        linger abort{1, 0};
        setsockopt(connection.fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(connection, "dropped by the fault switch: connection reset");
    } else {
        close(connection, "dropped by the fault switch");
    }
}

// Marking closed instead of erasing keeps the loops over connections_ valid; serve() removes
// closed entries before the next poll.
void Server::close(Connection& connection, const std::string& reason) {
    if (connection.closed) return;
    connection.closed = true;
    log_.line(connection.name, "-- " + reason);
    if (connection.pseudo_terminal) pty_.reset();  // the host sees the serial port go away
    connection.fd.reset();
}

// Takes the earliest of: a 10 ms retry for any connection with unwritten bytes, each link's next
// deadline, the listener's reopen time and the module's future return. -1 makes poll() wait with
// no timeout.
int Server::poll_timeout(TimePoint now) const {
    std::optional<TimePoint> earliest;
    for (const Connection& connection : connections_) {
        if (!connection.pending.empty() && (!earliest || now + kBlockedWriteRetry < *earliest)) {
            earliest = now + kBlockedWriteRetry;
        }
        // A connection still writing waits for the socket to take bytes, not for the link's output.
        auto deadline = connection.link->next_deadline(connection.pending.empty());
        if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
    }
    if (listen_again_at_ && (!earliest || *listen_again_at_ < *earliest)) earliest = listen_again_at_;
    // A module away after a restart is to be served again (listener, serial link) when it is back.
    const auto& restart = module_.last_restart();
    // A back_at that has already passed is skipped; counting it would return 0 on every pass and
    // keep the loop spinning.
    if (restart && restart->back_at && now < *restart->back_at && (!earliest || *restart->back_at < *earliest)) {
        earliest = restart->back_at;
    }
    if (!earliest) return -1;
    if (*earliest <= now) return 0;
    // Rounding up keeps poll() from waking just before the deadline, because 2.3 ms ahead becomes
    // 3. The wait is capped at 60000 ms.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now);
    return static_cast<int>(std::min<int64_t>(wait.count(), 60000));
}

// True when the last restart left back_at empty, which Module::restart() does for the reason named
// by never_back_after.
bool Server::gone_for_good() const {
    const auto& restart = module_.last_restart();
    return restart && !restart->back_at;
}

// The dump follows a restart of any module, routed modules included, while the log and the
// transports follow only this module's generation. With a router at generation 1 and a routed
// module at 2, a routed restart raises the sum to 4 and writes a dump but logs nothing here.
void Server::follow_module_restart(TimePoint now) {
    if (restarts_so_far() != restarts_dumped_) {
        restarts_dumped_ = restarts_so_far();
        write_memory_dump();
    }
    if (module_.generation() == generation_seen_) return;
    generation_seen_ = module_.generation();
    const ModuleRestart& restart = *module_.last_restart();
    char serial[16];
    // The serial number is zero-padded to eight upper-case hex digits.
    std::snprintf(serial, sizeof serial, "%08X", restart.serial_number);
    std::string when = !restart.back_at ? "never back"
                                        : "back in " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                          *restart.back_at - restart.at).count()) + " ms";
    log_.line(kModuleName, std::string("-- restarted (") + restart_reason_text(restart.reason) + "): " + when +
                               " as serial number " + serial);
    if (discovery_) discovery_->set_serial_number(restart.serial_number);
    // reopen_listener() brings the listener back on a later pass, once present() is true again.
    if (listener_ && !module_.present(now)) {
        listener_.reset();
        log_.line(kModuleName, "-- listener closed while the module is away");
    }
    // The discovery socket closes once the module will not come back.
    if (gone_for_good()) discovery_.reset();
}

void Server::reopen_listener(TimePoint now) {
    // Listening again needs a TCP option, no open listener, no earlier failure and a module that
    // is present.
    if (!options_.tcp || listener_ || listener_lost_ || !module_.present(now)) return;
    if (listen_again_at_ && now < *listen_again_at_) return;
    listen_again_at_.reset();
    try {
        // tcp_port_ is used instead of the configured port, so the port a host saw before the
        // restart is the one it finds again.
        listener_.emplace(TcpEndpoint{options_.tcp->address, tcp_port_});
        log_.line(kModuleName, "-- back: listening again on port " + std::to_string(tcp_port_));
    } catch (const std::exception& failure) {
        // Like a module whose network did not come back: it stays off the network; the rest goes on.
        listener_lost_ = true;
        log_.line(kModuleName, std::string("-- cannot listen again: ") + failure.what());
    }
}

// Sums the generation of this module and of the modules directly behind it; any restart among them
// raises the sum by one.
uint64_t Server::restarts_so_far() const {
    uint64_t restarts = module_.generation();
    for (const auto& [address, routed] : module_.routed_modules()) restarts += routed->generation();
    return restarts;
}

// Written whole under another name and then renamed, so a reader never sees half a dump.
void Server::write_memory_dump() {
    if (!options_.dump_flash) return;
    const std::string& path = *options_.dump_flash;
    std::string partial = path + kDumpTemporarySuffix;
    {
        // The inner block closes the stream before the rename, so every byte is in the file when
        // it takes the final name.
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << memory_dump_text(module_);
        // On failure the partial file stays and any earlier dump under the final name is left
        // untouched.
        if (!file.flush()) {
            log_.line(kModuleName, "-- cannot write " + partial);
            return;
        }
    }
    // On one filesystem, rename() replaces the old file in a single step.
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        log_.line(kModuleName, "-- cannot write " + path + ": " + std::strerror(errno));
    }
}

int Server::run() {
    // The dump is written whatever status serve() returns.
    int status = serve();
    write_memory_dump();
    return status;
}

int Server::serve() {
    for (;;) {
        TimePoint now = std::chrono::steady_clock::now();
        follow_module_restart(now);
        reopen_listener(now);
        for (Connection& connection : connections_) service(connection, now);
        // Connections closed by service() go now, so none of them reaches the pollfd list.
        connections_.remove_if([](const Connection& connection) { return connection.closed; });

        std::vector<pollfd> watched;
        // The stop-signal entry is always at index 0, and standard input is at index 1 only when
        // that option is set; the dispatch below relies on these positions.
        watched.push_back({stop_signals_.get(), POLLIN, 0});
        if (options_.exit_on_stdin_close) watched.push_back({STDIN_FILENO, POLLIN, 0});
        size_t first_connection = watched.size();
        for (const Connection& connection : connections_) {
            int fd = connection.pseudo_terminal ? pty_->fd() : connection.fd.get();
            // A held-back connection asks for no events, but poll() still reports POLLHUP and
            // POLLERR for it.
            short events = holding_back(connection) ? 0 : POLLIN;
            if (!connection.pending.empty()) events |= POLLOUT;
            watched.push_back({fd, events, 0});
        }
        if (listener_) watched.push_back({listener_->fd(), POLLIN, 0});
        if (discovery_) watched.push_back({discovery_->fd(), POLLIN, 0});

        if (::poll(watched.data(), watched.size(), poll_timeout(now)) < 0) {
            if (errno == EINTR) continue;
            std::perror("virtual-module: poll");
            return 1;
        }
        // Any event on the signal descriptor ends serving with status 0, without reading the
        // signal.
        if (watched[0].revents != 0) return 0;
        if (options_.exit_on_stdin_close && watched[1].revents != 0) {
            char discard[256];
            // Input on standard input is thrown away; end of input or a read error stops serving.
            if (::read(STDIN_FILENO, discard, sizeof discard) <= 0) return 0;
        }
        // New connections are accepted only after this loop, so the list still matches the pollfd
        // entries while it runs.
        size_t position = first_connection;
        for (Connection& connection : connections_) {
            short events = watched[position++].revents;
            // A hang-up or error goes through read_from(), whose read returns 0 or fails and then
            // closes the connection.
            if (events & (POLLIN | POLLHUP | POLLERR)) read_from(connection);
            if (!connection.closed && (events & POLLOUT)) write_pending(connection);
        }
        if (listener_ && watched[position++].revents != 0) accept_connections();
        if (discovery_ && watched[position].revents != 0) {
            // While the module is away, requests are still taken off the socket but not answered,
            // so the socket does not stay readable.
            if (module_.present(std::chrono::steady_clock::now())) {
                discovery_->answer_waiting_requests(log_);
            } else {
                discovery_->ignore_waiting_requests(log_);
            }
        }
    }
}

}  // namespace virtual_module
