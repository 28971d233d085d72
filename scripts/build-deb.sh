#!/usr/bin/env bash
# Usage: scripts/build-deb.sh [BUILD_DIR [OUT_DIR]]
#
# Packs the program of BUILD_DIR (default build/release, made by `make
# release`) into OUT_DIR (default build/deb) as tarnwick-receiver_<version>_<arch>.deb
# with its systemd unit, its environment file /etc/default/tarnwick-receiver
# (a configuration file, mode 0640: it holds the admin password) and the
# README, and prints the path of the package. The package's dependencies
# come from the libraries the program links or loads (dpkg-shlibdeps).
set -euo pipefail
umask 022

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
out=${2:-$root/build/deb}
name=tarnwick-receiver
maintainer="Tarnwick receiver maintainers <root@localhost>"

exe=$build/$name
[ -x "$exe" ] || { echo "build-deb: $exe not found (run make release)" >&2; exit 2; }
for tool in dpkg-deb dpkg-shlibdeps objdump; do
  command -v "$tool" >/dev/null 2>&1 || { echo "build-deb: $tool not found (run scripts/install-deps.sh deb)" >&2; exit 2; }
done
version=$(sed -n 's/^TARNWICK_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
version=${version#v}
[ -n "$version" ] || { echo "build-deb: no TARNWICK_VERSION in $build/CMakeCache.txt" >&2; exit 2; }
arch=$(dpkg --print-architecture)

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
pkg=$work/pkg

install -D -m 0755 --strip "$exe" "$pkg/usr/bin/$name"
install -D -m 0644 "$root/packaging/$name.service" "$pkg/lib/systemd/system/$name.service"
install -D -m 0640 "$root/packaging/$name.default" "$pkg/etc/default/$name"
install -D -m 0644 "$root/README.md" "$pkg/usr/share/doc/$name/README.md"
install -d -m 0755 "$pkg/DEBIAN"
install -m 0755 "$root/packaging/postinst" "$root/packaging/prerm" "$root/packaging/postrm" "$pkg/DEBIAN/"
echo "/etc/default/$name" >"$pkg/DEBIAN/conffiles"

# dpkg-shlibdeps reads the package list of a source tree; a minimal one will do.
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$work/debian/control"
# A program that does not name libcrypto among its libraries loads it, libssl
# and libmariadb at their first use: they are the dependencies of
# lazy-needs.so, built beside it and not packed.
binaries=("pkg/usr/bin/$name")
if ! objdump -p "$exe" | grep -q 'NEEDED *libcrypto\.so'; then
  [ -f "$build/lazy-needs.so" ] || { echo "build-deb: $build/lazy-needs.so not found (run make release)" >&2; exit 2; }
  binaries+=("$build/lazy-needs.so")
fi
depends=$(cd "$work" && dpkg-shlibdeps -O "${binaries[@]}" 2>"$work/shlibdeps.log" | sed -n 's/^shlibs:Depends=//p') \
  || { cat "$work/shlibdeps.log" >&2; exit 1; }
[ -n "$depends" ] || { echo "build-deb: no dependencies found for $exe" >&2; exit 1; }

cat >"$pkg/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
Depends: $depends
Section: net
Priority: optional
Description: receiver of the run reports of a DNS traversal tool
 A small HTTP service that records the start and complete events a DNS
 traversal tool posts to its webhook, one row per traversal, in SQLite or
 MySQL/MariaDB, and serves an admin dashboard with statistics.
 .
 The systemd unit runs it as a dynamic user with its database in
 /var/lib/tarnwick-receiver. The service is not started on installation:
 set RECEIVER_ADMIN_PASSWORD in /etc/default/tarnwick-receiver first.
CONTROL

mkdir -p "$out"
deb=$(cd "$out" && pwd)/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "$deb"
