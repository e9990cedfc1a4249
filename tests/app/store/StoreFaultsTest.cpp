// Faults an operator meets in the store and in what comes from outside: damaged images (served or
// named with -f), special files where the tool reads, a server that trickles. Each case must end
// within its bound, say on standard error what failed, end with the command's status, and leave
// the builds and attributes of the store exactly as they were.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "FileContents.h"
#include "HistoryFile.h"
#include "HTTPRequest.h"
#include "LocalUpdateServer.h"
#include "PrivateNetwork.h"
#include "ProcessRunner.h"
#include "TestPaths.h"
#include "UpdateCatalogue.h"

using namespace std::chrono_literals;
using test_support::built_program;
using test_support::enter_private_network;
using test_support::LocalUpdateServer;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::read_file;
using test_support::run_process;
using test_support::TemporaryDirectory;
using test_support::UpdateCatalogue;
using test_support::write_bird;
using test_support::write_file;

namespace {

const std::string DEVICE = "40F5849A";
const std::string MODEL = "Ironwood";
constexpr unsigned BUILD = 102;
// Every case here ends long before this; only the slow server has its own, longer bound.
constexpr auto QUICK_BOUND = 10s;
const std::string NO_SERVER = "http://127.0.0.1:1/cgi/u";

// The entries of a directory tree as text: a file's bytes, or what kind of entry it is. The
// update history is left out: it gains the record of every failed operation.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    if (!std::filesystem::exists(root)) return entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        if (entry.path().filename().string().rfind(HISTORY_FILE_NAME, 0) == 0) continue;
        if (entry.is_regular_file()) {
            entries[name] = "file:" + read_file(entry.path().string());
        } else if (entry.is_directory()) {
            entries[name] = "directory";
        } else {
            entries[name] = "special";
        }
    }
    return entries;
}

// A broken image and what the tool says about it.
struct DamagedImage {
    const char* what;
    std::vector<std::string> custom;  // bird_writer custom blocks
    std::string cause;
};

const std::vector<DamagedImage>& damaged_images() {
    static const std::vector<DamagedImage> images = {
        {"no firmware block", {"--info", "102", "1.0.2", "0", MODEL, "--loader", "0x10000000", "00112233"},
         "it holds no firmware block"},
        {"a block length of 0xFFFFFFFF",
         {"--info", "102", "1.0.2", "0", MODEL, "--firmware", "0", "0011", "--block-declaring", "0x01", "0xFFFFFFFF",
          "00000000aabb"},
         "it is cut short or damaged (a block runs past the end of its data)"},
        {"a serial-number block of 4 bytes",
         {"--info", "102", "1.0.2", "0", MODEL, "--raw", "0x02", "00000200", "--firmware-random", "0", "1024", "3"},
         "its serial-number block holds 4 bytes where 8 are needed"},
        {"serial-number addresses 0 and 0",
         {"--info", "102", "1.0.2", "0", MODEL, "--serial-offsets", "0", "0", "--firmware-random", "0", "1024", "3"},
         "its serial-number block gives no address for the serial number"},
    };
    return images;
}

class StoreFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // -U may look for modules; whatever it sends stays in a network of the test's own.
        const std::string problem = enter_private_network();
        if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out";
        // The store holds a good copy of the build and records it as the newest download.
        good_image = scratch.file("good.bird");
        write_bird("generic", good_image, {"--build", std::to_string(BUILD), "--model", MODEL});
        std::filesystem::create_directories(device_directory());
        std::filesystem::copy_file(good_image, stored(std::to_string(BUILD) + ".bird"));
        write_file(stored(".settings"), "CREATED_TIME=Wed Jun 30 21:49:08 1993\nLATEST_DOWNLOAD=102.bird\n");
        catalogue.add_file(DEVICE, "versions", "102;1.0.2\n");
    }

    std::string device_directory() const { return storage.file("updater/" + DEVICE); }
    std::string stored(const std::string& name) const { return device_directory() + "/" + name; }

    // Runs the tool and checks what every fault case must hold: within the bound, the status,
    // the store untouched. Returns the result for the message checks.
    ProcessResult run(std::vector<std::string> arguments, int expected_status, const std::string& url = NO_SERVER,
                      std::chrono::seconds bound = QUICK_BOUND) {
        const auto before = snapshot(storage.path());
        arguments.insert(arguments.begin(), {built_program("updater"), "-i", storage.path(), "-u", url});
        ProcessOptions options;
        options.timeout = bound;
        options.working_directory = scratch.path();
        const ProcessResult result = run_process(arguments, options);
        EXPECT_FALSE(result.timed_out) << "not over within " << bound.count() << " s";
        EXPECT_EQ(result.exit_status, expected_status) << result.out << result.err;
        EXPECT_EQ(snapshot(storage.path()), before) << "the store changed";
        return result;
    }

    TemporaryDirectory storage;
    TemporaryDirectory scratch;
    UpdateCatalogue catalogue;
    std::string good_image;
};

}  // namespace

