// What the link sharing server costs and what it carries. Two identical virtual modules sit on the
// emulated USB bus: one is reached directly, the other through a sharing server (a client link,
// the server's broker, then the USB link). The UEI round trip of each is measured in alternating
// batches (direct, shared, direct, shared ...) and their ratio given as a median with its spread.
// Then 1, 2, 4 and 8 client links read through the one server at once, in alternating order too,
// and the total reads per second are compared with one client's. The CPU time all threads spend
// on one read is printed beside each figure: where it is as large as the time per read, the CPUs
// are the limit, not the waits.
//
// The whole run is made twice in child processes: pinned to one CPU (every thread shares it) and
// free. The server answers discovery on the loopback multicast group, so each child runs in a
// network of its own. Figures only: the program never fails.
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "PreloadEnvironment.h"
#include "PrivateNetwork.h"
#include "UsbTestbed.h"
#include "VirtualModuleDevice.h"
#include "qModuleContract.h"

namespace {

using Clock = std::chrono::steady_clock;
using Tolveric::Lumenvane::Link;
using Tolveric::Lumenvane::qEtherConfig;

constexpr uint32_t DIRECT_SERIAL = 0x40F5849A;
constexpr uint32_t SHARED_SERIAL = 0x40F5849B;
constexpr uint8_t MODULE_ADDRESS = 2;
constexpr uint8_t optSERIAL_NUMBER = 9;
constexpr int ROUNDS = 9;           // batches of each kind, alternating
constexpr int BATCH = 60;           // round trips per batch
constexpr int WARM_UP = 30;
constexpr int CLIENT_COUNTS[] = {1, 2, 4, 8};
constexpr int READS_PER_RUN = 480;  // shared among the clients of one run
constexpr int THROUGHPUT_REPEATS = 5;
constexpr double ROUND_TRIP_BOUND = 1.5;  // shared / direct, at most
constexpr double THROUGHPUT_BOUND = 1.0;  // several clients / one client, at least

linkSpec usb_spec(uint32_t serial) {
    linkSpec spec{};
    spec.type = linkTypeUSB;
    spec.serialNumber = serial;
    spec.transport.usb.serialNumber = serial;
    return spec;
}

bool read_serial(Link& link) {
    uei request{};
    request.module = MODULE_ADDRESS;
    request.command = cmdSYSTEM;
    request.option = qUEI_OPERATION_GET | optSERIAL_NUMBER;
    request.specifier = qUEI_INDEX_REQUEST;
    request.type = ueiTypeVoid;
    if (link.sendUEI(request) != qErrNone) return false;
    uei reply = request;
    reply.option = optSERIAL_NUMBER;
    reply.specifier = 0;
    return link.receiveUEI(MODULE_ADDRESS, cmdSYSTEM, optSERIAL_NUMBER, 0, &reply) == qErrNone;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double batch_median_us(Link& link, int count, bool* complete, double* mean = nullptr) {
    std::vector<double> samples;
    for (int i = 0; i < count && *complete; ++i) {
        auto start = Clock::now();
        *complete = read_serial(link);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (mean != nullptr && !samples.empty()) {
        double sum = 0;
        for (double sample : samples) sum += sample;
        *mean = sum / static_cast<double>(samples.size());
    }
    return median(samples);
}

// CPU time of the whole process (every thread: clients, server, link, emulated bus and module).
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

struct Rate {
    double reads_per_second = 0;
    double cpu_us_per_read = 0;  // CPU time of all threads for one read
};

// Reads per second of `clients` client links reading at once.
Rate throughput(const linkSpec& server, int clients, bool* complete) {
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < clients; ++i) {
        links.push_back(std::make_unique<Link>(server, "client"));
        if (links.back()->connect() != qErrNone) {
            *complete = false;
            return {};
        }
    }
    std::vector<int> good(clients, 0);
    double cpu_before = process_cpu_seconds();
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            for (int read = 0; read < READS_PER_RUN / clients; ++read) good[i] += read_serial(*links[i]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = process_cpu_seconds() - cpu_before;
    int total = 0;
    for (int count : good) total += count;
    if (total != (READS_PER_RUN / clients) * clients) *complete = false;
    if (total == 0) return {};
    return {total / seconds, cpu * 1e6 / total};
}

int measure(const char* phase) {
    prctl(PR_SET_TIMERSLACK, 1);
    std::string problem = test_support::enter_private_network();
    if (!problem.empty()) {
        printf("  %s: no private network (%s); not measured\n", phase, problem.c_str());
        return 0;
    }
    usb_emulation::UsbTestbed bus;
    for (uint32_t serial : {DIRECT_SERIAL, SHARED_SERIAL}) {
        virtual_module::ModuleIdentity identity;
        identity.serial_number = serial;
        identity.model = 19;
        identity.heartbeat_interval = std::chrono::milliseconds(0);
        auto model = std::make_shared<usb_emulation::VirtualModuleDevice>(identity, virtual_module::LinkFaults{});
        bus.plug(model, model->usb_identity());
    }
    bool complete = true;
    {
        Link direct(usb_spec(DIRECT_SERIAL), "direct");
        qEtherConfig no_sharing;
        no_sharing.enabled = false;
        direct.setConfig(no_sharing);
        Link shared(usb_spec(SHARED_SERIAL), "shared");
        if (direct.connect() != qErrNone || shared.connect() != qErrNone) {
            printf("  %s: the emulated modules could not be reached\n", phase);
            return 0;
        }
        batch_median_us(direct, WARM_UP, &complete);
        batch_median_us(shared, WARM_UP, &complete);
        std::vector<double> direct_medians, shared_medians, ratios, direct_means, shared_means, direct_cpu, shared_cpu;
        for (int round = 0; round < ROUNDS && complete; ++round) {
            double direct_mean = 0, shared_mean = 0;
            double cpu = process_cpu_seconds();
            direct_medians.push_back(batch_median_us(direct, BATCH, &complete, &direct_mean));
            direct_cpu.push_back((process_cpu_seconds() - cpu) * 1e6 / BATCH);
            cpu = process_cpu_seconds();
            shared_medians.push_back(batch_median_us(shared, BATCH, &complete, &shared_mean));
            shared_cpu.push_back((process_cpu_seconds() - cpu) * 1e6 / BATCH);
            direct_means.push_back(direct_mean);
            shared_means.push_back(shared_mean);
            ratios.push_back(shared_medians.back() / direct_medians.back());
        }
        auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        printf("  %s: UEI round trip, %d alternating batches of %d\n", phase, ROUNDS, BATCH);
        printf("    direct USB link      median %7.1f us   (batch means: median %7.1f us; CPU %5.0f us/read)\n",
               median(direct_medians), median(direct_means), median(direct_cpu));
        printf("    through the server   median %7.1f us   (batch means: median %7.1f us; CPU %5.0f us/read)\n",
               median(shared_medians), median(shared_means), median(shared_cpu));
        if (!ratios.empty()) {
            printf("    shared / direct      median x%.2f  (spread x%.2f to x%.2f; goal: at most x%.2f: %s)\n",
                   median(ratios), *low, *high, ROUND_TRIP_BOUND, verdict(median(ratios) <= ROUND_TRIP_BOUND));
        }

        qEtherConfig config;
        shared.getConfig(&config);
        linkSpec server{};
        server.type = linkTypeQEther;
        server.transport.ip.address = config.networkInterface;
        server.transport.ip.port = config.port;
        // Per repetition the counts run in alternating order (1 2 4 8, then 8 4 2 1), and each
        // count's rate is set against one client's of the same repetition.
        std::vector<std::vector<Rate>> rates(std::size(CLIENT_COUNTS));
        for (int repeat = 0; repeat < THROUGHPUT_REPEATS && complete; ++repeat) {
            for (size_t i = 0; i < std::size(CLIENT_COUNTS); ++i) {
                size_t which = repeat % 2 == 0 ? i : std::size(CLIENT_COUNTS) - 1 - i;
                rates[which].push_back(throughput(server, CLIENT_COUNTS[which], &complete));
            }
        }
        printf("    reads per second through one server (%d reads per run, %d runs each; median, spread):\n",
               READS_PER_RUN, THROUGHPUT_REPEATS);
        for (size_t i = 0; i < std::size(CLIENT_COUNTS) && complete; ++i) {
            std::vector<double> per_second, cpu, against_one;
            for (size_t run = 0; run < rates[i].size(); ++run) {
                per_second.push_back(rates[i][run].reads_per_second);
                cpu.push_back(rates[i][run].cpu_us_per_read);
                double one = rates[0][run].reads_per_second;
                against_one.push_back(one > 0 ? rates[i][run].reads_per_second / one : 0);
            }
            auto [least, most] = std::minmax_element(against_one.begin(), against_one.end());
            printf("      %d client%s %6.0f /s  CPU %5.0f us/read  x%.2f of one client's (x%.2f to x%.2f)", CLIENT_COUNTS[i],
                   CLIENT_COUNTS[i] == 1 ? " " : "s", median(per_second), median(cpu), median(against_one), *least, *most);
            if (i == 0) {
                printf("\n");
            } else {
                printf("  goal: at least x%.2f: %s\n", THROUGHPUT_BOUND, verdict(median(against_one) >= THROUGHPUT_BOUND));
            }
        }
    }
    if (!complete) printf("    (a read failed: the figures above are cut short)\n");
    return 0;
}

void run_phase(const char* self, const char* phase) {
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        execl(self, self, "--phase", phase, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--phase") == 0) {
        if (strcmp(argv[2], "pinned") == 0) {
            // Before any thread exists, so that every thread of the run shares CPU 0.
            cpu_set_t cpu;
            CPU_ZERO(&cpu);
            CPU_SET(0, &cpu);
            sched_setaffinity(0, sizeof cpu, &cpu);
        }
        usb_emulation::ensure_running_under_preload(argv);
        if (!usb_emulation::preload_active()) return 0;
        return measure(argv[2]);
    }
    printf("Link sharing server over the emulated USB bus\n");
    run_phase("/proc/self/exe", "pinned");
    run_phase("/proc/self/exe", "free");
    return 0;
}
