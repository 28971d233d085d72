#!/usr/bin/env bash
# Usage: scripts/deb-test.sh PACKAGE.deb
#
# Checks the Debian package that scripts/build-deb.sh makes: its control
# fields and configuration file, the exact files with their owners and modes,
# the systemd unit (with `systemd-analyze verify` where systemd is installed),
# the maintainer scripts against a stand-in systemctl (a new installation
# neither enables nor starts the service), and the program unpacked from the
# package: started with the variables of its environment file it serves
# /healthz on 127.0.0.1 and stops cleanly on SIGTERM.
set -euo pipefail

deb=${1:?usage: scripts/deb-test.sh PACKAGE.deb}
[ -f "$deb" ] || { echo "deb-test: $deb not found (run make deb)" >&2; exit 2; }
for tool in dpkg-deb curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "deb-test: $tool not found (run scripts/install-deps.sh test)" >&2; exit 2; }
done
name=tarnwick-receiver

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-deb-test.XXXXXX")
receiver_pid=""
cleanup() {
  local status=$?
  [ -n "$receiver_pid" ] && kill -KILL "$receiver_pid" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

passed=0
fail() {
  echo "deb-test: FAIL: $*" >&2
  [ -f "$work/receiver.log" ] && sed 's/^/  receiver: /' "$work/receiver.log" >&2
  exit 1
}
ok() {
  passed=$((passed + 1))
  echo "deb-test: ok: $*"
}

# --- control data ---
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$name" ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[[ "$(field Version)" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "Version: $(field Version)"
for lib in libc6 libsqlite3-0 libmariadb3 libssl3; do
  [[ ", $(field Depends)" == *", $lib "* ]] || fail "Depends lacks $lib: $(field Depends)"
done
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "/etc/default/$name" ] || fail "conffiles: $(cat "$work/control/conffiles")"
ok "control: $name $(field Version) $(field Architecture), conffile /etc/default/$name"

# --- files, owners and modes (directories aside) ---
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}')
want="-rw-r----- root/root ./etc/default/$name
-rw-r--r-- root/root ./lib/systemd/system/$name.service
-rwxr-xr-x root/root ./usr/bin/$name
-rw-r--r-- root/root ./usr/share/doc/$name/README.md"
[ "$got" = "$want" ] || fail "package files:
$got
want:
$want"
bad_dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
[ -z "$bad_dirs" ] || fail "directories not 0755 root: $bad_dirs"
ok "files: program 0755, unit and README 0644, environment file 0640, all owned by root"

# --- the unit ---
dpkg-deb -x "$deb" "$work/root"
unit=$work/root/lib/systemd/system/$name.service
for line in Type=notify "ExecStart=/usr/bin/$name" "EnvironmentFile=/etc/default/$name" DynamicUser=yes \
  "StateDirectory=$name" "Environment=RECEIVER_SQLITE_PATH=/var/lib/$name/$name.db" ProtectSystem=strict \
  ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" \
  CapabilityBoundingSet= KillSignal=SIGTERM; do
  grep -qxF -- "$line" "$unit" || fail "unit lacks the line $line"
done
# The stop may take the 15 s drain and the closing of the store.
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
[ -n "$stop" ] && [ "$stop" -ge 20 ] || fail "TimeoutStopSec does not cover the 15 s drain"
ok "unit: notify type, environment file, dynamic user with its state directory, sandbox, ${stop} s to stop"

if command -v systemd-analyze >/dev/null 2>&1; then
  # Verified beside the unpacked program, which stands in for /usr/bin.
  mkdir -p "$work/verify"
  sed "s|^ExecStart=/usr/bin/$name\$|ExecStart=$work/root/usr/bin/$name|" "$unit" >"$work/verify/$name.service"
  verify_status=0
  systemd-analyze verify "$work/verify/$name.service" >"$work/verify.out" 2>&1 || verify_status=$?
  [ "$verify_status" -eq 0 ] && [ ! -s "$work/verify.out" ] \
    || fail "systemd-analyze verify (status $verify_status): $(cat "$work/verify.out")"
  ok "unit: systemd-analyze verify reports nothing"
else
  echo "deb-test: skipped: systemd-analyze verify (systemd is not installed here)"
