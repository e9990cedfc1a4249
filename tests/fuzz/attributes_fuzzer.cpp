// libFuzzer target for the attributes file: any bytes in a device's ".settings" are loaded, read
// through every getter, changed and saved, and the saved file must load again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "KeyValueStore.h"

namespace {
std::string settings_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    settings_path = fuzz_support::scratch_file("attributes-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::write_scratch(settings_path, data, size);
    KeyValueStore store(settings_path.c_str());
    const KeyValueStore loaded = store;  // the getters below add keys; walk what was loaded
    for (const auto& [key, value] : loaded.Entries()) {
        store.GetInt(key, 1);
        store.GetHex(key, 2);
        store.GetBOOL(key, true);
        store.GetDouble(key, 3.0);
        store.GetString(key, "default");
        (void)store[key];
    }
    store.Add("LATEST_DOWNLOAD", "102.bird");
    store.AddHex("SERIAL", 0x40F5849A);
    // What a save wrote must load again; the entries this run added come back unchanged.
    if (!store.Save(nullptr)) return 0;
    KeyValueStore reloaded(settings_path.c_str());
    if (reloaded.GetString("LATEST_DOWNLOAD", "") != "102.bird") abort();
    if (reloaded.GetString("SERIAL", "") != "0x40F5849A") abort();
    return 0;
}
