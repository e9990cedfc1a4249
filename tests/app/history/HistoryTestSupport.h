// What the history's tests share: the sqlite3 command-line tool, which reads a history as an
// operator (or a checking script) would, and writers in child processes of their own.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ProcessRunner.h"

namespace history_test {

// The output of `sqlite3 -batch PATH SQL`, one line per row, columns separated by "|". The
// tool's own failures come back as its standard error after "error: ".
inline std::string sqlite(const std::string& path, const std::string& sql) {
    const test_support::ProcessResult result = test_support::run_process({"/usr/bin/env", "sqlite3", "-batch", path, sql});
    if (result.exit_status != 0) return "error: " + result.err;
    return result.out;
}

// A child process running body, ended with _exit so nothing of the test's own runs in it.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<void()>& body) {
        pid_ = fork();
        if (pid_ == 0) {
            body();
            _exit(0);
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void kill_now() { kill(pid_, SIGKILL); }
    // The exit status, or 128 + the signal that ended it.
    int wait() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace history_test
