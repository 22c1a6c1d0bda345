#!/bin/sh
# ravlin-check as a program: its help, its exit statuses, and the settings
# file it reads by default (beside itself, also when called through a link,
# as /usr/bin/ravlin-check is).
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$tool" --help | grep -q "Exit status: 0 clean, 1 warnings only, 2 errors." || fail "--help"
status=0; "$tool" --no-such-option >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "an unknown option exits $status"

cp "$tool" "$dir/ravlin-check"
mkdir "$dir/bin"
ln -s ../ravlin-check "$dir/bin/ravlin-check"
printf '<setting><logger src="%s/log.db"/></setting>\n' "$dir" >"$dir/ravlin.setting"
out=$("$dir/bin/ravlin-check" --user "$(id -un)") || fail "a clean file: $out"
[ "$out" = "$dir/ravlin.setting: 0 rules, log $dir/log.db: OK" ] || fail "a clean file printed: $out"

printf '<setting>\n  <permision/>\n</setting>\n' >"$dir/ravlin.setting"
status=0; out=$("$dir/bin/ravlin-check" --user "$(id -un)") || status=$?
[ "$status" -eq 2 ] || fail "errors exit $status"
echo "$out" | grep -qF "$dir/ravlin.setting:2:3: error: unknown element <permision>" ||
  fail "not the file beside the program: $out"

status=0; out=$("$dir/bin/ravlin-check" --user "$(id -un)" "$dir/ravlin.so") || status=$?
echo "$out" | grep -qF "$dir/ravlin.setting:2:3:" || fail "a library path: $out"
echo "ravlin-check: ok"
