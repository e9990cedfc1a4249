#include "ThreadWaiting.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

pid_t this_thread_id() { return gettid(); }

bool thread_is_blocked(pid_t thread) {
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    // "TID (NAME) STATE ...": the name may hold anything, so the state follows the last ')'.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    const char state = stat[name_end + 2];
    return state == 'S' || state == 'D';
}

}  // namespace test_support