// The same checks decide for a served build and for an image named with -f: a served one that
// fails them is not stored and the earlier copy of that build stays; a named one never reaches a
// module. Either way the operator reads why.
TEST_F(StoreFaults, DamagedImagesAreRefusedWithTheirCauseWhetherServedOrNamed) {
    for (const DamagedImage& image : damaged_images()) {
        SCOPED_TRACE(image.what);
        const std::string served = catalogue.path() + "/" + DEVICE + "/102.bird";
        write_bird("custom", served, image.custom);
        {
            LocalUpdateServer server(catalogue.path());
            const ProcessResult download = run({"-G", "-d", DEVICE}, 1, server.url());
            EXPECT_EQ(download.err,
                      "Failed to retrieve a valid BIRD file\nThe server's build 102 is no usable BIRD file: " +
                          image.cause + "\n");
        }
        const ProcessResult update = run({"-U", "-d", DEVICE, "-f", served}, 1);
        EXPECT_EQ(update.err, "Failed to load bird file\nThe BIRD file " + served + " cannot be used: " + image.cause +
                                  "\n");
    }
}

// Answers that decode without error but are no image: bytes that are not a BIRD file at all, and
// a body cut short at a 4-character boundary (half a file that decodes cleanly).
TEST_F(StoreFaults, ServedBytesThatAreNoImageAreNotStored) {
    const struct {
        const char* what;
        std::function<void(const std::string& served)> serve;
        std::vector<std::string> switches;
        std::string cause;
    } cases[] = {
        {"random bytes",
         [](const std::string& served) {
             std::string noise;
             for (unsigned index = 0; index < 5000; ++index) noise += static_cast<char>((index * 7919u) >> 3);
             write_file(served, noise);
         },
         {}, "it does not begin with a BIRD header"},
        {"half a file", [this](const std::string& served) { std::filesystem::copy_file(good_image, served); },
         {"--base64", "halved"}, "its body is not a complete compressed image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string served = catalogue.path() + "/" + DEVICE + "/102.bird";
        std::filesystem::remove(served);
        c.serve(served);
        LocalUpdateServer server(catalogue.path(), c.switches);
        const ProcessResult result = run({"-G", "-d", DEVICE}, 1, server.url());
        EXPECT_EQ(result.err, "Failed to retrieve a valid BIRD file\nThe server's build 102 is no usable BIRD file: " +
                                  c.cause + "\n");
    }
}

// A FIFO nobody writes to would hold a plain open for ever; a directory cannot be read as a file.
// Neither is waited on, replaced or taken for an empty file.
TEST_F(StoreFaults, SpecialFilesWhereTheToolReadsAreRefusedAtOnce) {
    std::filesystem::copy_file(good_image, catalogue.path() + "/" + DEVICE + "/102.bird");
    const std::string fifo = scratch.file("image.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string settings = stored(".settings");
    const std::string build = stored("102.bird");
    auto make_fifo = [](const std::string& path) {
        std::filesystem::remove(path);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    };
    auto make_directory = [](const std::string& path) {
        std::filesystem::remove(path);
        std::filesystem::create_directory(path);
    };
    const std::string refused_settings = "Cannot use the attributes file " + settings + ": it is not a regular file\n";
    const struct {
        const char* what;
        std::function<void()> prepare;
        std::vector<std::string> arguments;
        int status;
        std::string err;
    } cases[] = {
        {"-U -f a FIFO", [] {}, {"-U", "-d", DEVICE, "-f", fifo}, 1,
         "Failed to load bird file\nThe BIRD file " + fifo + " cannot be loaded: it is not a regular file\n"},
        {"-G with a FIFO as .settings", [&] { make_fifo(settings); }, {"-G", "-d", DEVICE}, 1, refused_settings},
        {"-G with a directory as .settings", [&] { make_directory(settings); }, {"-G", "-d", DEVICE}, 1,
         refused_settings},
        {"-U with a FIFO as .settings", [&] { make_fifo(settings); }, {"-U", "-d", DEVICE, "-b", "102"}, 1,
         refused_settings},
        {"-L with a FIFO as .settings", [&] { make_fifo(settings); }, {"-L", "-d", DEVICE}, 0, refused_settings},
        {"-G with a FIFO as the stored build", [&] { make_fifo(build); }, {"-G", "-d", DEVICE}, 1,
         "Failed to write file with 7\nCould not store " + build +
             " [7, qErrMode]: something that is not a regular file holds its name\n"},
        {"-L with a FIFO as the stored build", [&] { make_fifo(build); }, {"-L", "-d", DEVICE}, 0,
         "Cannot read the stored file " + build + " [7, qErrMode]\n"},
        {"-U with a FIFO as the stored build", [&] { make_fifo(build); }, {"-U", "-d", DEVICE, "-b", "102"}, 1,
         "Failed to load bird file\nThe BIRD file " + build + " cannot be loaded: it is not a regular file\n"},
    };
    LocalUpdateServer server(catalogue.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const ProcessResult result = run(c.arguments, c.status, server.url());
        EXPECT_EQ(result.err, c.err);
        // Put the store back for the next case.
        std::filesystem::remove_all(settings);
        std::filesystem::remove_all(build);
        write_file(settings, "LATEST_DOWNLOAD=102.bird\n");
        std::filesystem::copy_file(good_image, build);
    }
}

// A server that sends a build at two bytes a second is given up once the transfer has stayed
// below the stall rate for the stall time; nothing is stored.
TEST_F(StoreFaults, TricklingServerIsGivenUpWithinTheStallTime) {
    std::filesystem::copy_file(good_image, catalogue.path() + "/" + DEVICE + "/102.bird");
    LocalUpdateServer server(catalogue.path(), {"--trickle", "2", "--fault-ops", "bird"});
    const auto bound = std::chrono::seconds(HTTPRequest::STALL_SECONDS + 10);
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult result = run({"-G", "-d", DEVICE}, 1, server.url(), bound);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(HTTPRequest::STALL_SECONDS - 1));
    EXPECT_EQ(result.err, "Download failed\nFailed to retrieve a valid BIRD file\n");
}

// A build that was stored but whose record cannot be saved is half a download: the earlier copy
// of that build comes back (or the new file goes, when there was none) and the run fails. The
// attributes file is made a mount point of its own, which a rename cannot replace while it reads
// as usual; the mount lives in a namespace of this test process alone.
TEST_F(StoreFaults, ARecordThatCannotBeSavedTakesTheStoredBuildBack) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace of our own";
    }
    const std::string settings = stored(".settings");
    ASSERT_EQ(mount(settings.c_str(), settings.c_str(), nullptr, MS_BIND, nullptr), 0);
    // The server offers another image under the stored build's number, and a build not stored yet.
    write_bird("generic", catalogue.path() + "/" + DEVICE + "/102.bird",
               {"--build", "102", "--model", MODEL, "--seed", "9"});
    write_bird("generic", catalogue.path() + "/" + DEVICE + "/103.bird", {"--build", "103", "--model", MODEL});
    catalogue.add_file(DEVICE, "versions", "102;1.0.2\n103;1.0.3\n");
    LocalUpdateServer server(catalogue.path());
    for (const char* build : {"102", "103"}) {
        SCOPED_TRACE(build);
        const ProcessResult result = run({"-G", "-d", DEVICE, "-b", build}, 1, server.url());
        EXPECT_EQ(result.err, "Could not save the attributes file " + settings + ": it cannot be written: qErrIO\n");
    }
    umount(settings.c_str());
}
