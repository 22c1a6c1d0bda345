#!/usr/bin/env bash
# Builds the libraries the Windows DLL and its tests link, as static mingw-w64
# libraries, into a prefix under the build tree:
#
#   scripts/windows-deps.sh [DEPS_DIR]      (default: build-win/deps)
#
# SQLite, Expat and libpq come from Debian's source packages (no Debian
# package ships them built for Windows); GoogleTest from the sources that
# Debian's googletest package installs. Each library is built once; a later
# run finds its stamp and skips it. Nothing here touches the system's apt
# configuration: the source index is fetched into a private apt state under
# DEPS_DIR.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps=$(mkdir -p "${1:-$root/build-win/deps}" && cd "${1:-$root/build-win/deps}" && pwd)
prefix=$deps/prefix
toolchain=$root/cmake/mingw-w64.cmake
triplet=x86_64-w64-mingw32
jobs=2
mkdir -p "$prefix/include" "$prefix/lib"

log() { echo "windows-deps: $*"; }

# ---- Debian source packages -------------------------------------------------

apt_dir=$deps/apt
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)" -qq
)

fetch_index() {
  [[ -f $apt_dir/.updated ]] && return
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
  # The machine's own package sources, asked for source packages instead.
  local list
  : >"$apt_dir/sources.list"
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $list ]] || continue
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$list" >>"$apt_dir/sources.list"
  done
  for list in /etc/apt/sources.list.d/*.sources; do
    [[ -f $list ]] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$list" >"$apt_dir/parts/${list##*/}"
  done
  apt-get "${apt_opts[@]}" update
  touch "$apt_dir/.updated"
}

# Unpacks the newest version of a source package whose files the mirror still
# serves (an index can name a security update before the pool holds it) and
# prints the unpacked directory.
unpack_source() {
  local package=$1 version dir
  fetch_index
  mkdir -p "$deps/src"
  for version in $(apt-cache "${apt_opts[@]}" showsrc "$package" |
    sed -n 's/^Version: //p' | sort -r -V | uniq); do
    dir=$deps/src/$package-$version
    if [[ ! -d $dir ]]; then
      (cd "$deps/src" && apt-get "${apt_opts[@]}" source --download-only "$package=$version" \
        >/dev/null 2>&1) || { log "$package $version not served, trying an older one" >&2; continue; }
      # apt has checked the files against the signed index already.
      dpkg-source --no-check -x "$deps/src/${package}_${version#*:}.dsc" "$dir" >/dev/null
    fi
    log "$package $version" >&2
    echo "$dir"
    return
  done
  log "no version of $package could be fetched" >&2
  return 1
}

# ---- SQLite -----------------------------------------------------------------

# Serialized threading: one connection is shared by every request thread.
build_sqlite() {
  local src
  src=$(unpack_source sqlite3)
  # The source package has no amalgamation; its build makes one (native gcc,
  # tclsh).
  if [[ ! -f $src/bld/sqlite3.c ]]; then
    mkdir -p "$src/bld"
    (cd "$src/bld" && ../configure --disable-tcl >/dev/null && make -j$jobs sqlite3.c >/dev/null)
  fi
  "$triplet-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_TEMP_STORE=1 \
    -c "$src/bld/sqlite3.c" -o "$src/bld/sqlite3.o"
  rm -f "$prefix/lib/libsqlite3.a"
  "$triplet-ar" rcs "$prefix/lib/libsqlite3.a" "$src/bld/sqlite3.o"
  cp "$src/bld/sqlite3.h" "$src/bld/sqlite3ext.h" "$prefix/include/"
}

# ---- Expat ------------------------------------------------------------------

build_expat() {
  local src
  src=$(unpack_source expat)
  [[ -f $src/expat/CMakeLists.txt ]] && src=$src/expat
  # Debian's security patches test "#if XML_DTD == 1"; CMake's template
  # defines the two feature macros without a value.
  sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/; s/^#cmakedefine XML_NS$/#cmakedefine XML_NS 1/' \
    "$src/expat_config.h.cmake"
  cmake -S "$src" -B "$deps/build-expat" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DEXPAT_SHARED_LIBS=OFF \
    -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
    -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF >/dev/null
  cmake --build "$deps/build-expat" -j$jobs >/dev/null
  cmake --install "$deps/build-expat" >/dev/null
}

# ---- GoogleTest -------------------------------------------------------------

build_gtest() {
  local src=/usr/src/googletest
  [[ -f $src/CMakeLists.txt ]] || { log "$src missing: install googletest" >&2; return 1; }
  cmake -S "$src" -B "$deps/build-gtest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=ON >/dev/null
  cmake --build "$deps/build-gtest" -j$jobs >/dev/null
  cmake --install "$deps/build-gtest" >/dev/null
}

# ---- libpq ------------------------------------------------------------------

# PostgreSQL's client library as a DLL (it is not linked: the module loads it
# for a log in PostgreSQL, and one test does so under Wine). Only libpq and
# what it needs are built, without SSL, GSSAPI, zlib and readline.
build_libpq() {
  local src build=$deps/build-libpq
  src=$(unpack_source postgresql-15)
  rm -rf "$build"
  mkdir -p "$build"
  (cd "$build" && CC=$triplet-gcc-posix "$src/configure" --host=$triplet --without-readline \
    --without-zlib --without-icu --without-openssl --without-lz4 --without-zstd \
    --without-gssapi --without-ldap --disable-nls >/dev/null)
  make -C "$build/src/interfaces/libpq" -j$jobs >/dev/null
  mkdir -p "$prefix/bin"
  cp "$build/src/interfaces/libpq/libpq.dll" "$prefix/bin/"
}

for lib in sqlite expat gtest libpq; do
  stamp=$deps/.built-$lib
  if [[ -f $stamp ]]; then
    log "$lib already built"
    continue
  fi
  start=$SECONDS
  "build_$lib"
  touch "$stamp"
  log "$lib built in $((SECONDS - start)) s"
done
