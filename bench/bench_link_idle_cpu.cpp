// CPU time the process spends while 1, 10 and 50 links stay connected and idle, over TCP and over
// serial lines (the virtual modules' pseudo-terminals), each module sending a heartbeat every
// second and the links answering them: an idle link should wake only for its heartbeats. Voluntary
// context switches of the process count its threads' wake-ups. Emulated USB links are measured by
// bench_usb_emulation's run of the bus, not here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VirtualModuleRunner.h"
#include "qLink.h"

namespace {

constexpr auto IDLE_TIME = std::chrono::seconds(4);
constexpr uint32_t SERIAL_BAUD = 115200;
constexpr uint32_t FIRST_SERIAL = 0x4E560100;
const int LINK_COUNTS[] = {1, 10, 50};

struct Usage {
    double cpu_seconds = 0;
    long wakeups = 0;  // voluntary context switches: a thread blocked and was woken again
};

Usage usage_now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
}

enum class Kind { Tcp, Serial };

void measure(Kind kind, int count, std::vector<std::unique_ptr<VirtualModuleRunner>>& modules) {
    std::vector<qLinkID> links;
    for (int i = 0; i < count; ++i) {
        const VirtualModuleRunner& module = *modules[static_cast<size_t>(i)];
        qLinkID id = kind == Kind::Tcp
                         ? qLink_CreateTCPIP(htonl(INADDR_LOOPBACK), module.tcp_port())
                         : qLink_CreateSerial(FIRST_SERIAL + static_cast<uint32_t>(i), module.pty_path().c_str(),
                                              SERIAL_BAUD);
        if (id != 0) links.push_back(id);
    }
    // Let the links settle (serial links start and synchronise) before the idle time counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Usage before = usage_now();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(IDLE_TIME);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Usage after = usage_now();
    int running = 0;
    for (qLinkID id : links) running += qLink_GetStatus(id) == qLinkStatusRunning ? 1 : 0;
    for (qLinkID& id : links) qLink_Destroy(&id);

    double used = after.cpu_seconds - before.cpu_seconds;
    double per_link_percent = links.empty() ? 0 : 100.0 * used / elapsed / static_cast<double>(links.size());
    double wakeups_per_link = links.empty() ? 0 : static_cast<double>(after.wakeups - before.wakeups) / elapsed /
                                                       static_cast<double>(links.size());
    printf("    %-6s %2d links (%2d running)  %.4f %% of a core in all, %.5f %% per link, %5.2f wake-ups/s per link\n",
           kind == Kind::Tcp ? "TCP" : "serial", count, running, 100.0 * used / elapsed, per_link_percent,
           wakeups_per_link);
}

}  // namespace

int main() {
    printf("Idle links, %.0f s each, heartbeats every second from every module\n",
           std::chrono::duration<double>(IDLE_TIME).count());
    std::vector<std::unique_ptr<VirtualModuleRunner>> modules;
    for (int i = 0; i < LINK_COUNTS[2]; ++i) {
        char serial[16];
        snprintf(serial, sizeof serial, "%08X", FIRST_SERIAL + static_cast<uint32_t>(i));
        modules.push_back(std::make_unique<VirtualModuleRunner>(
            std::vector<std::string>{"--tcp", "127.0.0.1:0", "--pty", "--serial", serial, "--heartbeat-ms", "1000"}));
        if (!modules.back()->ready()) {
            printf("virtual-module did not start; is it built (build/virtual-module)?\n");
            return 0;
        }
    }
    for (Kind kind : {Kind::Tcp, Kind::Serial}) {
        for (int count : LINK_COUNTS) measure(kind, count, modules);
    }
    return 0;
}
