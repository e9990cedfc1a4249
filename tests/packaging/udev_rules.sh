#!/bin/sh
# udev parses the rules without a complaint, and on a module plugged into the emulated USB bus it
# sets the uaccess tag early enough for the seat rules to grant the logged-in user access. Runs in
# a mount namespace of its own, where the rules lie in /run/udev/rules.d.
set -eu
: "${UPDATER_BUILD_DIRECTORY:?}" "${UPDATER_SOURCE_DIRECTORY:?}"
SKIPPED=77
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v udevadm >/dev/null || { echo "udevadm is not installed"; exit $SKIPPED; }
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "needs root and mount namespaces"; exit $SKIPPED
fi

# Runs udevadm's rule processing for an emulated module, with the rules under the given name.
udev_test() {
    unshare -m sh -c '
        mount -t tmpfs rules /run && mkdir -p /run/udev/rules.d &&
        cp "$1" "/run/udev/rules.d/$2" &&
        "$3/usb-testbed" --module 40F5849A -- udevadm test --action=add /sys/bus/usb/devices/1-1
    ' udev_test "$UPDATER_SOURCE_DIRECTORY/packaging/70-updater.rules" "$1" "$UPDATER_BUILD_DIRECTORY"
}

udev_test 70-updater.rules >"$scratch/installed.log" 2>&1 || { cat "$scratch/installed.log" >&2; fail "udevadm test failed"; }
grep -q "Reading rules file: /run/udev/rules.d/70-updater.rules" "$scratch/installed.log" || fail "udev did not read the rules"
complaints=$(grep "70-updater.rules:" "$scratch/installed.log" || true)
[ -z "$complaints" ] || fail "udev complains: $complaints"
grep -q "^TAGS=.*:uaccess:" "$scratch/installed.log" || fail "the module is not tagged uaccess"
grep -q "^run: 'uaccess'" "$scratch/installed.log" || fail "the seat rules do not grant access to the module"

# The same rule sorted after the seat rules tags the module too late: access is never granted.
udev_test 80-updater.rules >"$scratch/late.log" 2>&1 || { cat "$scratch/late.log" >&2; fail "udevadm test failed"; }
! grep -q "^run: 'uaccess'" "$scratch/late.log" || fail "the ordering check cannot tell early from late rules"
echo "udev tags the module uaccess before the seat rules run"
