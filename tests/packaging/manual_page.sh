#!/bin/sh
# The manual page renders without a single warning, is indexed under its name, and documents every
# option and log package that the usage text shows, so the two cannot drift apart.
set -eu
: "${UPDATER_BUILD_DIRECTORY:?}" "${UPDATER_SOURCE_DIRECTORY:?}"
page="$UPDATER_BUILD_DIRECTORY/updater.1"
fail() { echo "FAIL: $*" >&2; exit 1; }

warnings=$(groff -ww -man -Tutf8 -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l failed: $warnings"
[ -z "$warnings" ] || fail "man -l warns: $warnings"
lexgrog "$page" | grep -q '"updater - ' || fail "lexgrog finds no NAME line: $(lexgrog "$page" 2>&1)"
# The installed copy is the same page.
gzip -dc "$UPDATER_BUILD_DIRECTORY/packaging/updater.1.gz" | cmp -s - "$page" ||
    fail "the compressed page differs from updater.1"

# The page's header names the version the tool prints.
version=$("$UPDATER_BUILD_DIRECTORY/updater" -h 2>/dev/null | sed -n 's/^Updater (Version: \([^ ]*\) .*/\1/p')
grep -q "^\.TH UPDATER 1 .* \"Updater $version\"" "$page" || fail "the page is not headed with version $version"

. "$UPDATER_SOURCE_DIRECTORY/tests/packaging/usage_options.sh"
# The options that head an entry of the page: the bold line after each .TP (roff writes their
# hyphens as \-).
roff_options=$(awk 'heading && /^\.(B|BI|BR) / { print } { heading = /^\.TP/ }' "$page" | sed 's/\\-/-/g' |
    grep -oE '(^|[ "])--?[A-Za-z]+' | tr -d ' "' | sort -u)
for option in $USAGE_OPTIONS; do
    printf '%s\n' "$roff_options" | grep -qx -- "$option" ||
        fail "the usage text shows $option but the manual page does not document it"
done
printf '%s\n' "$USAGE_PACKAGES" | while read -r mask name; do
    grep -q "^\.B $mask $name\$" "$page" || fail "log package $name ($mask) is not in the manual page"
done
echo "manual page renders cleanly and covers $(printf '%s\n' "$USAGE_OPTIONS" | wc -l) options"
