#include "OperatorIdentity.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace {

// Enough for any password database entry; the system may name a larger size.
constexpr long DEFAULT_PASSWORD_BUFFER = 16384;
// Host names are at most 64 characters on Linux (HOST_NAME_MAX); one more for the NUL.
constexpr size_t HOST_NAME_BUFFER = 256;

}  // namespace

std::string CurrentUserName() {
    const uid_t user = geteuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : DEFAULT_PASSWORD_BUFFER));
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return found->pw_name;
    }
    return std::to_string(user);
}

std::string CurrentHostName() {
    char name[HOST_NAME_BUFFER] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}
