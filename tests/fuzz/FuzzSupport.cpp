/*
 * Creates uniquely named empty scratch files for the fuzz targets and deletes them all at exit;
 * write_scratch replaces a file's contents with one input, aborting on any failure.
 */
#include "FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzz_support {

namespace {
std::vector<std::string>& scratch_files() {
    static std::vector<std::string> files;
    return files;
}
}  // namespace

std::string scratch_file(const char* stem) {
    // Memory-backed when there is one: the store syncs every file it saves, which a disk makes slow.
    const char* directory = access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/";
    std::string pattern = std::string(directory) + stem + "-XXXXXX";
    // mkstemp replaces the six X's in place, so pattern becomes the created file's path.
    int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) abort();
    close(descriptor);
    // The handler is registered only with the first file, so it runs once at exit over the whole
    // list.
    if (scratch_files().empty()) atexit([] {
            for (const std::string& file : scratch_files()) unlink(file.c_str());
        });
    scratch_files().push_back(pattern);
    return pattern;
}

void write_scratch(const std::string& path, const uint8_t* data, size_t size) {
    FILE* output = fopen(path.c_str(), "wb");
    if (output == nullptr) abort();
    // An empty input skips fwrite and leaves the file truncated to zero bytes.
    if (size > 0 && fwrite(data, 1, size, output) != size) abort();
    fclose(output);
}

}  // namespace fuzz_support
