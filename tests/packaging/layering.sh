#!/bin/sh
# The library's layers hold as the build compiles them: an include that crosses them the wrong
# way fails to build, and so does an include of one of the library's own headers from the tool
# or a simulator. Each case preprocesses one include with the flags the build gives a real
# source of that place, so it checks the build's own include paths, not a copy of them.
set -eu
: "${UPDATER_BUILD_DIRECTORY:?}" "${UPDATER_SOURCE_DIRECTORY:?}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
commands="$UPDATER_BUILD_DIRECTORY/compile_commands.json"
[ -f "$commands" ] || fail "no $commands"
command -v python3 >/dev/null 2>&1 || { echo "no python3 to read the compile commands"; exit 77; }

# The include paths and definitions the build compiles this source (relative to the tree) with.
flags_of() {
    python3 - "$commands" "$UPDATER_SOURCE_DIRECTORY/$1" <<'PYTHON'
import json, os, shlex, sys
commands, source = sys.argv[1], os.path.realpath(sys.argv[2])
for entry in json.load(open(commands)):
    if os.path.realpath(os.path.join(entry["directory"], entry["file"])) != source:
        continue
    words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    kept, take_next = [], False
    for word in words:
        if take_next:
            kept.append(word)
            take_next = False
        elif word in ("-I", "-isystem", "-iquote", "-D"):
            kept.append(word)
            take_next = True
        elif word.startswith(("-I", "-D", "-std=")):
            kept.append(word)
    print(shlex.join(kept))
    sys.exit(0)
sys.exit("not in the compile commands: " + source)
PYTHON
}

# Preprocesses `#include <header>` (a name with <> is a system include) as the source would.
preprocess() {
    case "$2" in
        "<"*) line="#include $2" ;;
        *) line="#include \"$2\"" ;;
    esac
    # Each source's flags are read once: the compile commands are large.
    cached="$scratch/flags.$(echo "$1" | tr / _)"
    [ -f "$cached" ] || flags_of "$1" >"$cached" || fail "no compile command for $1"
    flags=$(cat "$cached")
    eval "set -- $flags"
    printf '%s\n' "$line" | c++ "$@" -E -x c++ - -o /dev/null 2>"$scratch/log"
}

# source, header, whether it may be included: yes, or no (then only as "not found").
while read -r source header allowed; do
    case "$source" in "#"* | "") continue ;; esac
    if preprocess "$source" "$header"; then
        [ "$allowed" = yes ] || fail "$source can include $header"
    else
        [ "$allowed" = no ] || { cat "$scratch/log" >&2; fail "$source cannot include $header"; }
        name=$(echo "$header" | tr -d '<>')
        grep -q "$name: No such file" "$scratch/log" || { cat "$scratch/log" >&2; fail "$source: $header fails for another reason"; }
    fi
done <<'CASES'
# The portable core sees only itself: neither the back ends, nor the object layer, nor libusb.
lib/common/qError.cpp           discoverPlatform.h          yes
lib/common/qError.cpp           unix_discovery.h            no
lib/common/qError.cpp           lvusb_driver.h              no
lib/common/qError.cpp           Link.h                      no
lib/common/qError.cpp           <libusb.h>                  no
# The object layer sees the core, never the back ends.
lib/objects/Link.cpp            qLinkManagerInternal.h      yes
lib/objects/Link.cpp            unix_streamserial.h         no
# The back ends implement the core and never reach the object layer.
lib/unix/unix_time.cpp          qLinkManagerInternal.h      yes
lib/unix/unix_time.cpp          LinkImpl.h                  no
# The tool and the simulators see the public headers only (the tool also what modules answer).
app/workflow/DeviceInterrogation.cpp    Module.h                    yes
app/workflow/DeviceInterrogation.cpp    qModuleContract.h           yes
app/workflow/DeviceInterrogation.cpp    qLinkManagerInternal.h      no
app/workflow/DeviceInterrogation.cpp    qServer_ZeroMQInternal.h    no
app/workflow/DeviceInterrogation.cpp    discoverPlatform.h          no
app/workflow/DeviceInterrogation.cpp    LinkImpl.h                  no
app/workflow/DeviceInterrogation.cpp    unix_discovery.h            no
tools/sharing-client/main.cpp   SystemClass.h               yes
tools/sharing-client/main.cpp   discoverInternal.h          no
tools/sharing-client/main.cpp   qModuleContract.h           no
# The application's rooms see only the rooms below them: the workflow never sees the command line,
# the protocols and the store never see the workflow or each other, and the base sees none of them.
app/workflow/Updater.cpp                UpdaterStore.h              yes
app/workflow/Updater.cpp                Parameters.h                no
app/workflow/Updater.cpp                Dispatch.h                  no
app/upgrade/UpdaterEntity.cpp           Updater.h                   no
app/upgrade/UpdaterEntity.cpp           UpdaterStore.h              no
app/lpc/NXPSerial.cpp                   SDPLoader.h                 no
app/imx/SDPLoader.cpp                   NXPSerial.h                 no
app/store/UpdaterStore.cpp              BirdFile.h                  yes
app/store/UpdaterStore.cpp              UpdateServerRequest.h       no
app/store/UpdaterStore.cpp              Updater.h                   no
app/server/UpdateServerRequest.cpp      Parameters.h                no
app/server/UpdateServerRequest.cpp      UpdaterStore.h              no
app/bird/BirdFile.cpp                   UpdaterStoreItem.h          no
app/base/Log.cpp                        BirdFile.h                  no
app/base/Log.cpp                        qError.h                    no
CASES

# The core's sources ask the operating system for nothing themselves: that is the back ends' work.
cd "$UPDATER_SOURCE_DIRECTORY/lib/common"
system_headers='#include <(sys/|netinet/|arpa/|net/|linux/|poll\.h|pwd\.h|grp\.h|unistd\.h|fcntl\.h|dirent\.h|ifaddrs\.h|netdb\.h|termios\.h|dlfcn\.h|libusb\.h|libudev\.h)'
offenders=$(grep -lE "$system_headers" -- * || true)
[ -z "$offenders" ] || fail "the portable core includes operating-system headers in: $offenders"
echo "layers in order"
