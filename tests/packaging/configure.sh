#!/bin/sh
# Configuring is idempotent: a second configure of a fresh tree gives every file the compile
# command of the first, so no make target recompiles what another one built. And the tool and the
# library configure without the test-only packages (googletest, umockdev).
set -eu
: "${UPDATER_SOURCE_DIRECTORY:?}" "${CMAKE_COMMAND:?}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
configure() { "$CMAKE_COMMAND" -S "$UPDATER_SOURCE_DIRECTORY" -B "$@" >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log" >&2; fail "configure $* failed"; }; }

configure "$scratch/full" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cp "$scratch/full/compile_commands.json" "$scratch/first.json"
configure "$scratch/full"
diff -u "$scratch/first.json" "$scratch/full/compile_commands.json" >&2 ||
    fail "the second configure changed compile commands"

# A googletest that cannot be found fails a configure that looks for it.
configure "$scratch/tool" -DUPDATER_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
! grep -q "umockdev" "$scratch/tool/CMakeCache.txt" || fail "the tool-only configure looked for umockdev"
grep -q '"file": ".*/app/cli/main.cpp"' "$scratch/tool/compile_commands.json" || fail "the tool is not built"
! grep -q '"file": ".*/tests/' "$scratch/tool/compile_commands.json" || fail "tests are built without UPDATER_TESTS"
! grep -q '"file": ".*/tools/' "$scratch/tool/compile_commands.json" || fail "simulators are built without UPDATER_TESTS"
echo "configure is idempotent; the tool and library configure without the test packages"
