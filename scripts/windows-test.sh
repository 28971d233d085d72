#!/usr/bin/env bash
# Usage: scripts/windows-test.sh [--smoke-only] [BUILD_DIR]
#
# Tests the Windows build (default build/windows, made by `make windows`)
# under Wine, in a fresh Wine prefix inside a temporary directory:
#   1. the unit tests of the Windows build, through ctest;
#   2. a smoke test of tarnwick-receiver.exe on SQLite, and on MariaDB when
#      run under scripts/with-mariadb.sh (TARNWICK_TEST_MYSQL_DSN is set);
#   3. the program as a service of Wine's service control manager.
# The smoke test starts the program on 127.0.0.1 with port 0, reads the port
# from its start line, checks /healthz, /readyz and the compiled-in chart
# library, posts a start and a complete event, scrapes /metrics,
# lists them through /admin/api/traversals, fetches /admin, stops the program
# with an interrupt (kill -INT on the Wine process reaches the console handler
# as Ctrl+C) and checks the shutdown log, the exit status and that the
# database kept the row; then it stops the program with two interrupts in a
# row, and once more with interrupts sent until the process has ended. The
# service test creates the service with sc,
# configures it through its Environment registry value, starts it, posts and
# lists an event, stops it with sc, and checks the log file beside the .exe,
# the exit codes and the database there; a start without a password ends
# STOPPED with a service-specific exit code and the reason in the log file.
# The HTTPS check makes a throw-away certificate authority and server pair
# with the openssl tool in the temporary directory, starts the program with
# RECEIVER_TLS_CERT and RECEIVER_TLS_KEY, fetches /healthz with curl trusting
# only that authority, sends plain HTTP to the port (closed, no answer), stops
# it with an interrupt while a connection stays open (which must end with
# TLS's close_notify), and checks that a key that does not match the
# certificate, or no key at all, stops the start with exit status 1 and a
# message naming RECEIVER_TLS_KEY, before the database is created.
# Only loopback addresses are used.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
unit_tests=yes
if [ "${1:-}" = --smoke-only ]; then
  unit_tests=no
  shift
