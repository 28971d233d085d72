#!/usr/bin/env bash
# Usage: scripts/chartjs.sh LOCKFILE DASHBOARD OUT
#
# Writes OUT: dist/chart.umd.min.js of the chart.js release pinned in the npm
# lock file LOCKFILE, for the receiver to serve when the CDN fails. The package
# comes through npm (kept in build/npm-packs/ for later builds) and must match
# the lock file's integrity digest; the file must match the Subresource
# Integrity digest that DASHBOARD loads it with. Nothing else is trusted.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 LOCKFILE DASHBOARD OUT" >&2
  exit 2
fi
lockfile=$1
dashboard=$2
out=$3
root=$(cd "$(dirname "$0")/.." && pwd)
packs="$root/build/npm-packs"

for tool in node npm tar; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "chartjs: $tool not found (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done

# The pinned version and its integrity digest ("sha512-<base64>") from the lock file.
read -r version integrity < <(node -e '
  const lock = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const p = (lock.packages || {})["node_modules/chart.js"];
  if (!p || !p.version || !p.integrity) { console.error("chartjs: no chart.js in " + process.argv[1]); process.exit(1); }
  console.log(p.version + " " + p.integrity);
' "$lockfile")

# The digest of a file in the algorithm and encoding of an integrity text.
digest() {
  node -e '
    const [algo, file] = process.argv.slice(1);
    const data = require("fs").readFileSync(file);
    console.log(algo + "-" + require("crypto").createHash(algo).update(data).digest("base64"));
  ' "$1" "$2"
}

tgz="$packs/chart.js-$version.tgz"
if [ ! -f "$tgz" ] || [ "$(digest "${integrity%%-*}" "$tgz")" != "$integrity" ]; then
  mkdir -p "$packs"
  rm -f "$tgz"
  (cd "$packs" && npm pack "chart.js@$version" --prefer-offline --silent >/dev/null)
fi
got=$(digest "${integrity%%-*}" "$tgz")
if [ "$got" != "$integrity" ]; then
  rm -f "$tgz"
  echo "chartjs: chart.js-$version.tgz has digest $got, the lock file says $integrity" >&2
  exit 1
fi

mkdir -p "$(dirname "$out")"
tmp="$out.tmp"
tar -xzOf "$tgz" package/dist/chart.umd.min.js >"$tmp"
# The dashboard's digest of the CDN file must hold for this copy too.
want=$(sed -n "s/^const CHART_SRI = '\(sha384-[^']*\)';$/\1/p" "$dashboard")
got=$(digest sha384 "$tmp")
if [ -z "$want" ] || [ "$got" != "$want" ]; then
  rm -f "$tmp"
  echo "chartjs: chart.umd.min.js of chart.js $version has digest $got, $dashboard expects ${want:-(none found)}" >&2
  exit 1
fi
mv "$tmp" "$out"
