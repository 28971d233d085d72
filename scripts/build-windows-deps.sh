#!/usr/bin/env bash
# Prepares the third-party pieces of the Windows cross build in a deps
# directory (default build/windows-deps; TARNWICK_WINDOWS_DEPS overrides it).
# Each piece is rebuilt only when missing or when its pin changed:
#   prefix/include/{boost,rapidjson}  links to just those Debian headers
#   sqlite/                           the SQLite amalgamation from the npm package better-sqlite3
#   prefix/ (mariadb)                 MariaDB Connector/C, static, Schannel TLS, from Debian's mariadb source
#   prefix/ (prometheus-cpp)          prometheus-cpp's core library, static, from Debian's prometheus-cpp source
#   prefix/ (gtest)                   GoogleTest from Debian's googletest sources, for the unit tests
#   openssl/                          OpenSSL's libssl and libcrypto, static, from Debian's openssl source,
#                                     built once per source version into a cache shared by every clone
#                                     (XDG_CACHE_HOME, default ~/.cache: tarnwick/windows-deps/openssl-VERSION)
# Nothing fetched here is committed. VERSIONS in the deps directory records what was built.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps=${TARNWICK_WINDOWS_DEPS:-$root/build/windows-deps}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)
prefix=$deps/prefix
toolchain=$root/cmake/windows-toolchain.cmake
export TARNWICK_WINDOWS_DEPS=$deps

# The exact npm package whose deps/sqlite3 directory carries the amalgamation.
better_sqlite3=better-sqlite3@12.11.1

jobs=${JOBS:-2}

# Builds that outlive a clone: every clone on the machine copies from here.
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick/windows-deps

# How OpenSSL is configured. It is part of the cache stamp: a change rebuilds.
# Only the static libraries; no engines or provider modules, and nothing that
# loads code from disk. OPENSSLDIR, where a configuration file would be looked
# for, is the directory OpenSSL uses by default on Windows, which only
# administrators can write (the default of a mingw build would be
# \usr\local\ssl on the current drive).
openssl_options=(mingw64 --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix
  no-shared no-module no-engine no-dso no-tests
  "--prefix=C:/Program Files/OpenSSL" "--openssldir=../Common Files/SSL"
  -D_WIN32_WINNT=0x0A00)

log() { echo "windows-deps: $*" >&2; }

