#!/usr/bin/env bash
# Stages and packs the Debian package from a build tree:
#
#   build-deb.sh SOURCE_DIR BUILD_DIR VERSION OUT.deb LIBRARY ADAPTER [TOOL...]
#
# LIBRARY (ravlin.so) goes to /usr/lib/ravlin with its settings linked beside
# it from /etc/ravlin; ADAPTER to httpd's modules; each TOOL beside the
# library, linked from /usr/bin, with its manual page when one is here.
set -euo pipefail
src=$1 build=$2 version=$3 out=$4 library=$5 adapter=$6
shift 6
here=$src/packaging/debian
stage=$build/deb-stage
doc=$stage/usr/share/doc/ravlin

rm -rf "$stage"
install -d "$stage"/DEBIAN "$stage"/usr/lib/ravlin "$stage"/usr/bin "$stage"/etc/ravlin \
  "$stage"/usr/lib/apache2/modules "$stage"/etc/apache2/mods-available "$doc" \
  "$stage"/usr/share/man/man1

# Programs without their symbol tables, as Debian ships them.
install_stripped() {
  strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$2" "$1"
  chmod "$3" "$2"
}
install_stripped "$library" "$stage"/usr/lib/ravlin/ravlin.so 0644
install_stripped "$adapter" "$stage"/usr/lib/apache2/modules/mod_isapi_bridge.so 0644
for tool in "$@"; do
  name=$(basename "$tool")
  install_stripped "$tool" "$stage/usr/lib/ravlin/$name" 0755
  ln -s "../lib/ravlin/$name" "$stage/usr/bin/$name"
  if [[ -f $here/$name.1 ]]; then
    gzip -9n <"$here/$name.1" >"$stage/usr/share/man/man1/$name.1.gz"
  fi
done

# The library reads the ravlin.setting beside it: the conffile in /etc.
install -m 0644 "$here"/ravlin.setting "$stage"/etc/ravlin/ravlin.setting
ln -s /etc/ravlin/ravlin.setting "$stage"/usr/lib/ravlin/ravlin.setting
install -m 0644 "$here"/isapi_bridge.load "$here"/isapi_bridge.conf \
  "$stage"/etc/apache2/mods-available/

install -m 0644 "$here"/copyright "$doc"/copyright
gzip -9n <"$here"/changelog >"$doc"/changelog.gz
install -m 0644 "$src"/README.md "$doc"/README.md
if [[ -d $src/docs ]]; then
  (cd "$src"/docs && find . -type f -name '*.md' -print0 |
    while IFS= read -r -d '' page; do install -D -m 0644 "$page" "$doc/$page"; done)
fi

# Control files: every file under /etc is a conffile.
(cd "$stage" && find etc -type f | sed 's|^|/|' | sort) >"$stage"/DEBIAN/conffiles
install -m 0755 "$here"/postinst "$here"/postrm "$stage"/DEBIAN/
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@SIZE@/$size/" "$here"/control.in >"$stage"/DEBIAN/control
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage"/DEBIAN/md5sums
chmod 0644 "$stage"/DEBIAN/control "$stage"/DEBIAN/conffiles "$stage"/DEBIAN/md5sums
find "$stage" -type d -exec chmod 0755 {} +

dpkg-deb --root-owner-group -Zxz --build "$stage" "$out" >/dev/null
echo "built $out"
