#include "LpcIspSimulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

constexpr std::chrono::milliseconds kReadyTimeout{5000};
constexpr std::chrono::milliseconds kStopTimeout{3000};
constexpr std::chrono::milliseconds kWaitStep{5};

std::vector<uint8_t> read_binary(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

LpcIspSimulator::LpcIspSimulator(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {built_program("lpc-isp-sim"), "--exit-on-stdin-close", "--dump",
                                        scratch_.path()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string error_file = scratch_.file("stderr.txt");
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        int error_fd = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (error_fd >= 0) dup2(error_fd, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& argument : command) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    stdin_write_ = input[1];

    std::string text;
    auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (text.find("ready\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watched{output[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        ssize_t count = ::read(output[0], buffer, sizeof buffer);
        if (count <= 0) break;
        text.append(buffer, static_cast<size_t>(count));
    }
    ::close(output[0]);
    std::istringstream lines(text);
    std::string key;
    while (lines >> key) {
        if (key == "pty") lines >> pty_path_;
    }
    if (text.find("ready\n") == std::string::npos || pty_path_.empty()) {
        std::string errors = error_output();
        stop();
        throw std::runtime_error("lpc-isp-sim did not get ready: " + errors);
    }
}

LpcIspSimulator::~LpcIspSimulator() { stop(); }

std::string LpcIspSimulator::error_output() const {
    std::ifstream file(scratch_.file("stderr.txt"));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool LpcIspSimulator::stop() {
    if (pid_ <= 0) return !flash_.empty();
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kWaitStep);
    }
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (stdin_write_ >= 0) ::close(stdin_write_);
    stdin_write_ = -1;

    flash_ = read_binary(scratch_.file("flash.bin"));
    ram_ = read_binary(scratch_.file("ram.bin"));
    std::ifstream wire(scratch_.file("wire.txt"));
    std::string key, value;
    while (wire >> key >> value) {
        if (key == "host-to-device") bytes_from_host_ = std::stoull(value);
        if (key == "device-to-host") bytes_to_host_ = std::stoull(value);
        if (key == "started") started_ = value == "yes";
    }
    return !flash_.empty();
}

}  // namespace test_support
