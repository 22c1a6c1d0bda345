#!/bin/sh
# Checks the distribution zip: exactly the files it should hold; SHA256SUMS
# lists every other file with the sum of its bytes as packed; the text files
# have Windows line ends and are plain ASCII (Windows PowerShell 5.1 reads a
# script without a byte-order mark in the system's code page).
#
#   check_zip.sh ZIP
set -eu
zip=$1
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

names=$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ')
echo "files: $names"
expected="CHANGES.txt INSTALL.txt SHA256SUMS install.ps1 ravlin.dll ravlin.setting uninstall.ps1 "
[ "$names" = "$expected" ] || fail "the zip holds '$names', expected '$expected'"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unzip -q "$zip" -d "$dir"
cd "$dir"

listed=$(awk '{ print $2 }' SHA256SUMS | LC_ALL=C sort | tr '\n' ' ')
[ "$listed" = "CHANGES.txt INSTALL.txt install.ps1 ravlin.dll ravlin.setting uninstall.ps1 " ] ||
  fail "SHA256SUMS lists '$listed'"
sha256sum --quiet -c SHA256SUMS || fail "a sum in SHA256SUMS does not match"

for text in CHANGES.txt INSTALL.txt install.ps1 ravlin.setting uninstall.ps1; do
  [ -s "$text" ] || fail "$text is empty"
  awk '!/\r$/ { bare++ } END { exit bare > 0 }' "$text" && [ "$(tail -c 1 "$text")" = "" ] ||
    fail "$text: not every line ends with CR LF"
  other=$(LC_ALL=C tr -d '\r\n\t -~' <"$text" | wc -c)
  [ "$other" -eq 0 ] || fail "$text: $other bytes that are not printable ASCII"
done

[ $failed -eq 0 ] && echo "ok"
exit $failed