fi
build=${1:-$root/build/windows}
build=$(cd "$build" && pwd)
exe=$build/tarnwick-receiver.exe
[ -f "$exe" ] || { echo "windows-test: $exe not found (run make windows)" >&2; exit 2; }
for tool in wine wineserver winepath curl openssl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "windows-test: $tool not found (run scripts/install-deps.sh windows)" >&2; exit 2; }
done
version=$(sed -n 's/^TARNWICK_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-windows.XXXXXX")
export WINEPREFIX=$work/wine
mkdir -p "$WINEPREFIX"
export WINEDEBUG=-all
# No Mono or Gecko: the prefix is made without the installers that want them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
receiver_pid=""
xvfb_pid=""
client_pid=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$receiver_pid" ] && kill -0 "$receiver_pid" 2>/dev/null; then
    kill -KILL "$receiver_pid" 2>/dev/null || true
  fi
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

passed=0
fail() {
  echo "windows-test: FAIL: $*" >&2
  [ -n "${log:-}" ] && [ -f "$log" ] && sed 's/^/  receiver: /' "$log" >&2
  exit 1
}
ok() {
  passed=$((passed + 1))
  echo "windows-test: ok: $*"
}

# A virtual display, when there is one, for the whole run: Wine then gives
# programs a desktop, so that the receiver's hidden window exists and a
# session end (log-off, shutdown) can be delivered to it.
if command -v Xvfb >/dev/null 2>&1; then
  Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$work/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "windows-test: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$(cat "$work/display")
else
  unset DISPLAY
fi

# One wineserver for the whole run: each program then starts in a fraction of
# a second instead of seconds.
start=$(date +%s)
wineserver -p
wine cmd /c exit >/dev/null 2>&1
echo "windows-test: Wine prefix ready in $(($(date +%s) - start)) s"

if [ "$unit_tests" = yes ]; then
  # Now and then Wine fails to start a test program, which then ends at once
  # with no output at all (seen once in CI, on two cores). The failed tests
  # run once more, one at a time, and one that fails again fails the run; the
  # same tests run natively, with no second try, in the other suites.
  if ! ctest --test-dir "$build" --output-on-failure --timeout 120 -j 2; then
    echo "windows-test: running the failed unit tests once more, one at a time" >&2
    ctest --test-dir "$build" --rerun-failed --output-on-failure --timeout 120
  fi
fi

# --- smoke test of the program ---

user=operator
password='s3cret pass:word'
token=ingest-token-1
log=$work/receiver.log

# start_receiver DESCRIPTION_REGEX ENV...: starts the program with the given
# environment, waits for its start line and sets port.
start_receiver() {
  local want=$1
  shift
  : >"$log"
  env RECEIVER_ADDR=127.0.0.1:0 RECEIVER_ADMIN_USER=$user RECEIVER_ADMIN_PASSWORD="$password" \
    RECEIVER_INGEST_TOKEN=$token "$@" wine "$exe" </dev/null >/dev/null 2>"$log" &
  receiver_pid=$!
  local line=""
  for _ in $(seq 1 600); do
    line=$(tr -d '\r' <"$log" | grep -E ' Tarnwick receiver ' || true)
    [ -n "$line" ] && break
    kill -0 "$receiver_pid" 2>/dev/null || fail "the program ended before its start line"
    sleep 0.1
  done
  [ -n "$line" ] || fail "no start line within 60 s"
  local re="^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Tarnwick receiver ${version//./\\.} listening on 127\\.0\\.0\\.1:([0-9]+), storing to $want\$"
  [[ $line =~ $re ]] || fail "unexpected start line: $line"
  port=${BASH_REMATCH[1]}
  [ "$port" != 0 ] || fail "start line shows port 0"
  ok "start line: $line"
}

# stop_receiver INTERRUPTS: sends that many interrupts and checks a clean stop.
stop_receiver() {
  local n=$1
  for _ in $(seq 1 "$n"); do kill -INT "$receiver_pid"; done
  check_stopped "$n interrupt(s)"
}

# interrupt_until_stopped: sends interrupts, a few milliseconds apart, for as
# long as the program runs (at most 30 s), so that console events keep
# arriving during the whole shutdown and the end of the process, then checks
# a clean stop.
interrupt_until_stopped() {
  local stat state
  for _ in $(seq 1 3000); do
    # The state follows the command name in /proc/PID/stat; Z once it has ended.
    stat=$(cat "/proc/$receiver_pid/stat" 2>/dev/null) || break
    state=${stat##*) }
    [ "${state%% *}" != Z ] || break
    kill -INT "$receiver_pid" 2>/dev/null || break
    sleep 0.01
  done
  check_stopped "interrupts until it ended"
}

# check_stopped HOW: waits (at most 30 s) for the program and checks a clean stop.
check_stopped() {
  for _ in $(seq 1 300); do
    kill -0 "$receiver_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$receiver_pid" 2>/dev/null && fail "still running 30 s after $1"
  local status=0
  wait "$receiver_pid" || status=$?
  receiver_pid=""
  [ "$status" -eq 0 ] || fail "exit status $status after the interrupt"
  local lines
  lines=$(tr -d '\r' <"$log" | sed -E 's/^[0-9]{4}\/[0-9]{2}\/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} //')
  [ "$(printf '%s\n' "$lines" | tail -n 1)" = "Shutting down..." ] \
    || fail "the log does not end with the shutdown line"
  [ "$(printf '%s\n' "$lines" | grep -c '^Shutting down\.\.\.$')" -eq 1 ] || fail "not exactly one shutdown line"
  ok "stopped by $1: exit status 0, log ends with \"Shutting down...\""
}

# request NAME EXPECTED_STATUS CURL_ARGS...: one request; the body lands in $body.
body=$work/body
request() {
  local name=$1 want=$2
  shift 2
  local got
  got=$(curl -sS --max-time 30 -o "$body" -w '%{http_code}' "$@") || fail "$name: curl failed"
  [ "$got" = "$want" ] || fail "$name: status $got, want $want; body: $(head -c 300 "$body")"
}

contains() {
  grep -qF -- "$2" "$body" || fail "$1: body lacks $2: $(head -c 600 "$body")"
}

# check_process_figures: the process figures in the scraped $body are there
# and plausible: memory and handles above zero, a start time within the last
# hour, CPU seconds not negative.
check_process_figures() {
  local now name value
  now=$(date +%s)
  for name in process_resident_memory_bytes process_open_fds process_start_time_seconds process_cpu_seconds_total; do
    value=$(tr -d '\r' <"$body" | awk -v n="$name" '$1 == n { print $2 }')
    [ -n "$value" ] || fail "metrics: no $name sample"
    case $name in
      process_start_time_seconds) awk -v v="$value" -v now="$now" 'BEGIN { exit !(v > now - 3600 && v <= now + 5) }' ;;
      process_cpu_seconds_total) awk -v v="$value" 'BEGIN { exit !(v >= 0) }' ;;
      *) awk -v v="$value" 'BEGIN { exit !(v > 0) }' ;;
    esac || fail "metrics: implausible $name $value"
  done
}

