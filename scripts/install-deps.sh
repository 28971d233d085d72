#!/usr/bin/env bash
# Installs the Debian packages (and, in mode test, the npm packages) that the
# build and the tests need; mode "windows" adds the Windows cross toolchain and
# Wine. Idempotent: only what dpkg reports missing is installed.
set -euo pipefail

cd "$(dirname "$0")/.."

build_pkgs=(g++ cmake ninja-build pkg-config make
  libboost1.81-dev libboost-url1.81-dev rapidjson-dev
  libsqlite3-dev libmariadb-dev libssl-dev prometheus-cpp-dev)
test_pkgs=(libgtest-dev mariadb-server mariadb-client chromium curl python3-prometheus-client)
# The Windows cross build and its tests under Wine (mode windows): the mingw-w64
# compilers, Wine, dpkg-source for Debian's mariadb source package, the
# GoogleTest sources that are compiled for Windows, and a virtual display on
# which Wine can end a session; the openssl tool makes the HTTPS check's
# throw-away certificates.
windows_pkgs=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine dpkg-dev googletest xvfb curl openssl)
# The Debian package (mode deb): dpkg-shlibdeps for its dependencies.
deb_pkgs=(dpkg-dev)
# The fuzz targets (mode fuzz): clang with libFuzzer and the sanitizer runtimes.
fuzz_pkgs=(clang libclang-rt-14-dev)
# The benchmarks (mode bench): the load generator, nginx as the HTTP ceiling,
# a throw-away MariaDB server, curl and valgrind (callgrind) for the
# instructions per request, openssl for the TLS section's throw-away
# certificates, handshakes and negotiation checks, and python3 for node-gyp,
# which compiles better-sqlite3 for the Node.js peer of the webhook (with the
# build's g++ and make).
bench_pkgs=(wrk nginx mariadb-server mariadb-client curl valgrind openssl python3)

want=("${build_pkgs[@]}")
mode=${1:-build}
# The tests include the fuzz smoke runs and the Windows build under Wine.
if [ "$mode" = test ]; then
  want+=("${test_pkgs[@]}" "${windows_pkgs[@]}" "${fuzz_pkgs[@]}" "${deb_pkgs[@]}")
fi
if [ "$mode" = windows ]; then
  want+=("${windows_pkgs[@]}")
fi
if [ "$mode" = deb ]; then
  want+=("${deb_pkgs[@]}")
fi
if [ "$mode" = bench ]; then
  want+=("${bench_pkgs[@]}")
fi
if [ "$mode" = fuzz ]; then
  want+=("${fuzz_pkgs[@]}")
fi
# Node.js and npm may come from elsewhere; only install Debian's when absent.
# Every build needs them: the chart library compiled into the program comes
# from its npm package (scripts/chartjs.sh).
if ! command -v npm >/dev/null 2>&1; then
  want+=(nodejs npm)
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1 || ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  # The benchmarks start nginx and MariaDB themselves, on loopback only: keep
  # the packages from starting system services on public ports meanwhile.
  policy=""
  if [ "$mode" = bench ] && [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    trap '$sudo rm -f "$policy"' EXIT
  fi
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  if [ -n "$policy" ]; then
    $sudo rm -f "$policy"
    trap - EXIT
  fi
fi

if [ "$mode" = test ] && [ ! -d web-tests/node_modules/playwright-core ]; then
  (cd web-tests && npm ci --no-audit --no-fund --loglevel=error)
fi
