#!/bin/sh
# An installation staged under DESTDIR with a prefix of its own: every file where it belongs,
# nothing of the test tooling, public headers that build on their own, and a tool that runs from
# there with no loader configuration.
set -eu
: "${UPDATER_BUILD_DIRECTORY:?}" "${CMAKE_COMMAND:?}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=/opt/updater
DESTDIR="$scratch" "$CMAKE_COMMAND" --install "$UPDATER_BUILD_DIRECTORY" --prefix "$prefix" >"$scratch/install.log"
root="$scratch$prefix"
libdir=$(sed -n 's|^libdir=${prefix}/||p' "$UPDATER_BUILD_DIRECTORY/lib/lumenvane.pc")

for expected in bin/updater "$libdir/liblumenvane.so" "$libdir/pkgconfig/lumenvane.pc" \
        include/lumenvane/Module.h include/lumenvane/Link.h include/lumenvane/discover.h \
        include/lumenvane/qLink.h share/man/man1/updater.1.gz \
        share/bash-completion/completions/updater lib/udev/rules.d/70-updater.rules \
        share/updater/updater-output.schema.json; do
    [ -e "$root/$expected" ] || fail "$expected is not installed"
done
# The shared library under its versioned name, with the development link pointing at it.
ls "$root/$libdir"/liblumenvane.so.*.*.* >/dev/null 2>&1 || fail "no versioned liblumenvane.so"
[ -L "$root/$libdir/liblumenvane.so" ] || fail "liblumenvane.so is not a link to the versioned library"

# Nothing but the installed tree: no simulators, test programs, benchmarks or internal headers.
for absent in virtual-module usb-testbed update_server test_app bench_firmware_write; do
    [ -z "$(find "$scratch" -name "$absent")" ] || fail "$absent is installed"
done
for internal in LinkImpl.h qLinkManagerInternal.h discoverInternal.h lvusb_driver.h unix_streamserial.h; do
    [ ! -e "$root/include/lumenvane/$internal" ] || fail "internal header $internal is installed"
done
# An operator installing under a prefix udev does not read is told where the rules must go.
grep -q "copy 70-updater.rules from there into /etc/udev/rules.d" "$scratch/install.log" ||
    fail "no hint where the udev rules must go"

# Every public header builds on its own with the flags of the installed pkg-config file.
cflags=$(PKG_CONFIG_PATH="$root/$libdir/pkgconfig" pkg-config --cflags lumenvane)
for header in "$root"/include/lumenvane/*.h; do
    # shellcheck disable=SC2086
    printf '#include "%s"\n' "$(basename "$header")" |
        c++ -std=c++20 -fsyntax-only $cflags -x c++ - 2>"$scratch/header.log" ||
        { cat "$scratch/header.log" >&2; fail "$(basename "$header") does not build on its own"; }
done

# The installed tool finds the installed library through its run path.
"$root/bin/updater" -h >"$scratch/out" 2>"$scratch/err" || fail "installed updater -h ended with $?"
grep -q "Application Usage:" "$scratch/err" || fail "installed updater -h printed no usage"
loaded=$(ldd "$root/bin/updater" | awk '/liblumenvane/ { print $3 }')
[ "$(readlink -f "$loaded")" = "$(readlink -f "$root/$libdir/liblumenvane.so")" ] ||
    fail "installed updater loads $loaded, not the installed library"
echo "installed tree in order"
