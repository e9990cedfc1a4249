// Who runs the tool and where, as the history records it.
#pragma once

#include <string>

// The name of the account the tool runs as, from the password database; its number when the
// account has no entry there.
std::string CurrentUserName();
// The machine's host name; "unknown" when the system gives none.
std::string CurrentHostName();