fi

# --- maintainer scripts, against a systemctl that only records its calls ---
mkdir -p "$work/stub"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/systemctl.calls" >"$work/stub/systemctl"
chmod +x "$work/stub/systemctl"
# maintainer SCRIPT ARGS...: runs the script and prints the systemctl calls it made.
maintainer() {
  local script=$1
  shift
  : >"$work/systemctl.calls"
  PATH="$work/stub:$PATH" sh "$work/control/$script" "$@" >/dev/null || fail "$script $* failed"
  tr '\n' ';' <"$work/systemctl.calls"
}
[ "$(maintainer postinst configure)" = "daemon-reload;" ] \
  || fail "a new installation called: $(maintainer postinst configure)"
[ "$(maintainer postinst configure 1.0.0)" = "daemon-reload;try-restart $name.service;" ] \
  || fail "an upgrade called: $(maintainer postinst configure 1.0.0)"
[ "$(maintainer prerm remove)" = "stop $name.service;" ] || fail "removal called: $(maintainer prerm remove)"
[ "$(maintainer prerm upgrade 9.9.9)" = "" ] || fail "an upgrade's prerm called: $(maintainer prerm upgrade 9.9.9)"
ok "maintainer scripts: a new installation neither enables nor starts the service; an upgrade restarts a running one"

# --- the program, configured by its environment file ---
env_file=$work/root/etc/default/$name
mapfile -t settings < <(grep -E '^[A-Z_]+=' "$env_file")
[ "${#settings[@]}" -gt 0 ] || fail "no active settings in the environment file"
# As shipped, the admin password is empty: the program refuses to start.
status=0
env -i PATH=/usr/bin:/bin "${settings[@]}" RECEIVER_SQLITE_PATH="$work/state/refused.db" \
  "$work/root/usr/bin/$name" 2>"$work/receiver.log" </dev/null || status=$?
[ "$status" -eq 1 ] || fail "exit status $status with the environment file as shipped"
grep -qx "Error: RECEIVER_ADMIN_PASSWORD is not set; refusing to start with an unprotected admin interface" \
  "$work/receiver.log" || fail "no refusal with the environment file as shipped"
ok "program: refuses to start with the environment file as shipped (no password), exit status 1"

# The administrator's edit: a password; the test's own port and state directory.
sed -i 's/^RECEIVER_ADMIN_PASSWORD=$/RECEIVER_ADMIN_PASSWORD=deb-test-password/' "$env_file"
mapfile -t settings < <(grep -E '^[A-Z_]+=' "$env_file")
env -i PATH=/usr/bin:/bin RECEIVER_SQLITE_PATH="$work/state/$name.db" "${settings[@]}" RECEIVER_ADDR=127.0.0.1:0 \
  "$work/root/usr/bin/$name" 2>"$work/receiver.log" </dev/null &
receiver_pid=$!
line=""
for _ in $(seq 1 300); do
  line=$(grep -E ' Tarnwick receiver .* listening on ' "$work/receiver.log" || true)
  [ -n "$line" ] && break
  kill -0 "$receiver_pid" 2>/dev/null || fail "the program ended before its start line"
  sleep 0.1
done
re=" listening on 127\\.0\\.0\\.1:([0-9]+), storing to sqlite $work/state/$name\\.db\$"
[[ $line =~ $re ]] || fail "unexpected start line: $line"
port=${BASH_REMATCH[1]}
body=$(curl -sS --max-time 10 "http://127.0.0.1:$port/healthz") || fail "/healthz: curl failed"
[[ $body =~ ^\{\"status\":\"ok\",\"version\":\"v$(field Version)\"\}$ ]] || fail "/healthz body: $body"
ok "program: serves /healthz: $body"

kill -TERM "$receiver_pid"
status=0
wait "$receiver_pid" || status=$?
receiver_pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
[[ "$(tail -n 1 "$work/receiver.log")" == *" Shutting down..." ]] || fail "the log does not end with the shutdown line"
[ -s "$work/state/$name.db" ] || fail "no database in the state directory"
ok "program: stops on SIGTERM with exit status 0 and its database in place"

echo "deb-test: all $passed package checks passed"
