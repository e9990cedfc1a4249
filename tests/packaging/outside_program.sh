#!/bin/sh
# A small program outside the tree builds against the installed library with nothing but
# `pkg-config --cflags --libs lumenvane`, and lists the modules on the emulated USB bus.
set -eu
: "${UPDATER_BUILD_DIRECTORY:?}" "${UPDATER_SOURCE_DIRECTORY:?}" "${CMAKE_COMMAND:?}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$scratch/root" "$CMAKE_COMMAND" --install "$UPDATER_BUILD_DIRECTORY" --prefix /usr/local >/dev/null
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$scratch/root" -name lumenvane.pc)")
libdir=$(pkg-config --variable=libdir lumenvane)

# A library built with sanitizers needs the same runtime in the program that loads it.
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 ${SANITIZER_FLAGS:-} -o "$scratch/list_modules" \
    "$UPDATER_SOURCE_DIRECTORY/tests/packaging/list_modules.cpp" \
    $(pkg-config --cflags --libs lumenvane) -Wl,-rpath,"$libdir" ||
    fail "the outside program does not build against the installed library"

"$UPDATER_BUILD_DIRECTORY/usb-testbed" --module 40F5849A --model 2 --module 2181F0EE --model 16 -- \
    "$scratch/list_modules" >"$scratch/out" 2>"$scratch/err" ||
    { cat "$scratch/out" "$scratch/err" >&2; fail "the outside program ended with $?"; }
cat "$scratch/out"
loaded=$(ldd "$scratch/list_modules" | awk '/liblumenvane/ { print $3 }')
[ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/liblumenvane.so")" ] ||
    fail "the program loads $loaded, not the installed library"
grep -q "^40F5849A " "$scratch/out" || fail "module 40F5849A not listed"
grep -q "^2181F0EE " "$scratch/out" || fail "module 2181F0EE not listed"
grep -qx "2 modules" "$scratch/out" || fail "not exactly two modules listed"