# smoke ENGINE DESCRIPTION_REGEX CHECK_ROWS ENV...: the smoke test on one store.
smoke() {
  local engine=$1 want=$2 check_rows=$3
  shift 3
  local base id="win-smoke-$engine"

  start_receiver "$want" "$@"
  base=http://127.0.0.1:$port

  request healthz 200 "$base/healthz"
  [ "$(cat "$body")" = "{\"status\":\"ok\",\"version\":\"$version\"}" ] || fail "healthz body: $(cat "$body")"
  ok "$engine: /healthz"
  request readyz 200 "$base/readyz"
  [ "$(cat "$body")" = '{"status":"ready"}' ] || fail "readyz body: $(cat "$body")"
  ok "$engine: /readyz"
  request "chart library" 200 -u "$user:$password" "$base/admin/assets/chart.umd.min.js"
  cmp -s "$body" "$build/internal/receiver/server/chart.umd.min.js" || fail "chart library: not the embedded bytes"
  ok "$engine: /admin/assets/chart.umd.min.js serves the embedded chart library"

  request "webhook without token" 401 -X POST --data '{"event":"start","id":"x"}' "$base/webhook"
  request "webhook start" 204 -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"event\":\"start\",\"id\":\"$id\",\"domain\":\"example.org\",\"query_type\":\"A\",\"all_roots\":true,\"client_ip\":\"192.0.2.7\",\"started_at\":\"2025-03-04T05:06:07.250+01:00\"}" \
    "$base/webhook"
  request "webhook complete" 204 -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"event\":\"complete\",\"id\":\"$id\",\"domain\":\"example.org\",\"query_type\":\"A\",\"started_at\":\"2025-03-04T05:06:07.250+01:00\",\"done_at\":\"2025-03-04T05:06:09Z\",\"duration_ms\":1750,\"status\":\"ok\",\"result_count\":3,\"summary\":{\"servers\": [1, 2]}}" \
    "$base/webhook"
  ok "$engine: start and complete events recorded (204), no token refused (401)"

  request "metrics without credentials" 401 "$base/metrics"
  request metrics 200 -u "$user:$password" "$base/metrics"
  contains metrics "tarnwick_build_info{version=\"$version\"} 1"
  contains metrics 'tarnwick_webhook_events_total{event="start",outcome="stored"} 1'
  contains metrics 'tarnwick_webhook_events_total{event="complete",outcome="stored"} 1'
  check_process_figures
  ok "$engine: /metrics (401 without credentials) counts the events and gives the build and process figures"

  request "traversals without credentials" 401 "$base/admin/api/traversals"
  request "traversals" 200 -u "$user:$password" "$base/admin/api/traversals"
  contains traversals "\"id\":\"$id\""
  contains traversals '"all_roots":true'
  contains traversals '"started_at":"2025-03-04T04:06:07Z"'
  contains traversals '"done_at":"2025-03-04T05:06:09Z","duration_ms":1750,"status":"ok"'
  contains traversals '"result_count":3,"summary":{"servers":[1,2]}'
  contains traversals '"total":1}'
  ok "$engine: /admin/api/traversals lists the traversal"

  request admin 200 -u "$user:$password" "$base/admin"
  cmp -s "$body" "$source_dir/internal/receiver/server/dashboard.html" || fail "/admin is not the dashboard document"
  ok "$engine: /admin serves the dashboard document"

  stop_receiver 1

  # The row outlives the process: a second run reads it back, and two
  # interrupts in a row still stop it once, cleanly.
  start_receiver "$want" "$@"
  base=http://127.0.0.1:$port
  request "traversals after restart" 200 -u "$user:$password" "$base/admin/api/traversals?status=ok"
  contains "traversals after restart" "\"id\":\"$id\""
  contains "traversals after restart" '"total":1}'
  ok "$engine: the row is read back after a restart"
  stop_receiver 2

  # Console events that keep coming while it shuts down and ends change nothing.
  start_receiver "$want" "$@"
  request "healthz before the interrupts" 200 "http://127.0.0.1:$port/healthz"
  interrupt_until_stopped

  $check_rows "$id"
}

