/*
 * Runs a simulator as a child process with pipes on its standard input and output and its standard
 * error redirected into a file in a scratch directory. The constructor reads output lines until
 * "ready" and keeps them. When the child never prints that line, the constructor collects the
 * error file, stops the child and throws. The write end of the input pipe stays open for the
 * child's life and is closed by stop, which records the status from stop_child so that later calls
 * return it again.
 */
#include "SimulatorChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ProcessRunner.h"

namespace test_support {

namespace {

constexpr std::chrono::milliseconds kStopTimeout{3000};
constexpr const char* kErrorFile = "stderr.txt";

// Lines from fd until "ready", the end of output, or the deadline.
std::vector<std::string> read_until_ready(int fd, std::chrono::steady_clock::time_point deadline, bool& ready) {
    std::vector<std::string> lines;
    std::string partial;
    ready = false;
    while (!ready) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) break;
        partial.append(buffer, static_cast<size_t>(count));
        size_t end;
        while ((end = partial.find('\n')) != std::string::npos) {
            lines.push_back(partial.substr(0, end));
            partial.erase(0, end + 1);
            if (lines.back() == "ready") ready = true;
        }
    }
    return lines;
}

}  // namespace

SimulatorChild::SimulatorChild(const std::string& name, std::vector<std::string> command,
                               std::chrono::milliseconds ready_within) {
    const std::string error_file = scratch_.file(kErrorFile);
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        throw std::runtime_error("pipe");
    }
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The child goes with this process, even one that dies before it can close the pipe.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // When the parent died between fork and prctl, the death signal will never come; a changed
        // parent id catches that case, and the child exits with 127.
        if (getppid() != parent) _exit(127);
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        // The file is opened in the child, so each start truncates it; if it cannot be opened,
        // standard error stays inherited.
        int error_fd = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (error_fd >= 0) dup2(error_fd, STDERR_FILENO);
        std::vector<char*> argv;
        // argv points into the child's copy of command, which stays alive up to execv; command[0]
        // must be a path, since execv does no PATH search.
        for (std::string& argument : command) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    // The child's pipe ends are already closed at this point, so closing the parent's two ends
    // leaves nothing open on failure.
    if (pid_ < 0) {
        ::close(input[1]);
        ::close(output[0]);
        throw std::runtime_error("fork");
    }
    // Kept open so the child's standard input does not end; closing it in stop lets a simulator
    // watching its input exit.
    stdin_write_ = input[1];

    bool ready = false;
    lines_ = read_until_ready(output[0], std::chrono::steady_clock::now() + ready_within, ready);
    ::close(output[0]);
    if (!ready) {
        std::string errors = error_output();
        // The child is stopped here because a constructor that throws never runs the destructor.
        stop(kStopTimeout);
        throw std::runtime_error(name + " did not get ready: " + errors);
    }
}

SimulatorChild::~SimulatorChild() { stop(kStopTimeout); }

std::string SimulatorChild::error_output() const {
    std::ifstream file(scratch_.file(kErrorFile));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Once pid_ is -1 the recorded status is returned again, so a second stop or the destructor does
// nothing more.
int SimulatorChild::stop(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return exit_status_;
    exit_status_ = stop_child(pid_, timeout);
    pid_ = -1;
    if (stdin_write_ >= 0) ::close(stdin_write_);
    stdin_write_ = -1;
    return exit_status_;
}

}  // namespace test_support
