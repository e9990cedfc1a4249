/*
 * Serves scripted HTTP answers from a background thread. serve() accepts one connection at a time.
 * answer() reads the request head, records its target under the mutex, and writes the next
 * scripted status and body, either whole, chunked or stalled partway. The destructor sets
 * stopping_ and joins, and each wait polls in POLL_MS steps and rechecks stopping_.
 */
#include "ScriptedHttpServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace test_support {

namespace {

constexpr int POLL_MS = 20;
constexpr std::chrono::milliseconds CHUNK_PAUSE{30};

const char* reason(long status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

void send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t count = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        // A failed send ends the write silently, and MSG_NOSIGNAL keeps a closed peer from raising
        // SIGPIPE.
        if (count <= 0) return;
        sent += static_cast<size_t>(count);
    }
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(std::vector<ScriptedAnswer> answers) : answers_(std::move(answers)) {
    if (answers_.empty()) throw std::invalid_argument("no scripted answer");
    thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stopping_ = true;
    thread_.join();
}

std::string ScriptedHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
}

std::vector<std::string> ScriptedHttpServer::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

void ScriptedHttpServer::serve() {
    size_t next = 0;
    while (!stopping_) {
        int connection = listener_.accept_descriptor(std::chrono::milliseconds(POLL_MS));
        if (connection < 0) continue;
        // Answers are used in order, and the last one repeats for every later connection; with
        // three answers, the fourth and fifth connections get the third.
        const ScriptedAnswer& scripted = answers_[std::min(next, answers_.size() - 1)];
        ++next;
        answer(connection, scripted);
        close(connection);
    }
}

void ScriptedHttpServer::wait_for_close(int connection) {
    while (!stopping_) {
        struct pollfd ready = {connection, POLLIN, 0};
        if (poll(&ready, 1, POLL_MS) <= 0) continue;
        char buffer[256];
        // Anything the client sends is discarded; recv returning 0 or an error means the client
        // closed.
        if (recv(connection, buffer, sizeof buffer, 0) <= 0) return;
    }
}

void ScriptedHttpServer::answer(int connection, const ScriptedAnswer& scripted) {
    // Read the request head; a GET has no body.
    std::string request;
    // Reads until the blank line that ends the head; a client that closes first gets no answer and
    // no recorded target.
    while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
        struct pollfd ready = {connection, POLLIN, 0};
        if (poll(&ready, 1, POLL_MS) <= 0) continue;
        char buffer[1024];
        ssize_t count = recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) return;
        request.append(buffer, static_cast<size_t>(count));
    }
    // The target is the text between the first two spaces of the request line, for example /a/b
    // from "GET /a/b HTTP/1.1".
    size_t target_start = request.find(' ');
    size_t target_end = request.find(' ', target_start + 1);
    if (target_start != std::string::npos && target_end != std::string::npos) {
        std::lock_guard lock(mutex_);
        targets_.push_back(request.substr(target_start + 1, target_end - target_start - 1));
    }

    std::string head = "HTTP/1.1 " + std::to_string(scripted.status) + " " + reason(scripted.status) +
                       "\r\nContent-Type: text/plain\r\nConnection: close\r\n";
    if (scripted.chunks <= 0) {
        // Content-Length announces the whole body while only the first stall_after bytes go out,
        // which leaves the client waiting for the rest.
        send_all(connection, head + "Content-Length: " + std::to_string(scripted.body.size()) + "\r\n\r\n" +
                                 scripted.body.substr(0, scripted.stall_after));
        // The connection is then held until the client closes it or the server stops.
        if (scripted.stall_after < scripted.body.size()) wait_for_close(connection);
        return;
    }
    send_all(connection, head + "Transfer-Encoding: chunked\r\n\r\n");
    // The size is rounded up so that at most `chunks` pieces cover the body; a 10-byte body in 3
    // chunks goes out as 4, 4 and 2 bytes.
    size_t piece = (scripted.body.size() + static_cast<size_t>(scripted.chunks) - 1) / static_cast<size_t>(scripted.chunks);
    for (size_t start = 0; start < scripted.body.size(); start += piece) {
        std::string chunk = scripted.body.substr(start, piece);
        char size_line[32];
        snprintf(size_line, sizeof size_line, "%zX\r\n", chunk.size());
        send_all(connection, size_line + chunk + "\r\n");
        std::this_thread::sleep_for(CHUNK_PAUSE);
    }
    // A zero-size chunk followed by a blank line ends the chunked body.
    send_all(connection, "0\r\n\r\n");
}

}  // namespace test_support
