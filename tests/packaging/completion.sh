#!/bin/bash
# bash completion offers the options for "updater -", the transports after -t, and every option
# the usage text shows.
set -eu
: "${UPDATER_BUILD_DIRECTORY:?}" "${UPDATER_SOURCE_DIRECTORY:?}"
fail() { echo "FAIL: $*" >&2; exit 1; }
complete() { :; }  # the completion registers itself; only its function is exercised here
# shellcheck source=/dev/null
. "$UPDATER_SOURCE_DIRECTORY/packaging/updater.bash-completion"

# Completes the last word of the given command line; prints the offers one a line, sorted.
offers() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _updater
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

offers updater - | grep -qx -- -U || fail "-U not offered for 'updater -'"
[ "$(offers updater -t "")" = "$(printf 'RECOVER\nTCPIP\nUSB')" ] ||
    fail "after -t the offers are: $(offers updater -t "" | tr '\n' ' ')"
[ "$(offers updater -D -t T)" = "TCPIP" ] || fail "-t T does not complete to TCPIP"
[ "$(offers updater -U -d)" = "-d" ] || fail "-d is not offered for 'updater -U -d'"
[ -z "$(offers updater -d "")" ] || fail "a serial number is offered after -d"

. "$UPDATER_SOURCE_DIRECTORY/tests/packaging/usage_options.sh"
all_offers=$(offers updater -)
for option in $USAGE_OPTIONS; do
    printf '%s\n' "$all_offers" | grep -qx -- "$option" || fail "the usage text shows $option but completion does not offer it"
done
echo "completion offers every option of the usage text"