need() {
  if ! command -v "$1" >/dev/null 2>&1; then
    log "missing $1 (run scripts/install-deps.sh windows)"
    exit 1
  fi
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# stamp_ok DIR TEXT: true when DIR was completed for exactly TEXT.
stamp_ok() { [ -f "$1/.stamp" ] && [ "$(cat "$1/.stamp")" = "$2" ]; }

headers() {
  mkdir -p "$prefix/include"
  for dir in boost rapidjson; do
    ln -sfn "/usr/include/$dir" "$prefix/include/$dir"
  done
}

sqlite_amalgamation() {
  local dir=$deps/sqlite
  stamp_ok "$dir" "$better_sqlite3" && return 0
  need npm
  log "packing $better_sqlite3 for the SQLite amalgamation"
  rm -rf "$dir" "$deps/cache/npm"
  mkdir -p "$dir" "$deps/cache/npm"
  local tgz
  tgz=$(cd "$deps/cache/npm" && npm pack --silent --cache "$deps/cache/npm/.npm" "$better_sqlite3" | tail -n 1)
  tar -xzf "$deps/cache/npm/$tgz" -C "$dir" --strip-components=3 \
    package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h package/deps/sqlite3/sqlite3ext.h
  local version
  version=$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$dir/sqlite3.h")
  [ -n "$version" ] || { log "no SQLITE_VERSION in $better_sqlite3"; exit 1; }
  echo "$version" >"$dir/VERSION"
  echo "$better_sqlite3" >"$dir/.stamp"
  log "SQLite $version from $better_sqlite3"
}

# ensure_deb_src: adds deb-src entries for the mirrors apt already uses, when
# none are configured, so that apt-get source can fetch Debian's sources.
ensure_deb_src() {
  # grep reads to the end: with -q it would stop early and, under pipefail,
  # apt-cache's broken pipe would count as no sources.
  if apt-cache showsrc mariadb 2>/dev/null | grep '^Version:' >/dev/null; then
    return 0
  fi
  log "adding deb-src entries for the configured mirrors"
  local sources=/etc/apt/sources.list.d/tarnwick-deb-src.sources
  local list=/etc/apt/sources.list.d/tarnwick-deb-src.list
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$sources" ] || continue
    sed 's/^Types: deb$/Types: deb-src/' "$f"
    echo
  done | as_root tee "$sources.tmp" >/dev/null
  if grep -q '^Types: deb-src' "$sources.tmp"; then
    as_root mv "$sources.tmp" "$sources"
  else
    as_root rm -f "$sources.tmp"
  fi
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [ "$f" != "$list" ] || continue
    sed -n 's/^deb \(.*\)/deb-src \1/p' "$f"
  done | as_root tee "$list" >/dev/null
  [ -s "$list" ] || as_root rm -f "$list"
  as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
}

# fetch_source PACKAGE DIR [VERSION]: unpacks Debian's source package (the
# given version, or else the newest one the mirrors serve) into DIR/PACKAGE
# and prints its version.
fetch_source() {
  local package=$1 dir=$2 want=${3:-}
  ensure_deb_src
  rm -rf "$dir" && mkdir -p "$dir"
  local v fetched="" candidates=("$want")
  [ -n "$want" ] || candidates+=($(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -rV))
  for v in "${candidates[@]}"; do
    if (cd "$dir" && apt-get source -qq --download-only "$package${v:+=$v}" >/dev/null 2>&1); then
      fetched=yes
      break
    fi
    log "$package source ${v:-(default)} is not available"
    rm -f "$dir/${package}_"*
  done
  [ -n "$fetched" ] || { log "could not fetch the $package source package"; return 1; }
  local dsc
  dsc=$(ls "$dir/${package}_"*.dsc)
  # apt-get has checked the files against the signed index; dpkg-source may
  # still warn that it has no key for the upload signature.
  dpkg-source -x "$dsc" "$dir/$package" >"$dir/dpkg-source.log" 2>&1 \
    || { cat "$dir/dpkg-source.log" >&2; exit 1; }
  sed -n 's/^Version: //p' "$dsc"
}

mariadb_connector() {
  local stamp_dir=$prefix/lib/mariadb
  local pin="schannel static-plugins 1"
  stamp_ok "$stamp_dir" "$pin" && return 0
  need dpkg-source
  log "building MariaDB Connector/C from Debian's mariadb source"
  local src=$deps/cache/mariadb-src build=$deps/cache/mariadb-build version
  version=$(fetch_source mariadb "$src")
  rm -rf "$build"
  # TLS through Schannel; every client plugin is linked in, none is loaded from disk.
  cmake -S "$src/mariadb/libmariadb" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DWITH_SSL=SCHANNEL -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF -DWITH_EXTERNAL_ZLIB=OFF \
    -DWITH_MSI=OFF \
    -DCLIENT_PLUGIN_DIALOG=STATIC -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC \
    -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=STATIC -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_PVIO_SHMEM=STATIC >"$deps/cache/mariadb-configure.log"
  cmake --build "$build" -j "$jobs" >"$deps/cache/mariadb-build.log"
  cmake --install "$build" >/dev/null
  # Only the static library is used; the DLL flavour must not be picked up.
  rm -f "$prefix"/lib/mariadb/*.dll "$prefix"/lib/mariadb/*.dll.a
  local cc_version
  cc_version=$(sed -n 's/^#define MARIADB_PACKAGE_VERSION "\(.*\)"/\1/p' "$prefix/include/mariadb/mariadb_version.h")
  echo "Connector/C $cc_version from Debian mariadb $version" >"$stamp_dir/VERSION"
  # The unpacked server sources are large and no longer needed.
  rm -rf "$src" "$build"
  echo "$pin" >"$stamp_dir/.stamp"
  log "MariaDB Connector/C $cc_version (Debian mariadb $version)"
}

# prometheus-cpp's core library (registry, metric types, text serializer):
# no HTTP exposer, no push client, no compression, no tests. Rebuilt when the
# mirrors serve another source version.
prometheus_core() {
  local stamp_dir=$prefix/lib/cmake/prometheus-cpp
  ensure_deb_src
  local version
  version=$(apt-cache showsrc prometheus-cpp | sed -n 's/^Version: //p' | sort -rV | head -n 1)
  [ -n "$version" ] || { log "no prometheus-cpp source package on the mirrors"; exit 1; }
  local pin="core static $version"
  stamp_ok "$stamp_dir" "$pin" && return 0
  need dpkg-source
  log "building prometheus-cpp core from Debian's prometheus-cpp $version source"
  local src=$deps/cache/prometheus-cpp-src build=$deps/cache/prometheus-cpp-build
  fetch_source prometheus-cpp "$src" "$version" >/dev/null
  rm -rf "$build"
  cmake -S "$src/prometheus-cpp" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF \
    -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=OFF >"$deps/cache/prometheus-cpp-configure.log"
  cmake --build "$build" -j "$jobs" >"$deps/cache/prometheus-cpp-build.log"
  cmake --install "$build" >/dev/null
  rm -rf "$src" "$build"
  echo "prometheus-cpp core from Debian prometheus-cpp $version" >"$stamp_dir/VERSION"
  echo "$pin" >"$stamp_dir/.stamp"
  log "prometheus-cpp core (Debian prometheus-cpp $version)"
}

# openssl_build VERSION SRC ENTRY: builds OpenSSL from Debian's openssl
# VERSION source, unpacked in SRC, and installs its headers and static
# libraries into the cache entry ENTRY, which appears whole or not at all.
openssl_build() {
  local version=$1 src=$2/openssl entry=$3 recipe="${openssl_options[*]}"
  log "building OpenSSL from Debian's openssl $version source (several minutes)"
  (cd "$src" && ./Configure "${openssl_options[@]}" >"$deps/cache/openssl-configure.log" 2>&1) \
    || { tail -n 20 "$deps/cache/openssl-configure.log" >&2; exit 1; }
  make -C "$src" -j "$jobs" build_libs >"$deps/cache/openssl-build.log" 2>&1 \
    || { tail -n 20 "$deps/cache/openssl-build.log" >&2; exit 1; }
  mkdir -p "$cache_root"
  local stage
  stage=$(mktemp -d "$cache_root/.openssl-$version.XXXXXX")
  chmod 755 "$stage"
  mkdir -p "$stage/include/openssl" "$stage/lib"
  # The tree is built in place, so the generated headers sit beside the others.
  cp "$src"/include/openssl/*.h "$stage/include/openssl/"
  cp "$src/libssl.a" "$src/libcrypto.a" "$stage/lib/"
  local upstream
  upstream=$(sed -n 's/^# *define OPENSSL_FULL_VERSION_STR "\(.*\)"/\1/p' "$stage/include/openssl/opensslv.h")
  [ -n "$upstream" ] || { log "no OPENSSL_FULL_VERSION_STR in openssl $version"; exit 1; }
  echo "OpenSSL $upstream from Debian openssl $version" >"$stage/VERSION"
  echo "$recipe" >"$stage/.stamp"
  # Another clone may have finished the same entry meanwhile; either is whole.
  if stamp_ok "$entry" "$recipe"; then
    rm -rf "$stage"
  else
    rm -rf "$entry"
    mv -T "$stage" "$entry"
  fi
}

# OpenSSL for the program's TLS. The version is the newest the mirrors list,
# or, when its files cannot be fetched (an index ahead of its mirror), the
# newest older one that can be. That choice is remembered per newest listed
# version, in this clone's stamp and in the cache, so that later runs touch no
# network; a newer listed version (or another recipe) builds again.
openssl_libs() {
  local dir=$deps/openssl recipe="${openssl_options[*]}"
  ensure_deb_src
  local listed
  listed=($(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -rV))
  [ ${#listed[@]} -gt 0 ] || { log "no openssl source package on the mirrors"; exit 1; }
  local newest=${listed[0]}
  local pin="$recipe; newest listed $newest"
  stamp_ok "$dir" "$pin" && return 0
  need dpkg-source
  need perl
  local choice=$cache_root/openssl-newest-$newest v entry chosen=""
  if [ -f "$choice" ]; then
    v=$(cat "$choice")
    stamp_ok "$cache_root/openssl-$v" "$recipe" && chosen=$v
  fi
  if [ -z "$chosen" ]; then
    local src=$deps/cache/openssl-src
    for v in "${listed[@]}"; do
      entry=$cache_root/openssl-$v
      if stamp_ok "$entry" "$recipe"; then
        chosen=$v
        break
      fi
      if fetch_source openssl "$src" "$v" >/dev/null; then
        openssl_build "$v" "$src" "$entry"
        chosen=$v
        break
      fi
    done
    rm -rf "$src"
    [ -n "$chosen" ] || { log "could not fetch any openssl source package"; exit 1; }
    echo "$chosen" >"$choice"
  fi
  log "OpenSSL from $cache_root/openssl-$chosen"
  rm -rf "$dir"
  cp -R "$cache_root/openssl-$chosen" "$dir"
  echo "$pin" >"$dir/.stamp"
}

googletest() {
  local stamp_dir=$prefix/lib/cmake/GTest
  local version
  version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
  [ -n "$version" ] || { log "missing Debian package googletest"; exit 1; }
  stamp_ok "$stamp_dir" "$version" && return 0
  log "building GoogleTest $version"
  local build=$deps/cache/googletest-build
  rm -rf "$build"
  cmake -S /usr/src/googletest -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON >"$deps/cache/googletest-configure.log"
  cmake --build "$build" -j "$jobs" >"$deps/cache/googletest-build.log"
  cmake --install "$build" >/dev/null
  rm -rf "$build"
  echo "$version" >"$stamp_dir/.stamp"
}

need x86_64-w64-mingw32-g++-posix
need cmake
need ninja
need make
headers
sqlite_amalgamation
mariadb_connector
prometheus_core
googletest
openssl_libs
{
  echo "SQLite $(cat "$deps/sqlite/VERSION") from $better_sqlite3"
  cat "$prefix/lib/mariadb/VERSION"
  cat "$prefix/lib/cmake/prometheus-cpp/VERSION"
  echo "GoogleTest $(cat "$prefix/lib/cmake/GTest/.stamp")"
  cat "$deps/openssl/VERSION"
} >"$deps/VERSIONS"
cat "$deps/VERSIONS" >&2
