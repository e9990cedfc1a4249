// OpenSSL's digest: its library is on every host the tool runs on already (libcurl's TLS).
#include "ImageDigest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <memory>

#include "qFile.h"

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct FileCloser {
    void operator()(qFile* file) const { qFile_Close(&file); }
};

}  // namespace

std::string Sha256OfFile(const std::string& path) {
    std::unique_ptr<qFile, FileCloser> file(qFile_OpenRegular(path.c_str(), nullptr));
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!file || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};

    // A read that ends short of the file's size failed: no digest of part of a file is given.
    size_t size_on_disk = 0;
    if (qFile_GetSize(file.get(), &size_on_disk) != qErrNone) return {};
    std::array<unsigned char, READ_CHUNK> chunk{};
    size_t total = 0;
    while (total < size_on_disk) {
        size_t count = 0;
        if (qFile_Read(file.get(), chunk.data(), chunk.size(), &count) != qErrNone || count == 0) return {};
        if (EVP_DigestUpdate(context.get(), chunk.data(), count) != 1) return {};
        total += count;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) return {};

    std::string text;
    text.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}
