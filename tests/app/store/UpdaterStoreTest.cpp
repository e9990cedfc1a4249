/*
 * Tests UpdaterStore and UpdaterStoreItem against a real temporary directory. They cover making
 * the root, laying out a device folder named by the serial in eight upper-case hex digits with a
 * .settings key-value file, and finding devices and local builds. They also cover writing and
 * reading build files. Each test gets a fresh Store fixture, so no files carry over between tests.
 * Failures are checked by the exact runtime_error text and by the debug log lines on
 * DEBUG_Updater.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "FileContents.h"
#include "FileSizeLimit.h"
#include "Log.h"
#include "LogCapture.h"
#include "TestPaths.h"
#include "UpdaterStore.h"

using test_support::AtTheLimit;
using test_support::entry_names;
using test_support::read_file;
using test_support::LogCapture;
using test_support::TemporaryDirectory;

namespace {

// The message of the std::runtime_error that `action` throws, or "" when it throws none.
template <typename Action>
std::string thrown_message(Action action) {
    // Only std::runtime_error is caught; any other exception escapes and fails the test.
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    // No throw gives an empty string, so every expected message here is non-empty to stay
    // distinguishable.
    return "";
}

class Store : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    // The fixture does not create this path; the UpdaterStore constructor is expected to make it.
    std::string root = directory.file("updater");
    // The folder for serial 0x40F5849A, which most tests add.
    std::string device = root + "/40F5849A";
};

}  // namespace

TEST_F(Store, RootIsMadeWhenMissingAndRefusedWhenItCannotBe) {
    // Two missing parent levels show that the constructor creates the whole chain, not just the
    // last folder.
    std::string nested = directory.file("a/b/updater");
    UpdaterStore store(nested);
    EXPECT_EQ(store.BasePath(), nested);
    EXPECT_TRUE(std::filesystem::is_directory(nested));

    // A plain file where the root should be, which the constructor must refuse rather than reuse.
    std::ofstream(directory.file("plain")) << "x";
    EXPECT_EQ(thrown_message([&] { UpdaterStore refused(directory.file("plain")); }),
              "UpdaterStore: " + directory.file("plain") + " exists and is a file");
    // A path below a plain file cannot be created at all, and the exact message, error code
    // included, is checked.
    EXPECT_EQ(thrown_message([&] { UpdaterStore refused(directory.file("plain/sub")); }),
              "UpdaterStore: Could not create directory " + directory.file("plain/sub") + " error 12");
}

TEST_F(Store, AddDeviceLaysOutTheDeviceDirectory) {
    UpdaterStore store(root);
    LogCapture log(DEBUG_Updater);
    UpdaterStoreItem item = store.AddDevice(0x40F5849Au);
    EXPECT_TRUE(log.contains("UpdaterStore: Created directory [" + device + "].\n"));
    EXPECT_EQ(entry_names(root), std::vector<std::string>{"40F5849A"});
    EXPECT_EQ(entry_names(device), std::vector<std::string>{".settings"});
    KeyValueStore settings((device + "/.settings").c_str());
    std::vector<std::string> keys;
    for (const auto& entry : settings.Entries()) keys.push_back(entry.first);
    // A new device's settings hold exactly these two timestamps and nothing else.
    EXPECT_EQ(keys, (std::vector<std::string>{"CREATED_TIME", "UPDATED_TIME"}));

    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(item.base_path, root);
    EXPECT_EQ(item.name, "40F5849A");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_EQ(item.attributes.Path(), device + "/.settings");
    EXPECT_EQ(item.attributes.Entries(), settings.Entries());

    // A snapshot of the file, so the second AddDevice can be shown to leave the existing settings
    // and timestamps untouched.
    std::string before = read_file(device + "/.settings");
    UpdaterStoreItem again = store.AddDevice(0x40F5849Au);
    EXPECT_TRUE(log.contains("UpdaterStore: [" + device + "] already exists.\n"));
    EXPECT_EQ(read_file(device + "/.settings"), before);
    EXPECT_EQ(again.attributes.Entries(), settings.Entries());
}

TEST_F(Store, APlainFileWhereTheDeviceDirectoryShouldBe) {
    UpdaterStore store(root);
    // A file takes the exact name the device folder would get.
    std::ofstream(device) << "not a directory";
    EXPECT_EQ(thrown_message([&] { store.AddDevice(0x40F5849Au); }),
              "UpdaterStore: " + device + " exists and is a file");
    // The refused AddDevice neither removes nor overwrites the file in its way.
    EXPECT_EQ(read_file(device), "not a directory");
}

// A device's folder is the directory named exactly by its serial number: another entry that
// merely contains the name, a plain file of that name, or the root's own path never counts.
TEST_F(Store, FindDeviceTakesOnlyTheFolderNamedExactlyByTheSerialNumber) {
    // The root itself sits under a folder named like module 0000001C.
    const std::string inside = directory.file("0000001C/updater");
    // The root sits below a folder named like serial 0x1C, so matching on the whole path instead
    // of the entry name would wrongly find that module.
    UpdaterStore store(inside);
    store.AddDevice(0x1Au);
    std::ofstream(inside + "/notes-0000001B.txt") << "x";
    std::filesystem::create_directories(inside + "/old-0000001B");
    std::ofstream(inside + "/0000001D") << "a file, not a folder";

    LogCapture log(DEBUG_Updater);
    UpdaterStoreItem item;
    ASSERT_TRUE(store.FindDevice(0x1Au, &item));
    EXPECT_EQ(item.base_path, inside);
    EXPECT_EQ(item.name, "0000001A");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_EQ(item.attributes.Entries().count("CREATED_TIME"), 1u);
    EXPECT_TRUE(log.contains("UpdaterStore: FindDevice Found 0000001A.\n"));
    EXPECT_TRUE(store.FindDevice("0000001A", nullptr));

    // 0x1B appears only inside longer names, 0x1C only in the root's path, 0x1D names a file, and
    // 0x1 is absent; none is a folder named exactly by its serial.
    for (unsigned missing : {0x1Bu, 0x1Cu, 0x1Du, 0x1u}) {
        EXPECT_FALSE(store.FindDevice(missing, &item)) << std::hex << missing;
    }
    EXPECT_TRUE(log.contains("UpdaterStore: FindDevice Not Found 0000001C.\n"));
    // The failed lookups created nothing.
    EXPECT_EQ(entry_names(inside),
              (std::vector<std::string>{"0000001A", "0000001D", "notes-0000001B.txt", "old-0000001B"}));

    // Once added, module 0000001C has its own folder like any other.
    store.AddDevice(0x1Cu);
    ASSERT_TRUE(store.FindDevice(0x1Cu, &item));
    EXPECT_EQ(item.base_path, inside);
    EXPECT_EQ(item.name, "0000001C");
}

TEST_F(Store, LocalBuildsAreTheVisibleEntriesOfTheDeviceDirectory) {
    UpdaterStore store(root);
    store.AddDevice(0x40F5849Au);
    // Dot-prefixed names, like .settings itself, are not builds.
    for (const char* name : {"1.bird", "22.bird", ".hidden", ".partial-1-0"}) std::ofstream(device + "/" + name) << "x";

    // Because one default item is already there, a size of 3 means two builds were appended, and
    // the loop starts at index 1.
    std::vector<UpdaterStoreItem> items(1);  // found items are appended to what is there
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849Au, items));
    ASSERT_EQ(items.size(), 3u);
    std::vector<std::string> names;
    for (size_t index = 1; index < items.size(); ++index) {
        names.push_back(items[index].name);
        EXPECT_EQ(items[index].base_path, device);
        EXPECT_EQ(items[index].kind, STORE_ITEM_FILE);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1.bird", "22.bird"}));

    std::vector<UpdaterStoreItem> none;
    // An unknown device is not an error; the call succeeds and adds nothing.
    EXPECT_TRUE(store.FindLocalBuilds(0x12345678u, none));
    EXPECT_TRUE(none.empty());
}

TEST_F(Store, WriteFileReplacesTheWholeFile) {
    UpdaterStore store(root);
    UpdaterStoreItem item = store.AddDevice(0x40F5849Au);
    // A 10000-byte write followed by a 5-byte one: writing in place would leave the old tail
    // behind the new data.
    const std::string first(10000, 'a');
    const std::string second = "short";
    EXPECT_EQ(item.WriteFile("7.bird", first.data(), first.size()), qErrNone);
    EXPECT_EQ(read_file(device + "/7.bird"), first);
    EXPECT_EQ(item.WriteFile("7.bird", second.data(), second.size()), qErrNone);
    EXPECT_EQ(read_file(device + "/7.bird"), second);
    // Replacing the file leaves no temporary or partial file next to it.
    EXPECT_EQ(entry_names(device), (std::vector<std::string>{".settings", "7.bird"}));

    // Null data with a non-zero length is refused, and no file is created.
    EXPECT_EQ(item.WriteFile("8.bird", nullptr, 4), qErrNotFound);
    EXPECT_EQ(UpdaterStoreItem().WriteFile("8.bird", "data", 4), qErrNotFound);
    // An item with an empty base path and name is invalid.
    UpdaterStoreItem nowhere("", "", STORE_ITEM_DIRECTORY);
    EXPECT_FALSE(nowhere.IsValid());
    EXPECT_TRUE(nowhere.attributes.Path().empty()) << "an item without a place loads no attributes";
    // A well-formed item whose folder does not exist on disk.
    UpdaterStoreItem gone(root, "gone", STORE_ITEM_DIRECTORY);
    EXPECT_EQ(gone.WriteFile("8.bird", "data", 4), qErrNotFound);
    EXPECT_EQ(entry_names(device), (std::vector<std::string>{".settings", "7.bird"}));
}

TEST_F(Store, WriteFileOnAFullDiskKeepsTheStoredBuild) {
    UpdaterStore store(root);
    UpdaterStoreItem item = store.AddDevice(0x40F5849Au);
    const std::string old_build = "the build stored before";
    ASSERT_EQ(item.WriteFile("7.bird", old_build.data(), old_build.size()), qErrNone);
    // Runs in a child process under a 1024-byte file-size limit, so the 64 KiB write fails
    // partway. The child exits 0 only when WriteFile did not report success; _exit skips
    // destructors and atexit handlers in the child.
    auto result = test_support::run_with_file_size_limit(1024, AtTheLimit::WriteFails, [&] {
        const std::string larger(64 * 1024, 'n');
        _exit(item.WriteFile("7.bird", larger.data(), larger.size()) == qErrNone ? 1 : 0);
    });
    EXPECT_EQ(result.exit_status, 0) << "the failed write must not be reported as success";
    // The failed write must not have truncated or replaced the stored build.
    EXPECT_EQ(read_file(device + "/7.bird"), old_build);
    EXPECT_EQ(entry_names(device), (std::vector<std::string>{".settings", "7.bird"}));
}

TEST_F(Store, ReadBirdFileChecksTheHeaderFirst) {
    UpdaterStore store(root);
    UpdaterStoreItem item = store.AddDevice(0x40F5849Au);
    // A valid image carrying build number 100.
    test_support::write_bird("generic", device + "/100.bird", {"--build", "100"});
    EXPECT_EQ(item.ReadBirdFile("100.bird").GetBuild(), 100u);

    std::ofstream(device + "/text.bird") << "plain text, not an image";
    // A non-image file and a missing file fail alike, with the header check before any loading.
    EXPECT_EQ(thrown_message([&] { item.ReadBirdFile("text.bird"); }), "Invalid bird " + device + "/text.bird");
    EXPECT_EQ(thrown_message([&] { item.ReadBirdFile("missing.bird"); }), "Invalid bird " + device + "/missing.bird");
    // Bytes that pass the header check, then a body that is not a zlib stream, so the failure
    // comes later, from loading.
    std::ofstream(device + "/broken.bird") << std::string("bird\x01\x01", 6) << "not a zlib stream";
    EXPECT_EQ(thrown_message([&] { item.ReadBirdFile("broken.bird"); }), "Failed to load bird data");
}

TEST_F(Store, FileExistsLooksForTheExactNameInTheItemsDirectory) {
    UpdaterStore store(root);
    UpdaterStoreItem item = store.AddDevice(0x40F5849Au);
    std::ofstream(device + "/11.bird") << "x";
    LogCapture log(DEBUG_Updater);
    EXPECT_TRUE(item.FileExists("11.bird"));
    EXPECT_FALSE(item.FileExists("1.bird"));
    // The lookup covers only entries inside the item's folder, never the folder's own name.
    EXPECT_FALSE(item.FileExists("40F5849A"));  // the item's own folder is not in it
    // FileExists logs under the FindDevice prefix, so these exact strings are what a maintainer
    // must keep.
    EXPECT_TRUE(log.contains("UpdaterStore: FindDevice Found 11.bird.\n"));
    EXPECT_TRUE(log.contains("UpdaterStore: FindDevice Not Found 1.bird.\n"));
}