sqlite_rows() {
  [ -s "$work/data/receiver.db" ] || fail "no database file at $work/data/receiver.db"
  ok "sqlite: database file written at the Unix side of the Windows path"
}

mysql_rows() {
  local got
  got=$(mariadb --no-defaults --socket="$TARNWICK_TEST_MYSQL_SOCKET" -uroot -N -B \
    -e "SELECT id, status, result_count, summary FROM tarnwick_windows.traversals") || fail "mysql query failed"
  [ "$got" = "$1	ok	3	{\"servers\": [1, 2]}" ] || fail "mysql rows: $got"
  ok "mysql: the row is in the database: $got"
}

# Without a password the program refuses to start and creates nothing.
mkdir -p "$work/default"
cd "$work/default"
status=0
refusal=$(env -u RECEIVER_SQLITE_PATH -u RECEIVER_MYSQL_DSN RECEIVER_ADMIN_PASSWORD= wine "$exe" 2>&1 </dev/null) \
  || status=$?
[ "$status" -eq 1 ] || fail "exit status $status without a password"
refusal=$(printf '%s' "$refusal" | tr -d '\r')
[ "$refusal" = "Error: RECEIVER_ADMIN_PASSWORD is not set; refusing to start with an unprotected admin interface" ] \
  || fail "refusal message: $refusal"
[ -z "$(ls -A "$work/default")" ] || fail "the refused start created files"
ok "refuses to start without a password, exit status 1, nothing created"

# The default database path is relative to the working directory.
start_receiver "sqlite data/tarnwick-receiver\\.db" RECEIVER_SQLITE_PATH= RECEIVER_MYSQL_DSN=
stop_receiver 1
[ -s "$work/default/data/tarnwick-receiver.db" ] || fail "no database at the default path"
ok "default path: data/tarnwick-receiver.db created under the working directory"
cd "$root"

mkdir -p "$work/data"
sqlite_path=$(winepath -w "$work/data/receiver.db")
smoke sqlite "sqlite ${sqlite_path//\\/\\\\}" sqlite_rows RECEIVER_SQLITE_PATH="$sqlite_path"

if [ -n "${TARNWICK_TEST_MYSQL_DSN:-}" ]; then
  mariadb --no-defaults --socket="$TARNWICK_TEST_MYSQL_SOCKET" -uroot \
    -e "DROP DATABASE IF EXISTS tarnwick_windows; CREATE DATABASE tarnwick_windows"
  dsn="${TARNWICK_TEST_MYSQL_DSN}tarnwick_windows"
  smoke mysql "mysql tarnwick:xxxxx@tcp\\(127\\.0\\.0\\.1:[0-9]+\\)/tarnwick_windows.*" mysql_rows \
    RECEIVER_MYSQL_DSN="$dsn" RECEIVER_SQLITE_PATH="$(winepath -w "$work/data/unused.db")"
  [ ! -e "$work/data/unused.db" ] || fail "mysql run created the SQLite file"
else
  echo "windows-test: MySQL smoke skipped (run under scripts/with-mariadb.sh)"
fi

