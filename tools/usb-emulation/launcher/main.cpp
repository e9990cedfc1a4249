// usb-testbed: runs a program against emulated modules on a USB bus of their own, the way
// umockdev-run does. The modules live in this process; the program runs as a child under
// umockdev's preload library, so its unmodified libusb finds them as real hardware.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <variant>
#include <vector>

#include "BootRomDump.h"
#include "BootRomHidDevice.h"
#include "BootRomWithLiveloader.h"
#include "LauncherOptions.h"
#include "MemoryDumpFile.h"
#include "ModuleDevice.h"
#include "PreloadEnvironment.h"
#include "TraceLog.h"
#include "UsbTestbed.h"

namespace {

// Exit statuses follow the shell's convention: 125 when the bus cannot be set up, 126 when the
// program cannot be started, 127 when it is not found, and 128 plus the signal number when a
// signal ends it.
constexpr int kExitSetupFailed = 125;
constexpr int kExitCannotRun = 126;
constexpr int kExitNotFound = 127;
constexpr int kSignalExitBase = 128;

// The running child's pid, shared with the signal handler. It is volatile sig_atomic_t so the
// handler reads it whole. A value of 0 means there is no child to signal.
volatile sig_atomic_t child_pid = 0;

// Whatever stops the launcher stops the program first, so the bus outlives its user.
void forward_signal(int signal_number) {
    if (child_pid > 0) kill(child_pid, signal_number);
}

// Starts the command with a PATH search, waits for it and returns its exit status, or 128 + N when
// signal N ends it: a child killed by SIGTERM (15) gives 143.
int run_child(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    // execvp wants non-const pointers. These point into `command`, which outlives the call, and
    // the list ends in the null pointer execvp needs.
    for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "usb-testbed: cannot start %s: %s\n", argv[0], std::strerror(errno));
        return kExitCannotRun;
    }
    if (child == 0) {
        execvp(argv[0], argv.data());
        const int error = errno;
        std::fprintf(stderr, "usb-testbed: cannot run %s: %s\n", argv[0], std::strerror(error));
        // Reached only when execvp has failed. _exit leaves the parent's atexit handlers and stdio
        // buffers alone. ENOENT becomes 127.
        _exit(error == ENOENT ? kExitNotFound : kExitCannotRun);
    }
    // Stored before the handlers are installed, so a forwarded signal always finds the pid. The
    // handlers are installed after the fork, so the child never has them.
    child_pid = child;
    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal_number, &action, nullptr);

    int status = 0;
    // sa_flags lacks SA_RESTART, so a forwarded signal makes waitpid fail with EINTR. The wait
    // then resumes until the child really ends.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return kExitCannotRun;
    }
    // Cleared once the child has been reaped, so a late signal is not sent to a pid that may since
    // have been reused.
    child_pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : kSignalExitBase + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    const usb_testbed::ParseResult parsed = usb_testbed::parse_launch_options(argc, argv);
    if (auto status = tool_options::exit_for_usage("usb-testbed", parsed, usb_testbed::launcher_usage_text())) return *status;
    const auto& options = std::get<usb_testbed::LaunchOptions>(parsed);

    virtual_module::TraceLog log(options.trace);
    std::vector<usb_testbed::ModuleDevice> devices;
    std::optional<usb_testbed::ModuleDevice> liveloader;
    std::shared_ptr<usb_emulation::BootRomHidDevice> boot_rom;
    try {
        // Modules are built before the bus exists, so a bad module spec (InvalidModule) is refused
        // as a command-line error with usage text rather than as a setup failure.
        for (const usb_testbed::ModuleSpec& spec : options.modules) devices.push_back(usb_testbed::make_module_device(spec, log));
        // Built only when there is a boot ROM. The boot-ROM branch below relies on this when it
        // dereferences `liveloader`.
        if (options.boot_rom) liveloader = usb_testbed::make_module_device(options.boot_rom->liveloader, log);
    } catch (const usb_testbed::InvalidModule& error) {
        return tool_options::refuse_command_line("usb-testbed", error.what(), usb_testbed::launcher_usage_text());
    }

    // The preload sleeps after every emulated ioctl; the child inherits the finer timer slack.
    prctl(PR_SET_TIMERSLACK, 1);
    int status = 0;
    try {
        // The bus lives only inside this block and is destroyed once the child has ended, before
        // the dumps below are written.
        usb_emulation::UsbTestbed bus;
        for (const usb_testbed::ModuleDevice& device : devices) {
            const usb_emulation::DeviceId id = bus.plug(device.model, device.identity);
            bus.set_faults(id, device.faults);
        }
        if (options.boot_rom) {
            boot_rom = std::make_shared<usb_emulation::BootRomHidDevice>(options.boot_rom->settings);
            if (options.boot_rom->rom_dump) {
                // The path is copied into the callback, which writes the ROM's state at the jump.
                // Its result is not checked, unlike the dump written at the end.
                boot_rom->on_jump([path = *options.boot_rom->rom_dump](const imx_boot_rom::BootRom& rom) {
                    imx_boot_rom::write_boot_rom_dump(path, rom);
                });
            }
            const usb_emulation::BootRomOnBus plugged = usb_emulation::plug_boot_rom_with_liveloader(
                bus, boot_rom, liveloader->model, liveloader->identity, options.boot_rom->liveloader_delay);
            bus.set_faults(plugged.liveloader, liveloader->faults);
        }
        usb_emulation::add_preload_to_environment();
        status = run_child(options.command);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "usb-testbed: %s\n", error.what());
        return kExitSetupFailed;
    }
    // The bus is gone, so nothing changes the modules any more: their memory as the program left it.
    for (const usb_testbed::ModuleDevice& device : devices) {
        if (device.dump_flash) usb_testbed::write_memory_dump(*device.dump_flash, device.module->module());
    }
    if (liveloader && liveloader->dump_flash) usb_testbed::write_memory_dump(*liveloader->dump_flash, liveloader->module->module());
    // The ROM dump is written again at the end, overwriting any written at the jump. A failure
    // only prints a warning, and the child's status remains the exit status.
    if (boot_rom && options.boot_rom->rom_dump) {
        if (!imx_boot_rom::write_boot_rom_dump(*options.boot_rom->rom_dump, boot_rom->rom())) {
            std::fprintf(stderr, "usb-testbed: cannot write %s\n", options.boot_rom->rom_dump->c_str());
        }
    }
    return status;
}