# --- HTTPS ---

# A certificate authority (P-256) and a server certificate for 127.0.0.1
# (RSA) signed by it, and a second key that matches nothing; the keys live
# only in the temporary directory.
tls=$work/tls
mkdir -p "$tls"
(
  cd "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj '/CN=tarnwick windows test CA' -addext 'basicConstraints=critical,CA:TRUE' \
    -addext 'keyUsage=critical,keyCertSign,cRLSign' -keyout ca-key.pem -out ca.pem
  openssl req -new -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout key.pem -out request.pem
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >extensions.cnf
  openssl x509 -req -in request.pem -CA ca.pem -CAkey ca-key.pem -set_serial 2 -days 2 \
    -extfile extensions.cnf -out cert.pem
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other-key.pem
) >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; fail "making the test certificates"; }
tls_cert=$(winepath -w "$tls/cert.pem")
tls_key=$(winepath -w "$tls/key.pem")
tls_other_key=$(winepath -w "$tls/other-key.pem")

start_receiver "sqlite ${sqlite_path//\\/\\\\}" RECEIVER_SQLITE_PATH="$sqlite_path" \
  RECEIVER_TLS_CERT="$tls_cert" RECEIVER_TLS_KEY="$tls_key"
https_line=$(tr -d '\r' <"$log" | awk '/ Tarnwick receiver / { getline; print; exit }' \
  | sed -E 's/^[0-9]{4}\/[0-9]{2}\/[0-9]{2} [0-9:]{8} //')
[ "$https_line" = "Serving HTTPS only (TLS 1.2 and 1.3) with the certificate $tls_cert; its files are read again when they change" ] \
  || fail "the line after the start line: $https_line"
request "healthz over HTTPS" 200 --cacert "$tls/ca.pem" "https://127.0.0.1:$port/healthz"
[ "$(cat "$body")" = "{\"status\":\"ok\",\"version\":\"$version\"}" ] || fail "healthz body over HTTPS: $(cat "$body")"
ok "https: /healthz through curl trusting only the test authority; the log tells HTTPS"
# Plain HTTP to the TLS port: closed without a byte of answer (curl's
# "empty reply", not a reset).
status=0
: >"$body"
got=$(curl -sS --max-time 30 -o "$body" -w '%{http_code}' "http://127.0.0.1:$port/healthz" 2>"$work/curl.err") || status=$?
[ "$status" -eq 52 ] && [ "$got" = 000 ] && [ ! -s "$body" ] \
  || fail "plain HTTP on the TLS port: curl exit $status, status $got: $(cat "$work/curl.err") $(head -c 300 "$body")"
request "healthz over HTTPS after plain HTTP" 200 --cacert "$tls/ca.pem" "https://127.0.0.1:$port/healthz"
ok "https: plain HTTP on the port is closed without an answer, and HTTPS goes on"
# A connection left open after its answer: the stop ends it with TLS's
# close_notify (s_client then exits 0; a bare close makes it fail with
# "unexpected eof while reading").
mkfifo "$work/client.in"
openssl s_client -connect "127.0.0.1:$port" -CAfile "$tls/ca.pem" -verify_return_error -quiet \
  <"$work/client.in" >"$work/client.out" 2>&1 &
client_pid=$!
exec 7>"$work/client.in"
printf 'GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&7
for _ in $(seq 1 300); do
  grep -q '^{"status":"ok"' "$work/client.out" && break
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^{"status":"ok"' "$work/client.out" || fail "s_client got no answer: $(cat "$work/client.out")"
stop_receiver 1
status=0
for _ in $(seq 1 100); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$client_pid" 2>/dev/null && fail "the open HTTPS connection outlived the program by 10 s"
wait "$client_pid" || status=$?
client_pid=""
exec 7>&-
[ "$status" -eq 0 ] || fail "the open HTTPS connection did not end with close_notify: $(tail -n 3 "$work/client.out")"
ok "https: the stop ends an open connection with close_notify"

# A pair that does not work stops the start before the store is opened.
refused_db=$work/tls-refused/sub/receiver.db
for case in mismatch unset; do
  status=0
  if [ "$case" = mismatch ]; then
    key_env=(RECEIVER_TLS_KEY="$tls_other_key")
    want="Error: RECEIVER_TLS_KEY: the key in $tls_other_key does not match the certificate in $tls_cert"
  else
    key_env=(-u RECEIVER_TLS_KEY)
    want="Error: RECEIVER_TLS_KEY is not set: HTTPS needs both RECEIVER_TLS_CERT and RECEIVER_TLS_KEY"
  fi
  refusal=$(env "${key_env[@]}" RECEIVER_ADDR=127.0.0.1:0 RECEIVER_ADMIN_PASSWORD="$password" \
    RECEIVER_SQLITE_PATH="$(winepath -w "$refused_db")" RECEIVER_TLS_CERT="$tls_cert" \
    wine "$exe" 2>&1 </dev/null) || status=$?
  refusal=$(printf '%s' "$refusal" | tr -d '\r')
  [ "$status" -eq 1 ] || fail "TLS key $case: exit status $status: $refusal"
  [ "$refusal" = "$want" ] || fail "TLS key $case: message: $refusal"
  [ ! -e "$work/tls-refused" ] || fail "TLS key $case: the refused start created the database directory"
  ok "https: TLS key $case: exit status 1, \"$refusal\", nothing created"
done

# The terminate path: a session end (log-off, shutdown) reaches the program
# through its hidden window. Wine ends a session only for programs with
# windows, so this part runs on a virtual display.
if [ -n "$xvfb_pid" ]; then
  id=win-session-end
  start_receiver "sqlite ${sqlite_path//\\/\\\\}" RECEIVER_SQLITE_PATH="$sqlite_path"
  request "webhook start" 204 -X POST -H "Authorization: Bearer $token" \
    --data "{\"event\":\"start\",\"id\":\"$id\"}" "http://127.0.0.1:$port/webhook"
  timeout 60 wine wineboot --end-session >/dev/null 2>&1 \
    || fail "wineboot --end-session failed"
  check_stopped "the end of the session"
  start_receiver "sqlite ${sqlite_path//\\/\\\\}" RECEIVER_SQLITE_PATH="$sqlite_path"
  request "traversals after session end" 200 -u "$user:$password" "http://127.0.0.1:$port/admin/api/traversals"
  contains "traversals after session end" "\"id\":\"$id\""
  contains "traversals after session end" '"total":2}'
  ok "sqlite: the event posted before the session end is kept"
  stop_receiver 1
else
  echo "windows-test: session-end check skipped (no Xvfb; run scripts/install-deps.sh windows)"
fi

# --- the program as a Windows service ---

service=TarnwickReceiverTest
service_dir=$work/service
mkdir -p "$service_dir"
cp "$exe" "$service_dir/"
log=$service_dir/tarnwick-receiver.log

# sc ARGS...: Wine's sc.exe, its output without carriage returns.
sc() { wine sc "$@" </dev/null 2>&1 | tr -d '\r'; }

# service_env ENTRY...: replaces the service's Environment value.
service_env() {
  local value="" e
  for e in "$@"; do value+="${value:+\\0}$e"; done
  wine reg add "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$service" /v Environment /t REG_MULTI_SZ /d "$value" /f \
    </dev/null >/dev/null 2>&1 || fail "reg add Environment failed"
}

# service_field NAME: the number of that field in the output of sc query.
service_field() { sc query "$service" | sed -n "s/^ *$1 *: *\([0-9]*\).*/\1/p"; }

# wait_service_state STATE: waits (at most 60 s) for the state (1 stopped, 4 running).
wait_service_state() {
  for _ in $(seq 1 600); do
    [ "$(service_field STATE)" = "$1" ] && return 0
    sleep 0.1
  done
  fail "service state $(service_field STATE), want $1: $(sc query "$service")"
}

# start_service: starts the service and reads its port from the start line in the log file.
start_service() {
  local before=0 line=""
  [ -f "$log" ] && before=$(wc -l <"$log")
  sc start "$service" >/dev/null
  for _ in $(seq 1 600); do
    line=$(tail -n +"$((before + 1))" "$log" 2>/dev/null | tr -d '\r' | grep -E ' Tarnwick receiver ' || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  [ -n "$line" ] || fail "no start line in the service's log file within 60 s: $(sc query "$service")"
  local re=" listening on 127\\.0\\.0\\.1:([0-9]+), storing to sqlite data/tarnwick-receiver\\.db\$"
  [[ $line =~ $re ]] || fail "unexpected start line: $line"
  port=${BASH_REMATCH[1]}
  wait_service_state 4
}

# stop_service: stops the service and checks a clean stop in the log file and in sc query.
stop_service() {
  sc stop "$service" >/dev/null
  wait_service_state 1
  [ "$(service_field WIN32_EXIT_CODE)" = 0 ] || fail "exit code after sc stop: $(sc query "$service")"
  [[ "$(tail -n 1 "$log" | tr -d '\r')" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9:]{8}\ Shutting\ down\.\.\.$ ]] \
    || fail "the service's log does not end with the shutdown line"
}

wine sc create "$service" binPath= "$(winepath -w "$service_dir/tarnwick-receiver.exe")" </dev/null >/dev/null 2>&1 \
  || fail "sc create failed"
[ "$(service_field STATE)" = 1 ] || fail "the new service is not stopped: $(sc query "$service")"
service_env RECEIVER_ADDR=127.0.0.1:0 RECEIVER_ADMIN_USER=$user "RECEIVER_ADMIN_PASSWORD=$password" \
  RECEIVER_INGEST_TOKEN=$token
start_service
ok "service: created, configured through its Environment value and running (port $port)"

id=win-service
base=http://127.0.0.1:$port
request healthz 200 "$base/healthz"
request "webhook start" 204 -X POST -H "Authorization: Bearer $token" \
  --data "{\"event\":\"start\",\"id\":\"$id\",\"domain\":\"example.org\"}" "$base/webhook"
request traversals 200 -u "$user:$password" "$base/admin/api/traversals"
contains traversals "\"id\":\"$id\""
contains traversals '"total":1}'
ok "service: an event posted and listed"

stop_service
[ "$(tr -d '\r' <"$log" | grep -c ' Tarnwick receiver ')" -eq 1 ] || fail "not one start line in the log file"
grep -qF -- "$password" "$log" && fail "the log file holds the password"
grep -qF -- "$token" "$log" && fail "the log file holds the ingest token"
[ -s "$service_dir/data/tarnwick-receiver.db" ] || fail "no database at data/tarnwick-receiver.db beside the .exe"
ok "service: stopped by sc stop with exit code 0; log and database beside the .exe, no secret logged"

start_service
request "traversals after restart" 200 -u "$user:$password" "http://127.0.0.1:$port/admin/api/traversals"
contains "traversals after restart" "\"id\":\"$id\""
stop_service
[ "$(tr -d '\r' <"$log" | grep -c ' Tarnwick receiver ')" -eq 2 ] || fail "the log file was not appended to"
ok "service: the stored row is read back after a restart; the log file is appended to"

# Without a password the start fails: STOPPED, a service-specific exit code,
# and the reason in the configured log file.
log=$service_dir/failed.log
service_env RECEIVER_ADDR=127.0.0.1:0 "RECEIVER_LOG_FILE=$(winepath -w "$log")"
sc start "$service" >/dev/null
wait_service_state 1
[ "$(service_field WIN32_EXIT_CODE)" = 1066 ] && [ "$(service_field SERVICE_EXIT_CODE)" = 1 ] \
  || fail "exit codes after a failed start: $(sc query "$service")"
[[ "$(tr -d '\r' <"$log")" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9:]{8}\ Error:\ RECEIVER_ADMIN_PASSWORD\ is\ not\ set\;\ refusing\ to\ start\ with\ an\ unprotected\ admin\ interface$ ]] \
  || fail "the refusal is not the one line of the log file"
ok "service: a start without a password ends STOPPED, exit code 1066 with service exit code 1, reason logged"

wine sc delete "$service" </dev/null >/dev/null 2>&1 || fail "sc delete failed"

echo "windows-test: all $passed smoke checks passed"
