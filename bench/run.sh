#!/usr/bin/env bash
# Usage: bench/run.sh    (what `make bench` runs)
#
# Builds the release preset, starts the real service on loopback and prints one
# markdown table in which every figure stands beside its ceiling or reference,
# measured in the same run:
#   - GET /healthz against nginx serving a fixed file, at 1, 16 and 64 connections
#     (wrk with about √c threads, so that the client does not hold nginx back),
#     and GET /admin (the dashboard document) against nginx serving its bytes;
#   - POST /webhook (start and complete events, unique ids) against the store's
#     own upserts in a tight loop through the C API, on SQLite in the default
#     journal mode and in WAL, and on a throw-away MariaDB, where two
#     receivers sharing its database under 64 connections in all also stand
#     beside one; on SQLite also against the receiver a user would otherwise
#     write in Node.js (bench/node-peer: fastify and one synchronous
#     better-sqlite3 connection, the same rules, schema, pragmas and upserts),
#     at the same connections;
#   - the admin statistics and a first and a deep page of traversals on a
#     generated 1,000,000-row database against the bare statements, and the
#     webhook p99 while a dashboard refreshes, and while the retention prunes
#     that database; the same database loaded into MariaDB as an earlier
#     version left it: the counters' build at start, the admin API against
#     the bare statements, the webhook p99 beside a refreshing dashboard;
#   - GET /healthz latency during a flood of unfinished headers against the same
#     requests with no flood, and the memory the flood leaves;
#   - the service's resident memory idle and under load, beside nginx's, and
#     over a long webhook load beside a refreshing dashboard on the generated
#     database, beside the same program with glibc's default malloc arenas;
#   - POST /webhook with the metrics compiled in against the same service built
#     with them compiled out (preset release-nometrics), and the instructions
#     each request costs in both under callgrind.
#   - the service over HTTPS beside nginx over HTTPS with the same throw-away
#     certificate and key: full handshakes per second, GET /healthz on a new
#     connection per request and on kept-alive connections, and POST /webhook
#     beside the same service over plain HTTP and nginx answering a fixed 204.
# Every run starts from an empty database; rounds interleave the service and
# its ceiling, and the table shows medians over the rounds.
#
# Knobs (environment): BENCH_SECONDS (length of one load run, default 5),
# BENCH_ROUNDS (default 3), BENCH_ROWS (generated rows, default 1000000),
# BENCH_SKIP_MARIADB=1, BENCH_ONLY (sections to run: healthz flood webhook
# mariadb mariadbq queries readload prune metrics tls mixedmem; all when unset), BENCH_MARIADB_POOL (the
# throw-away MariaDB's buffer pool, default 2G, 8G beyond a million rows), BENCH_BUILD_DIR (a build directory to use as it is
# instead of building the release preset), BENCH_TLS_CLIENTS (openssl s_time
# processes making full handshakes at once, default 4), BENCH_MIXED_SECONDS (the
# length of each long load of the memory section, default 600). The Node.js peer runs
# in the webhook section; its pinned packages are installed with npm ci into
# build/bench/node-peer (again when its lock file or Node.js changes).
# Results: build/bench/results.md (the table) and build/bench/details.md
# (per-statement times, query plans, raw runs).
set -uo pipefail

cd "$(dirname "$0")/.."
root=$PWD
bin_dir=${BENCH_BUILD_DIR:-$root/build/release}
bench_bin=$bin_dir/bench
out_dir=$root/build/bench
secs=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
# Rows without started_at added to the generated data before the admin API's
# answers are compared with the statements.
unstarted_rows=40
rows=${BENCH_ROWS:-1000000}
# The deep page of the listing (BENCH_DEEP_OFFSET, default 100,000 rows in).
deep_offset=${BENCH_DEEP_OFFSET:-100000}
conns=(1 16 64)
# The connections shared by two receivers on one MariaDB database.
pair_conns=64
password=bench-password
wal_opts='?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)'

log() { echo "[bench $(date +%H:%M:%S)] $*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# --- results: "key value" lines, one per measurement and round -------------

put() { echo "$1 $2" >>"$work/results"; }

# Text facts of the run ("key=value" lines), for the table: note KEY VALUE, fact KEY.
note() { echo "$1=$2" >>"$work/facts"; }
fact() { sed -n "s/^$1=//p" "$work/facts" 2>/dev/null | tail -n 1; }

# The different values recorded under key, sorted, space-separated.
distinct() { awk -v k="$1" '$1 == k { print $2 }' "$work/results" | sort -u | tr '\n' ' ' | sed 's/ $//'; }

# The median (lower middle) of every value recorded under key; "" when none.
med() {
  awk -v k="$1" '$1 == k { print $2 }' "$work/results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}

# "smallest–largest" of the values recorded under key.
spread() {
  awk -v k="$1" '$1 == k { print $2 }' "$work/results" | sort -g | awk 'NR == 1 { a = $1 } { b = $1 } END { if (NR) print a "–" b }'
}

# The largest value recorded under key.
maxof() {
  awk -v k="$1" '$1 == k { print $2 }' "$work/results" | sort -g | tail -n 1
}

# --- processes --------------------------------------------------------------

# Processes this script started and has not yet stopped; a stopped one is
# forgotten at once, so that a reused pid is never signalled.
pids_to_stop=()
forget() {
  local p kept=()
  for p in "${pids_to_stop[@]}"; do
    [ "$p" != "$1" ] && kept+=("$p")
  done
  pids_to_stop=("${kept[@]}")
}
cleanup() {
  local p
  for p in "${pids_to_stop[@]}"; do
    kill -0 "$p" 2>/dev/null && kill -TERM "$p" 2>/dev/null
  done
  wait 2>/dev/null
}

# A TCP port on 127.0.0.1 that nothing answers on.
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Starts the service with the given store variable (RECEIVER_SQLITE_PATH=... or
# RECEIVER_MYSQL_DSN=...), and any further VAR=value arguments, on a free
# loopback port; sets rcv_pid and rcv_addr. rcv_program names another build of
# the program (empty: the one under test); rcv_wrapper (an array, empty by
# default) is a command to run it under; rcv_log the file for its standard
# error (empty: receiver.log in the work directory); rcv_wait the seconds it
# may take to listen (default 30).
rcv_program=""
rcv_log=""
rcv_wrapper=()
start_receiver() {
  local store_var=$1 program=${rcv_program:-$bin_dir/tarnwick-receiver} errlog=${rcv_log:-$work/receiver.log}
  shift
  : >"$errlog"
  env -u RECEIVER_SQLITE_PATH -u RECEIVER_MYSQL_DSN -u RECEIVER_INGEST_TOKEN -u RECEIVER_RETENTION_DAYS \
    -u RECEIVER_TLS_CERT -u RECEIVER_TLS_KEY \
    RECEIVER_ADDR=127.0.0.1:0 RECEIVER_ADMIN_PASSWORD=$password "$store_var" "$@" \
    "${rcv_wrapper[@]}" "$program" 2>"$errlog" </dev/null &
  rcv_pid=$!
  pids_to_stop+=("$rcv_pid")
  rcv_addr=""
  for _ in $(seq 1 $((${rcv_wait:-30} * 20))); do
    rcv_addr=$(sed -n 's/.* listening on \([^,]*\),.*/\1/p' "$errlog" | head -n 1)
    [ -n "$rcv_addr" ] && return 0
    kill -0 "$rcv_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$errlog" >&2
  die "the service did not start"
}

# stop_process SIGNAL PID: sends the signal, waits up to 20 s for the process
# to end (then kills it) and forgets it.
stop_process() {
  kill "-$1" "$2" 2>/dev/null
  for _ in $(seq 1 400); do
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$2" 2>/dev/null
  wait "$2" 2>/dev/null
  forget "$2"
}

# Stops the service with SIGINT, as an operator would, and waits for it.
stop_receiver() { stop_process INT "$rcv_pid"; }

# Resident memory of the given processes together, in KiB.
rss_kb() {
  local p total=0 kb
  for p in "$@"; do
    kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# Samples the summed RSS of the processes every 0.1 s and keeps the largest in
# file; stop it by killing the returned pid (in sampler_pid).
start_sampler() {
  local file=$1
  shift
  (
    peak=0
    while :; do
      now=$(rss_kb "$@")
      if [ "$now" -gt "$peak" ]; then
        peak=$now
        echo "$peak" >"$file"
      fi
      sleep 0.1
    done
  ) &
  sampler_pid=$!
  pids_to_stop+=("$sampler_pid")
}
stop_sampler() {
  kill "$sampler_pid" 2>/dev/null
  wait "$sampler_pid" 2>/dev/null
  forget "$sampler_pid"
}

# start_nginx DIR SERVER PROBE: starts nginx with its files in DIR and the
# server block SERVER, whose port is written @PORT@, on a free loopback port;
# ready once PROBE PORT succeeds. Sets nginx_pid and nginx_port.
start_nginx() {
  local ndir=$1 server=$2 probe=$3 port up
  mkdir -p "$ndir/tmp"
  for _ in 1 2 3 4 5; do
    port=$(free_port) || die "no free port"
    cat >"$ndir/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $ndir/nginx.pid;
error_log $ndir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 10000000;
  open_file_cache max=16 inactive=60s;
  open_file_cache_valid 60s;
  client_body_temp_path $ndir/tmp/body;
  proxy_temp_path $ndir/tmp/proxy;
  fastcgi_temp_path $ndir/tmp/fastcgi;
  uwsgi_temp_path $ndir/tmp/uwsgi;
  scgi_temp_path $ndir/tmp/scgi;
  server {
${server//@PORT@/$port}
  }
}
EOF
    nginx -e "$ndir/error.log" -p "$ndir" -c "$ndir/nginx.conf" </dev/null >/dev/null 2>&1 &
    nginx_pid=$!
    pids_to_stop+=("$nginx_pid")
    up=0
    for _ in $(seq 1 100); do
      if "$probe" "$port" >/dev/null 2>&1; then
        up=1
        break
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.05
    done
    if [ "$up" = 1 ]; then
      nginx_port=$port
      return 0
    fi
    kill "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
    forget "$nginx_pid"
  done
  nginx_pid=""
  die "nginx did not start (see $ndir/error.log)"
}
# The master and its workers.
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid"); }
# Stops nginx gracefully and waits for it.
stop_nginx() {
  kill -QUIT "$nginx_pid" 2>/dev/null
  wait "$nginx_pid" 2>/dev/null
  forget "$nginx_pid"
}
nginx_answers_http() { "$bench_bin/tarnwick-bench-queries" get --addr "127.0.0.1:$1" --target /healthz; }

# --- the Node.js peer of the webhook --------------------------------------------

node_peer_dir=$out_dir/node-peer

# Installs the peer's pinned packages (npm ci) into node_peer_dir, again only
# when its lock file or the Node.js that runs it changed. better-sqlite3 is
# compiled by node-gyp against the headers that come with that Node.js: no
# prebuilt binary and no headers are fetched from outside the npm registry.
install_node_peer() {
  local src=$root/bench/node-peer dir=$node_peer_dir prefix want
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || { log "node or npm is missing"; return 1; }
  if [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
    log "better-sqlite3 12 needs Node.js 20 or later, this is $(node --version)"
    return 1
  fi
  prefix=$(dirname "$(dirname "$(node -p process.execPath)")")
  if [ ! -f "$prefix/include/node/node_version.h" ]; then
    log "no Node.js headers in $prefix/include/node: better-sqlite3 cannot be compiled"
    return 1
  fi
  want="$(node --version) $(sha256sum "$src/package-lock.json" | cut -d' ' -f1)"
  if [ "$(cat "$dir/installed" 2>/dev/null)" != "$want" ]; then
    log "installing the Node.js peer's packages into $dir (npm ci, better-sqlite3 compiled: about a minute)"
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$src/package.json" "$src/package-lock.json" "$dir/"
    if ! (cd "$dir" && npm_config_build_from_source=better-sqlite3 npm_config_nodedir="$prefix" \
      npm ci --no-audit --no-fund) >"$dir/npm-ci.log" 2>&1; then
      tail -n 20 "$dir/npm-ci.log" >&2
      log "npm ci of the Node.js peer failed (see $dir/npm-ci.log)"
      return 1
    fi
    echo "$want" >"$dir/installed"
  fi
  cp "$src/server.js" "$dir/"
}

# Whether the peer on PORT answers an event without a name as the service does.
node_peer_answers() {
  curl -sS --max-time 2 -H 'Content-Type: application/json' --data '{}' "http://127.0.0.1:$1/webhook" 2>/dev/null |
    grep -q 'unknown event'
}

# start_node_peer PATH: starts the peer on PATH (a database file and the
# service's "?_pragma=" options) on a free loopback port; sets peer_pid and
# peer_port.
start_node_peer() {
  local path=$1 port up
  for _ in 1 2 3 4 5; do
    port=$(free_port) || die "no free port"
    env -u PEER_INGEST_TOKEN PEER_PORT="$port" PEER_SQLITE_PATH="$path" node "$node_peer_dir/server.js" \
      2>"$work/peer.log" </dev/null >/dev/null &
    peer_pid=$!
    pids_to_stop+=("$peer_pid")
    up=0
    for _ in $(seq 1 200); do
      if node_peer_answers "$port"; then
        up=1
        break
      fi
      kill -0 "$peer_pid" 2>/dev/null || break
      sleep 0.05
    done
    if [ "$up" = 1 ] && kill -0 "$peer_pid" 2>/dev/null; then
      peer_port=$port
      return 0
    fi
    kill "$peer_pid" 2>/dev/null
    wait "$peer_pid" 2>/dev/null
    forget "$peer_pid"
  done
  cat "$work/peer.log" >&2
  die "the Node.js peer did not start"
}

# Stops the peer with SIGTERM (it closes its database) and waits for it.
stop_node_peer() { stop_process TERM "$peer_pid"; }

# --- wrk ------------------------------------------------------------------

# Runs wrk against url with c connections for the given seconds and records
# key.rps, key.p50, key.p99 (ms), and key.failed when requests failed; extra
# arguments go to wrk, which runs wrk_threads threads (2 when unset, never
# more than c). Sets wrk_line (the script's report line).
run_wrk() {
  local key=$1 url=$2 c=$3 seconds=$4
  shift 4
  local threads=${wrk_threads:-2} output failed
  [ "$threads" -gt "$c" ] && threads=$c
  # The webhook load's window: twice the connections of a wrk thread, so that
  # no two events of one traversal are in flight at once (see webhook.lua).
  output=$(BENCH_TAG="$key-$RANDOM$RANDOM" BENCH_WINDOW=$((2 * ((c + threads - 1) / threads))) wrk -t"$threads" -c"$c" -d"${seconds}s" --timeout 10s "$@" "$url" 2>&1)
  {
    echo "### wrk $key: $url, $c connections, $seconds s"
    echo "$output"
    echo
  } >>"$work/wrk.log"
  wrk_line=$(echo "$output" | grep '^BENCH ' | tail -n 1)
  [ -n "$wrk_line" ] || die "wrk gave no report for $key (see $work/wrk.log)"
  put "$key.rps" "$(field_of "$wrk_line" rps)"
  put "$key.p50" "$(field_of "$wrk_line" p50_ms)"
  put "$key.p99" "$(field_of "$wrk_line" p99_ms)"
  failed=$(($(field_of "$wrk_line" non2xx) + $(field_of "$wrk_line" socket_errors)))
  if [ "$failed" -gt 0 ]; then
    log "$key: $failed requests failed (see $work/wrk.log)"
    put "$key.failed" "$failed"
  fi
}

# The value of field name in a "k=v k=v" line.
field_of() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# Checks that a webhook run stored what it was sent: at least one row per two
# answered requests, and no more than the traversals the load generated. A
# shortfall counts as failed requests of the run.
check_rows() {
  local key=$1 stored=$2 c=$3
  local answered generated
  answered=$(field_of "$wrk_line" requests)
  generated=$(field_of "$wrk_line" generated)
  echo "$key: $stored rows stored for $answered answered requests ($generated sent)" >>"$work/runs.log"
  if ! [ "$stored" -ge 0 ] 2>/dev/null || [ "$stored" -lt $((answered / 2)) ] || [ "$stored" -gt $((generated / 2 + c)) ]; then
    log "$key: $stored rows stored for $answered answered requests ($generated sent)"
    put "$key.failed" "$((answered / 2 - ${stored:-0}))"
  fi
}

# --- sections ---------------------------------------------------------------

# The threads of wrk for c connections of /healthz and /admin: about the
# square root of c (1, 4 and 8 at 1, 16 and 64), so that the client does not
# hold nginx back. With two threads nginx answered /healthz at 16 connections
# at about half the rate it reached with four, and at 64 at a quarter of what
# it reached with eight: the comparison then measured the client.
http_threads() { awk -v c="$1" 'BEGIN { t = int(sqrt(c) + 0.5); print (t < 1 ? 1 : t) }'; }

healthz_section() {
  log "GET /healthz against nginx, ${rounds} rounds of ${secs} s at ${conns[*]} connections"
  start_receiver RECEIVER_SQLITE_PATH="$work/healthz.db"
  sleep 1
  put rss.idle "$(rss_kb "$rcv_pid")"
  local body
  body=$("$bench_bin/tarnwick-bench-queries" get --addr "$rcv_addr" --target /healthz) ||
    die "GET /healthz failed"

  # nginx serves the same bytes as fixed files: those of /healthz, and the
  # dashboard document.
  local ndir=$work/nginx auth
  mkdir -p "$ndir"
  printf '%s' "$body" >"$ndir/healthz.json"
  auth="Authorization: Basic $(printf 'admin:%s' "$password" | base64 -w0)"
  curl -sS --fail -o "$ndir/admin.html" -H "$auth" "http://$rcv_addr/admin" || die "GET /admin failed"
  note admin.bytes "$(stat -c %s "$ndir/admin.html")"
  chmod -R a+rX "$ndir"
  start_nginx "$ndir" "
    listen 127.0.0.1:@PORT@;
    location = /healthz {
      default_type application/json;
      alias $ndir/healthz.json;
    }
    location = /admin {
      default_type 'text/html; charset=utf-8';
      alias $ndir/admin.html;
    }" nginx_answers_http
  local port=$nginx_port
  sleep 0.5
  put nginx.rss.idle "$(rss_kb $(nginx_pids))"

  local r c wrk_threads
  for r in $(seq 1 "$rounds"); do
    for c in "${conns[@]}"; do
      wrk_threads=$(http_threads "$c")
      [ "$c" = 64 ] && start_sampler "$work/rss.tmp" "$rcv_pid"
      run_wrk "healthz.ours.$c" "http://$rcv_addr/healthz" "$c" "$secs" -s "$root/bench/report.lua"
      [ "$c" = 64 ] && { stop_sampler; put rss.healthz64 "$(cat "$work/rss.tmp")"; }
      [ "$c" = 64 ] && start_sampler "$work/rss.tmp" $(nginx_pids)
      run_wrk "healthz.nginx.$c" "http://127.0.0.1:$port/healthz" "$c" "$secs" -s "$root/bench/report.lua"
      [ "$c" = 64 ] && { stop_sampler; put nginx.rss.healthz64 "$(cat "$work/rss.tmp")"; }
      [ "$c" = 1 ] && continue
      run_wrk "admin.ours.$c" "http://$rcv_addr/admin" "$c" "$secs" -H "$auth" -s "$root/bench/report.lua"
      run_wrk "admin.nginx.$c" "http://127.0.0.1:$port/admin" "$c" "$secs" -s "$root/bench/report.lua"
    done
  done
  stop_nginx
  put rss.after_load "$(rss_kb "$rcv_pid")"
  stop_receiver
}

# One webhook run on a fresh SQLite database: mode "default" or "wal".
webhook_sqlite_run() {
  local mode=$1 c=$2 key="webhook.$1.$2"
  local db=$work/webhook-$mode-$c.db opts=""
  rm -f "$db" "$db-journal" "$db-wal" "$db-shm"
  [ "$mode" = wal ] && opts=$wal_opts
  start_receiver RECEIVER_SQLITE_PATH="$db$opts"
  [ "$c" = 64 ] && start_sampler "$work/rss.tmp" "$rcv_pid"
  run_wrk "$key" "http://$rcv_addr/webhook" "$c" "$secs" -s "$root/bench/webhook.lua"
  [ "$c" = 64 ] && { stop_sampler; put "rss.webhook64.$mode" "$(cat "$work/rss.tmp")"; }
  stop_receiver
  check_rows "$key" "$("$bench_bin/tarnwick-bench-queries" rows --db "$db$opts")" "$c"
  rm -f "$db" "$db-journal" "$db-wal" "$db-shm"
}

# One run of the Node.js peer on a fresh SQLite database, as webhook_sqlite_run.
node_peer_run() {
  local mode=$1 c=$2 key="node.$1.$2"
  local db=$work/node-$mode-$c.db opts=""
  rm -f "$db" "$db-journal" "$db-wal" "$db-shm"
  [ "$mode" = wal ] && opts=$wal_opts
  start_node_peer "$db$opts"
  # What the peer runs on, once per run of the bench.
  if ! grep -q '^node peer: ' "$work/versions"; then
    sed -n 's/^peer listening on [^ ]* (\(.*\))$/node peer: \1/p' "$work/peer.log" >>"$work/versions"
  fi
  run_wrk "$key" "http://127.0.0.1:$peer_port/webhook" "$c" "$secs" -s "$root/bench/webhook.lua"
  stop_node_peer
  check_rows "$key" "$("$bench_bin/tarnwick-bench-queries" rows --db "$db$opts")" "$c"
  rm -f "$db" "$db-journal" "$db-wal" "$db-shm"
}

# The SQLite ceiling: the same upserts in one tight loop, fresh database;
# recorded under the connection count of the service run it is paired with.
ceiling_sqlite_run() {
  local mode=$1 c=$2 db=$work/ceiling-$1.db opts="" line
  rm -f "$db" "$db-journal" "$db-wal" "$db-shm"
  [ "$mode" = wal ] && opts=$wal_opts
  line=$("$bench_bin/tarnwick-bench-upserts" sqlite --path "$db$opts" --seconds "$secs" --tag "c$RANDOM$RANDOM") ||
    die "the SQLite ceiling failed"
  echo "ceiling $mode (paired with $c conn): $line" >>"$work/runs.log"
  put "ceiling.$mode.$c.rps" "$(field_of "$line" eps)"
  put "ceiling.$mode.$c.p50" "$(field_of "$line" p50_ms)"
  put "ceiling.$mode.$c.p99" "$(field_of "$line" p99_ms)"
  rm -f "$db" "$db-journal" "$db-wal" "$db-shm"
}

# fsync-bound figures drift with the machine's disk: every service run sits
# next to a ceiling run and a run of the Node.js peer, in the reverse order
# from round to round. Without the peer (it could not be installed) its rows
# show n/a, the rest still runs and the section counts as failed.
webhook_sqlite_section() {
  local peer=1
  if ! install_node_peer; then
    log "the Node.js peer is not available: its rows show n/a"
    peer=0
  fi
  log "POST /webhook on SQLite (default journal and WAL) against the upsert loop and the Node.js peer, ${rounds} rounds"
  local r mode c
  for r in $(seq 1 "$rounds"); do
    for mode in default wal; do
      for c in "${conns[@]}"; do
        if [ $((r % 2)) = 1 ]; then
          ceiling_sqlite_run "$mode" "$c"
          webhook_sqlite_run "$mode" "$c"
          if [ "$peer" = 1 ]; then node_peer_run "$mode" "$c"; fi
        else
          if [ "$peer" = 1 ]; then node_peer_run "$mode" "$c"; fi
          webhook_sqlite_run "$mode" "$c"
          ceiling_sqlite_run "$mode" "$c"
        fi
      done
    done
  done
  # A missing peer fails the section once its other rows are in.
  [ "$peer" = 1 ]
}

# GET /healthz on fresh connections, alone and while 3,000 connections each
# send 1 MB of unfinished header and hold it: once with the senders at normal
# priority (they share this machine's CPUs with the service) and once at the
# lowest (as senders on other machines would be); peak memory meanwhile.
flood_section() {
  log "GET /healthz during a header flood, ${rounds} rounds"
  ulimit -n "$(ulimit -Hn)"
  start_receiver RECEIVER_SQLITE_PATH="$work/flood.db"
  sleep 1
  put rss.flood.before "$(rss_kb "$rcv_pid")"
  local r kind line
  for r in $(seq 1 "$rounds"); do
    for kind in alone shared remote; do
      local args=(--addr "$rcv_addr")
      case $kind in
        shared) args+=(--connections 3000) ;;
        remote) args+=(--connections 3000 --sender-nice 19) ;;
      esac
      [ "$kind" != alone ] && start_sampler "$work/rss.tmp" "$rcv_pid"
      line=$("$bench_bin/tarnwick-bench-flood" "${args[@]}") || die "the $kind flood run failed"
      [ "$kind" != alone ] && { stop_sampler; put "rss.flood.$kind" "$(cat "$work/rss.tmp")"; }
      echo "flood $kind round $r: $line" >>"$work/runs.log"
      put "flood.$kind.p50" "$(field_of "$line" p50_ms)"
      put "flood.$kind.p99" "$(field_of "$line" p99_ms)"
      put "flood.$kind.max" "$(field_of "$line" max_ms)"
      [ "$(field_of "$line" failed)" -gt 0 ] && put "flood.$kind.failed" "$(field_of "$line" failed)"
    done
  done
  sleep 1
  put rss.flood.after "$(rss_kb "$rcv_pid")"
  stop_receiver
}

# Runs inside scripts/with-mariadb.sh (bench/run.sh --mariadb WORKDIR).
mariadb_section() {
  log "POST /webhook on MariaDB against the same upserts through the C API, ${rounds} rounds"
  local sql=(mariadb --no-defaults --socket="$TARNWICK_TEST_MYSQL_SOCKET" -uroot --batch)
  local dsn="${TARNWICK_TEST_MYSQL_DSN}tarnwick_bench"
  "${sql[@]}" -e "SELECT VERSION()" | tail -n 1 | sed 's/^/mariadb /' >>"$work/versions"
  fresh() {
    "${sql[@]}" -e "DROP DATABASE IF EXISTS tarnwick_bench; CREATE DATABASE tarnwick_bench" ||
      die "cannot create the bench database"
  }
  service_run() {
    local c=$1 key="webhook.mariadb.$1"
    fresh
    start_receiver RECEIVER_MYSQL_DSN="$dsn"
    run_wrk "$key" "http://$rcv_addr/webhook" "$c" "$secs" -s "$root/bench/webhook.lua"
    stop_receiver
    check_rows "$key" "$("${sql[@]}" -N -e "SELECT COUNT(*) FROM tarnwick_bench.traversals")" "$c"
  }
  # Two receivers on the one database, each under half of the c connections
  # at once: their events per second together, and the worse p99.
  pair_run() {
    local c=$1 key="webhook.mariadb.pair.$1" half=$(($1 / 2)) addr_a addr_b pid_a pid_b rps_a rps_b
    fresh
    rcv_log=$work/receiver-a.log start_receiver RECEIVER_MYSQL_DSN="$dsn"
    addr_a=$rcv_addr pid_a=$rcv_pid
    rcv_log=$work/receiver-b.log start_receiver RECEIVER_MYSQL_DSN="$dsn"
    addr_b=$rcv_addr pid_b=$rcv_pid
    (run_wrk "$key.a" "http://$addr_a/webhook" "$half" "$secs" -s "$root/bench/webhook.lua" &&
      echo "$wrk_line" >"$work/pair-a.line") &
    local wrk_a=$!
    (run_wrk "$key.b" "http://$addr_b/webhook" "$half" "$secs" -s "$root/bench/webhook.lua" &&
      echo "$wrk_line" >"$work/pair-b.line") &
    local wrk_b=$!
    wait "$wrk_a" || die "the first receiver's load failed"
    wait "$wrk_b" || die "the second receiver's load failed"
    stop_process INT "$pid_a"
    stop_process INT "$pid_b"
    local line_a line_b
    line_a=$(cat "$work/pair-a.line") line_b=$(cat "$work/pair-b.line")
    put "$key.rps" "$(awk -v a="$(field_of "$line_a" rps)" -v b="$(field_of "$line_b" rps)" 'BEGIN { print a + b }')"
    put "$key.p99" "$(printf '%s\n' "$(field_of "$line_a" p99_ms)" "$(field_of "$line_b" p99_ms)" | sort -g | tail -n 1)"
    local part failed
    for part in a b; do
      failed=$(awk -v k="$key.$part.failed" '$1 == k { v = $2 } END { print v + 0 }' "$work/results")
      [ "$failed" -gt 0 ] && put "$key.failed" "$failed"
    done
    # Both loads' requests, for the check of what the database holds.
    wrk_line="requests=$(($(field_of "$line_a" requests) + $(field_of "$line_b" requests)))"
    wrk_line+=" generated=$(($(field_of "$line_a" generated) + $(field_of "$line_b" generated)))"
    check_rows "$key" "$("${sql[@]}" -N -e "SELECT COUNT(*) FROM tarnwick_bench.traversals")" "$c"
  }
  ceiling_run() {
    local c=$1 line
    fresh
    line=$("$bench_bin/tarnwick-bench-upserts" mysql --dsn "$dsn" --threads "$c" --seconds "$secs" \
      --tag "c$RANDOM$RANDOM") || die "the MariaDB ceiling failed"
    echo "ceiling mariadb $c threads: $line" >>"$work/runs.log"
    put "ceiling.mariadb.$c.rps" "$(field_of "$line" eps)"
    put "ceiling.mariadb.$c.p50" "$(field_of "$line" p50_ms)"
    put "ceiling.mariadb.$c.p99" "$(field_of "$line" p99_ms)"
  }
  local r c
  for r in $(seq 1 "$rounds"); do
    for c in "${conns[@]}"; do
      if [ $((r % 2)) = 1 ]; then
        ceiling_run "$c"
        service_run "$c"
      else
        service_run "$c"
        ceiling_run "$c"
      fi
    done
    pair_run "$pair_conns"
  done
  "${sql[@]}" -e "DROP DATABASE IF EXISTS tarnwick_bench"
}

# The generated database on MariaDB, as an older receiver left it (no
# counters): the admin API against the bare statements through the same pool
# type, the counters' build at start, the webhook p99 at 64 connections while
# a dashboard refreshes every 2 s, and the webhook at 16 connections alone and
# beside 40 looping statistics clients.
mariadb_queries_section() {
  local file tsv=$work/rows.tsv dsn="${TARNWICK_TEST_MYSQL_DSN}tarnwick_bench_q" t0 v r
  local sql=(mariadb --no-defaults --socket="$TARNWICK_TEST_MYSQL_SOCKET" -uroot --batch)
  file=$(big_database)
  "${sql[@]}" -e "DROP DATABASE IF EXISTS tarnwick_bench_q; CREATE DATABASE tarnwick_bench_q" ||
    die "cannot create the query bench database"
  # The schema as the service makes it, less the counters: a database of an
  # earlier version, into which the rows load without recording changes.
  start_receiver RECEIVER_MYSQL_DSN="$dsn"
  stop_receiver
  "${sql[@]}" tarnwick_bench_q -e "DROP TRIGGER traversals_count_insert; DROP TRIGGER traversals_count_delete;
    DROP TRIGGER traversals_count_update; DROP TABLE traversal_counts, traversal_values, traversal_durations,
    traversal_count_changes, traversal_counts_built" || die "cannot drop the counters"
  log "loading $rows traversals into MariaDB"
  "$bench_bin/tarnwick-bench-queries" tsv --db "$file" >"$tsv" || die "cannot export the rows"
  t0=$(date +%s)
  "${sql[@]}" --local-infile=1 tarnwick_bench_q -e "LOAD DATA LOCAL INFILE '$tsv' INTO TABLE traversals
    (id, domain, query_type, all_roots, client_ip, started_at, done_at, duration_ms, status, error, result_count,
     summary, first_seen, last_seen)" || die "cannot load the rows"
  rm -f "$tsv"
  echo "mariadb: loaded $rows rows in $(($(date +%s) - t0)) s" >>"$work/runs.log"
  log "admin API on MariaDB against the bare statements on $rows rows"
  rcv_wait=3600 start_receiver RECEIVER_MYSQL_DSN="$dsn"
  v=$(sed -n 's/.*Built the statistics counters in \([0-9]*\) ms.*/\1/p' "$work/receiver.log" | head -n 1)
  [ -n "$v" ] && put mq.build_ms "$v"
  "$bench_bin/tarnwick-bench-queries" unstarted --dsn "$dsn" --count "$unstarted_rows" ||
    die "cannot add the rows without started_at"
  "$bench_bin/tarnwick-bench-queries" compare --dsn "$dsn" --addr "$rcv_addr" --password "$password" \
    --rounds "$rounds" --budget 45 --deep-offset "$deep_offset" --details "$work/queries-mariadb.txt" \
    >"$work/queries-mariadb.out" || die "the MariaDB query comparison failed"
  local k
  while IFS='=' read -r k v; do
    case $k in
      *_failed) [ "$v" -gt 0 ] && put "mq.${k%_failed}.failed" "$v" ;;
      stats_windows) note mq.windows "$v" ;;
      *) [ -n "$v" ] && put "mq.$k" "$v" ;;
    esac
  done <"$work/queries-mariadb.out"
  log "webhook p99 at 64 connections on $rows rows (MariaDB), without and with a dashboard refreshing every 2 s"
  dashboard_rounds mdash
  log "POST /webhook at 16 connections on $rows rows (MariaDB), alone and beside 40 looping statistics clients"
  readload_rounds mreadload
  stop_receiver
  "${sql[@]}" -e "DROP DATABASE IF EXISTS tarnwick_bench_q"
}

# The generated database, cached under build/bench/cache per day of
# generation and per schema (a changed table or index means a new database).
big_database() {
  local cache=$out_dir/cache schema
  schema=$("$bench_bin/tarnwick-bench-gen" --schema-id) || die "cannot read the schema digest"
  local file=$cache/traversals-$rows-$schema-$(date -u +%Y%m%d).db
  mkdir -p "$cache"
  if [ ! -f "$file" ]; then
    find "$cache" -name "traversals-$rows-*.db*" -delete
    log "generating $rows traversals into $file (cached for today)"
    "$bench_bin/tarnwick-bench-gen" --out "$file" --rows "$rows" >&2 || die "generating the database failed"
  fi
  echo "$file"
}

queries_section() {
  local file big=$work/big.db line
  file=$(big_database)
  cp "$file" "$big" || die "cannot copy $file"
  "$bench_bin/tarnwick-bench-queries" unstarted --db "$big" --count "$unstarted_rows" ||
    die "cannot add the rows without started_at"
  log "admin API against the bare statements on $rows rows"
  start_receiver RECEIVER_SQLITE_PATH="$big"
  "$bench_bin/tarnwick-bench-queries" compare --db "$big" --addr "$rcv_addr" --password "$password" \
    --rounds "$rounds" --budget 45 --deep-offset "$deep_offset" --details "$work/queries.txt" \
    >"$work/queries.out" || die "the query comparison failed"
  stop_receiver
  local k v
  while IFS='=' read -r k v; do
    case $k in
      *_failed) [ "$v" -gt 0 ] && put "q.${k%_failed}.failed" "$v" ;;
      stats_windows) note q.windows "$v" ;;
      *) [ -n "$v" ] && put "q.$k" "$v" ;;
    esac
  done <"$work/queries.out"

  log "webhook p99 at 64 connections on $rows rows (WAL), without and with a dashboard refreshing every 2 s"
  start_receiver RECEIVER_SQLITE_PATH="$big$wal_opts"
  dashboard_rounds dash rss.dashboard
  stop_receiver
  rm -f "$big" "$big-wal" "$big-shm" "$big-journal"
}

# POST /webhook at 16 connections on a copy of the generated database (WAL),
# alone and while 40 clients request /admin/api/stats?days=30 in a loop (a team
# with several dashboards open, or one impatient administrator), the order of
# the two alternating round by round; then the same with the service held to
# two malloc arenas, where its threads queue for the allocator.
readload_section() {
  local file db=$work/readload.db prefix arenas
  file=$(big_database)
  log "POST /webhook at 16 connections on $rows rows (WAL), alone and beside 40 looping statistics clients"
  for prefix in readload readload_arenas2; do
    arenas=()
    if [ "$prefix" = readload_arenas2 ]; then
      arenas=(MALLOC_ARENA_MAX=2)
      log "the same with the service held to two malloc arenas"
    fi
    cp "$file" "$db" || die "cannot copy $file"
    start_receiver RECEIVER_SQLITE_PATH="$db$wal_opts" "${arenas[@]}"
    readload_rounds "$prefix"
    stop_receiver
    rm -f "$db" "$db-wal" "$db-shm"
  done
}

# The webhook at 64 connections on the running receiver, without and with a
# dashboard refreshing every 2 s, its figures under keys that start with
# prefix; with a second argument, the receiver's resident memory during the
# dashboard runs goes under that key.
dashboard_rounds() {
  local prefix=$1 rss_key=${2:-} r v dash_pid dash_secs=$((secs * 2))
  for r in $(seq 1 "$rounds"); do
    run_wrk "$prefix.without" "http://$rcv_addr/webhook" 64 "$dash_secs" -s "$root/bench/webhook.lua"
    [ -n "$rss_key" ] && start_sampler "$work/rss.tmp" "$rcv_pid"
    "$bench_bin/tarnwick-bench-queries" dashboard --addr "$rcv_addr" --password "$password" --every 2 \
      --seconds "$dash_secs" >"$work/dashboard.out" &
    dash_pid=$!
    run_wrk "$prefix.with" "http://$rcv_addr/webhook" 64 "$dash_secs" -s "$root/bench/webhook.lua"
    wait "$dash_pid" || die "the dashboard requests could not run"
    v=$(sed -n 's/^failures=//p' "$work/dashboard.out")
    [ "${v:-0}" -gt 0 ] && put "$prefix.refresh.failed" "$v"
    if [ -n "$rss_key" ]; then
      stop_sampler
      put "$rss_key" "$(cat "$work/rss.tmp")"
    fi
    { echo "dashboard ($prefix) round $r:"; cat "$work/dashboard.out"; } >>"$work/runs.log"
    v=$(sed -n 's/^stats_ms_median=//p' "$work/dashboard.out")
    [ -n "$v" ] && put "$prefix.stats_ms" "$v"
  done
}

# The rounds of the read-load measurement on the running receiver, its
# figures under keys that start with prefix.
readload_rounds() {
  local prefix=$1 r order kind auth stats_pid line
  auth="Authorization: Basic $(printf 'admin:%s' "$password" | base64 -w0)"
  for r in $(seq 1 "$rounds"); do
    order="alone loaded"
    [ $((r % 2)) -eq 0 ] && order="loaded alone"
    for kind in $order; do
      if [ "$kind" = loaded ]; then
        wrk -t2 -c40 -d"$((secs + 2))s" --timeout 30s -H "$auth" -s "$root/bench/report.lua" \
          "http://$rcv_addr/admin/api/stats?days=30" >"$work/readload-stats.out" 2>&1 &
        stats_pid=$!
        # The statistics clients first take every reader.
        sleep 1
      fi
      run_wrk "$prefix.$kind" "http://$rcv_addr/webhook" 16 "$secs" -s "$root/bench/webhook.lua"
      # A run in which no event was answered at all has no latency to show.
      [ "$(field_of "$wrk_line" requests)" = 0 ] && put "$prefix.$kind.failed" 1
      if [ "$kind" = loaded ]; then
        wait "$stats_pid" || die "the statistics clients could not run"
        { echo "statistics clients ($prefix), round $r:"; cat "$work/readload-stats.out"; } >>"$work/runs.log"
        line=$(grep '^BENCH ' "$work/readload-stats.out" | tail -n 1)
        put "$prefix.stats.rps" "$(field_of "$line" rps)"
        put "$prefix.stats.p50" "$(field_of "$line" p50_ms)"
        put "$prefix.stats.non2xx" "$(field_of "$line" non2xx)"
        put "$prefix.stats.errors" "$(field_of "$line" socket_errors)"
      fi
    done
  done
}

# POST /webhook at 64 connections on a copy of the generated database (default
# journal, as the service runs unconfigured), with no retention and while the
# retention's first run deletes every row last seen more than a day ago (all
# but the newest day's), rounds alternating. Both copies carry the retention's
# index on last_seen, so that the rows written cost the same in both.
prune_section() {
  local file base=$work/prune-base.db db=$work/prune.db r order with line load_secs=$((secs * 2))
  file=$(big_database)
  cp "$file" "$base" || die "cannot copy $file"
  # A retention longer than the data builds the index and deletes nothing.
  start_receiver RECEIVER_SQLITE_PATH="$base" RECEIVER_RETENTION_DAYS=100000
  stop_receiver
  log "POST /webhook at 64 connections on $rows rows, without retention and during a prune, ${rounds} rounds"
  for r in $(seq 1 "$rounds"); do
    if [ $((r % 2)) = 1 ]; then order="without with"; else order="with without"; fi
    for with in $order; do
      rm -f "$db" "$db-journal"
      cp "$base" "$db" || die "cannot copy $base"
      if [ "$with" = with ]; then
        start_receiver RECEIVER_SQLITE_PATH="$db" RECEIVER_RETENTION_DAYS=1
      else
        start_receiver RECEIVER_SQLITE_PATH="$db"
      fi
      run_wrk "prune.$with" "http://$rcv_addr/webhook" 64 "$load_secs" -s "$root/bench/webhook.lua"
      if [ "$with" = with ]; then
        # The figure counts only when the prune outlasted the load.
        if grep -q 'Retention: deleted' "$work/receiver.log"; then
          log "prune round $r: the prune ended before the load did"
          put prune.early 1
        fi
        # The first round lets the prune finish (15 minutes at most), for its
        # size and length.
        if [ "$r" = 1 ]; then
          for _ in $(seq 1 9000); do
            grep -q 'Retention: \(deleted\|prune failed\)' "$work/receiver.log" && break
            sleep 0.1
          done
          line=$(grep -o 'Retention: deleted [0-9]* .* in [0-9]* ms' "$work/receiver.log")
          echo "prune round $r: ${line:-no prune line}" >>"$work/runs.log"
          if [ -n "$line" ]; then
            put prune.deleted "$(echo "$line" | sed 's/^Retention: deleted \([0-9]*\) .*/\1/')"
            put prune.ms "$(echo "$line" | sed 's/.* in \([0-9]*\) ms$/\1/')"
          else
            put prune.unfinished 1
          fi
        fi
      fi
      stop_receiver
    done
  done
  rm -f "$base" "$db" "$db-journal"
}

# --- memory under mixed load ---------------------------------------------------

# The service's resident memory over a long webhook load at 16 connections on
# a copy of the generated database while a dashboard refreshes (the statistics
# and the first page) every 5 s; beside the same program with glibc's default
# malloc arenas (eight per CPU) instead of its own. Samples every 5 s:
# at the start, the largest, at half time and at the end.
mixedmem_section() {
  local file big=$work/mixed.db length=${BENCH_MIXED_SECONDS:-600} variant
  file=$(big_database)
  log "resident memory under webhook load with a dashboard every 5 s, $rows rows, ${length} s per variant"
  for variant in ours default; do
    cp "$file" "$big" || die "cannot copy $file"
    rm -f "$big-wal" "$big-shm"
    local arenas=()
    [ "$variant" = default ] && arenas=(MALLOC_ARENA_MAX=$((8 * $(nproc))))
    start_receiver RECEIVER_SQLITE_PATH="$big" "${arenas[@]}"
    put "mixed.$variant.rss.start" "$(rss_kb "$rcv_pid")"
    run_wrk "mixed.$variant" "http://$rcv_addr/webhook" 16 "$length" -s "$root/bench/webhook.lua" &
    local wrk_pid=$! began=$SECONDS at rss largest=0 half="" end=""
    while kill -0 "$wrk_pid" 2>/dev/null; do
      curl -s -o /dev/null -u "admin:$password" "http://$rcv_addr/admin/api/stats?days=30"
      curl -s -o /dev/null -u "admin:$password" "http://$rcv_addr/admin/api/traversals?limit=50"
      at=$((SECONDS - began))
      rss=$(rss_kb "$rcv_pid")
      [ "$rss" -gt "$largest" ] && largest=$rss
      [ -z "$half" ] && [ "$at" -ge $((length / 2)) ] && half=$rss
      echo "mixed $variant: ${at} s, $rss KiB" >>"$work/runs.log"
      [ "$at" -lt "$length" ] && end=$rss
      sleep 5
    done
    wait "$wrk_pid" || die "the webhook load failed"
    put "mixed.$variant.rss.max" "$largest"
    put "mixed.$variant.rss.half" "$half"
    put "mixed.$variant.rss.end" "$end"
    stop_receiver
  done
}

# --- TLS: the service and nginx with the same certificate and key -------------

# Mozilla's "intermediate" settings, as the service serves HTTPS: TLS 1.2 and
# 1.3, these TLS 1.2 ciphers and key-exchange groups, the client's preference
# first; TLS 1.3 keeps OpenSSL's default suites.
tls_groups=X25519:prime256v1:secp384r1
tls_ciphers=ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305
# openssl s_time processes that make new connections at the same time.
tls_clients=${BENCH_TLS_CLIENTS:-4}
tls_close_conns=16
tls_keep_conns=64

# tls_certs DIR: a throw-away CA and a server certificate it signs for
# 127.0.0.1 and localhost, both with ECDSA P-256 keys: DIR/ca.pem,
# DIR/server.pem and DIR/server.key.
tls_certs() {
  local dir=$1
  mkdir -p "$dir" && chmod 700 "$dir"
  {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/ca.key" &&
      openssl req -x509 -new -key "$dir/ca.key" -sha256 -days 2 -subj "/CN=Tarnwick bench CA" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "$dir/ca.pem" &&
      openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/server.key" &&
      openssl req -new -key "$dir/server.key" -subj /CN=127.0.0.1 -out "$dir/server.csr" &&
      printf '%s\n' subjectAltName=IP:127.0.0.1,DNS:localhost basicConstraints=CA:FALSE \
        keyUsage=critical,digitalSignature extendedKeyUsage=serverAuth >"$dir/server.ext" &&
      openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
        -days 2 -sha256 -extfile "$dir/server.ext" -out "$dir/server.pem" &&
      openssl verify -CAfile "$dir/ca.pem" "$dir/server.pem"
  } >"$dir/openssl.log" 2>&1 || {
    cat "$dir/openssl.log" >&2
    die "making the certificates failed"
  }
}

# GET /healthz over HTTPS, the certificate checked against the bench CA.
tls_get() { curl -sS --fail --max-time 5 --cacert "$tls_dir/ca.pem" "https://$1/healthz"; }
nginx_answers_https() { tls_get "127.0.0.1:$1"; }

# tls_negotiated ADDR [S_CLIENT ARGS]: what openssl s_client and ADDR agree
# on, as "PROTOCOL CIPHER GROUP, certificate VERIFICATION".
tls_negotiated() {
  local addr=$1
  shift
  openssl s_client -brief -connect "$addr" -CAfile "$tls_dir/ca.pem" "$@" </dev/null 2>&1 |
    awk -F': ' '/^Protocol version/ { p = $2 } /^Ciphersuite/ { c = $2 } /^Server Temp Key/ { split($2, k, ",") }
      /^Verification/ { v = $2 } END { printf("%s %s %s, certificate %s\n", p ? p : "none", c ? c : "none", k[1] ? k[1] : "-", v ? v : "not checked") }'
}

# tls_resumes ADDR: "yes" when ADDR takes back a session that a client offers
# again, "no" otherwise: openssl s_time -reuse prints a mark per connection,
# "r" for a resumed session.
tls_resumes() {
  local resumed
  resumed=$(openssl s_time -connect "$1" -reuse -time 1 -www /healthz 2>/dev/null | grep -E '^[*rt3]+$' | tr -cd r | wc -c)
  if [ "$resumed" -gt 0 ]; then echo yes; else echo no; fi
}

# tls_http10 ADDR: the status line of GET /healthz in HTTP/1.0 over TLS, the
# request openssl s_time sends.
tls_http10() {
  printf 'GET /healthz HTTP/1.0\r\n\r\n' | timeout 10 openssl s_client -quiet -connect "$1" 2>/dev/null | head -n 1 | tr -d '\r'
}

# tls_describe VARIANT ADDR RESUMES: what a client and the server at ADDR
# ("ours" the service, "nginx") negotiate, offering everything and then TLS
# 1.2 only; whether it takes back sessions (RESUMES); and how it answers
# openssl s_time's HTTP/1.0 request: the full handshakes count only with a 200.
tls_describe() {
  local variant=$1 addr=$2 status name=nginx
  [ "$variant" = ours ] && name=service
  note "tls.negotiated.$variant" "$(tls_negotiated "$addr")"
  note "tls.negotiated12.$variant" "$(tls_negotiated "$addr" -tls1_2)"
  note "tls.resumes.$variant" "$3"
  status=$(tls_http10 "$addr")
  {
    echo "$name, client offering TLS 1.2 and 1.3: $(fact "tls.negotiated.$variant")"
    echo "$name, client offering TLS 1.2 only: $(fact "tls.negotiated12.$variant")"
    echo "$name takes back a TLS session: $3"
    echo "$name answers GET /healthz HTTP/1.0: $status"
  } >>"$work/tls.txt"
  if [[ "$status" != *" 200 "* ]]; then
    log "TLS: $name answers HTTP/1.0 with \"$status\": its full handshakes count as failed"
    put "tls.full.$variant.failed" 1
  fi
}

# tls_full_run KEY ADDR: full handshakes (no session offered), each followed by
# GET /healthz in HTTP/1.0 on that connection, from tls_clients openssl s_time
# processes at once for secs seconds; records KEY.rps, the connections per
# second of them all.
tls_full_run() {
  local key=$1 addr=$2 i pids=() failed=0 total=0 n t0 t1
  for i in $(seq 1 "$tls_clients"); do
    (
      t0=$(date +%s.%N)
      openssl s_time -connect "$addr" -new -time "$secs" -www /healthz >"$work/stime.$i" 2>&1
      echo "exit=$? start=$t0 end=$(date +%s.%N)" >>"$work/stime.$i"
    ) &
    pids+=("$!")
    pids_to_stop+=("$!")
  done
  for i in "${pids[@]}"; do
    wait "$i"
    forget "$i"
  done
  for i in $(seq 1 "$tls_clients"); do
    {
      echo "### s_time $key client $i: $addr, $secs s"
      grep -v '^\**$' "$work/stime.$i"
      echo
    } >>"$work/wrk.log"
    n=$(sed -n 's/^\([0-9]*\) connections in [0-9.]*s;.*/\1/p' "$work/stime.$i" | head -n 1)
    grep -q '^exit=0 ' "$work/stime.$i" && [ -n "$n" ] || failed=$((failed + 1))
    t0=$(sed -n 's/^exit=.* start=\([0-9.]*\) .*/\1/p' "$work/stime.$i")
    t1=$(sed -n 's/^exit=.* end=\([0-9.]*\)$/\1/p' "$work/stime.$i")
    total=$(awk -v a="$total" -v n="${n:-0}" -v t0="$t0" -v t1="$t1" 'BEGIN { printf("%.1f", a + (t1 > t0 ? n / (t1 - t0) : 0)) }')
  done
  put "$key.rps" "$total"
  if [ "$failed" -gt 0 ]; then
    log "$key: $failed of $tls_clients s_time clients failed (see $work/wrk.log)"
    put "$key.failed" "$failed"
  fi
}

# tls_in_turn ROUND RUN VARIANT...: RUN of each variant, in the order given in
# odd rounds and in the reverse order in even ones.
tls_in_turn() {
  local round=$1 run=$2 v order=()
  shift 2
  if [ $((round % 2)) = 1 ]; then order=("$@"); else for v in "$@"; do order=("$v" "${order[@]}"); done; fi
  for v in "${order[@]}"; do "$run" "$v" || return 1; done
}

# The address of a variant: "ours" the service over TLS, "nginx" nginx over TLS.
tls_addr_of() { if [ "$1" = ours ]; then echo "$rcv_addr"; else echo "127.0.0.1:$nginx_port"; fi; }

tls_full_variant() { tls_full_run "tls.full.$1" "$(tls_addr_of "$1")"; }
tls_close_variant() {
  run_wrk "tls.close.$1" "https://$(tls_addr_of "$1")/healthz" "$tls_close_conns" "$secs" \
    -s "$root/bench/report.lua" -H "Connection: close"
}
tls_healthz_variant() {
  run_wrk "tls.healthz.$1" "https://$(tls_addr_of "$1")/healthz" "$tls_keep_conns" "$secs" -s "$root/bench/report.lua"
}

# One webhook run at tls_keep_conns connections: "ours" the service over TLS
# and "plain" over plain HTTP, each on a fresh WAL database; "nginx" nginx
# over TLS answering every POST with a fixed 204 (no store: the TLS ceiling).
tls_webhook_variant() {
  local variant=$1 key="tls.webhook.$1" c=$tls_keep_conns
  if [ "$variant" = nginx ]; then
    run_wrk "$key" "https://127.0.0.1:$nginx_port/webhook" "$c" "$secs" -s "$root/bench/webhook.lua"
    return
  fi
  local db=$work/tls-webhook-$variant.db scheme=http
  rm -f "$db" "$db-wal" "$db-shm"
  if [ "$variant" = ours ]; then
    start_receiver RECEIVER_SQLITE_PATH="$db$wal_opts" "${tls_env[@]}"
    scheme=https
  else
    start_receiver RECEIVER_SQLITE_PATH="$db$wal_opts"
  fi
  run_wrk "$key" "$scheme://$rcv_addr/webhook" "$c" "$secs" -s "$root/bench/webhook.lua"
  stop_receiver
  check_rows "$key" "$("$bench_bin/tarnwick-bench-queries" rows --db "$db$wal_opts")" "$c"
  rm -f "$db" "$db-wal" "$db-shm"
}

# The service over TLS beside nginx over TLS with the same certificate and key:
# full handshakes, new connections per request, kept-alive GET /healthz and
# POST /webhook (beside the service's own plain HTTP), rounds alternating.
tls_section() {
  log "TLS: the service against nginx with the same certificate, ${rounds} rounds"
  tls_dir=$work/tls
  tls_certs "$tls_dir"
  tls_env=(RECEIVER_TLS_CERT="$tls_dir/server.pem" RECEIVER_TLS_KEY="$tls_dir/server.key")
  local db=$work/tls-healthz.db body
  start_receiver RECEIVER_SQLITE_PATH="$db" "${tls_env[@]}"
  body=$(tls_get "$rcv_addr") || die "GET /healthz over TLS from the service failed (see $work/receiver.log)"
  local ours_resumes
  ours_resumes=$(tls_resumes "$rcv_addr")
  tls_describe ours "$rcv_addr" "$ours_resumes"

  # nginx serves the same bytes from a file, with the same certificate and
  # key, and takes back sessions exactly when the service does (wrk offers
  # its last session again on every new connection).
  local ndir=$work/nginx-tls resume_conf=""
  mkdir -p "$ndir"
  printf '%s' "$body" >"$ndir/healthz.json"
  chmod -R a+rX "$ndir"
  [ "$ours_resumes" = no ] && resume_conf="ssl_session_tickets off; ssl_session_cache off;"
  start_nginx "$ndir" "
    listen 127.0.0.1:@PORT@ ssl;
    ssl_certificate $tls_dir/server.pem;
    ssl_certificate_key $tls_dir/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $tls_ciphers;
    ssl_ecdh_curve $tls_groups;
    ssl_prefer_server_ciphers off;
    $resume_conf
    location = /healthz {
      default_type application/json;
      alias $ndir/healthz.json;
    }
    location = /webhook {
      return 204;
    }" nginx_answers_https
  local naddr=127.0.0.1:$nginx_port
  tls_describe nginx "$naddr" "$(tls_resumes "$naddr")"
  stop_receiver

  local r
  for r in $(seq 1 "$rounds"); do
    start_receiver RECEIVER_SQLITE_PATH="$db" "${tls_env[@]}"
    tls_in_turn "$r" tls_full_variant ours nginx
    tls_in_turn "$r" tls_close_variant ours nginx
    tls_in_turn "$r" tls_healthz_variant ours nginx
    stop_receiver
    tls_in_turn "$r" tls_webhook_variant ours plain nginx
  done
  stop_nginx
}

# The program of a metrics variant: "on" as built, "off" with the metrics compiled out.
metrics_program() {
  if [ "$1" = on ]; then echo "$bin_dir/tarnwick-receiver"; else echo "$nometrics_dir/tarnwick-receiver"; fi
}

# One webhook run of a variant on a fresh WAL database, 64 connections.
metrics_webhook_run() {
  local variant=$1 c=64 key="metrics.$1"
  local db=$work/metrics-$variant.db
  rm -f "$db" "$db-wal" "$db-shm"
  rcv_program=$(metrics_program "$variant")
  start_receiver RECEIVER_SQLITE_PATH="$db$wal_opts"
  rcv_program=""
  run_wrk "$key" "http://$rcv_addr/webhook" "$c" "$secs" -s "$root/bench/webhook.lua"
  stop_receiver
  check_rows "$key" "$("$bench_bin/tarnwick-bench-queries" rows --db "$db$wal_opts")" "$c"
  rm -f "$db" "$db-wal" "$db-shm"
}

# post_events FILE COUNT TAG: posts COUNT events (start, complete, start, ...
# of traversals TAG-0, TAG-1, ...) one after the other on one connection;
# fails unless every one is answered 204.
post_events() {
  local file=$1 count=$2 tag=$3 i id body
  local t0=2025-06-01T12:00:00Z t1=2025-06-01T12:00:01Z
  for ((i = 0; i < count; i++)); do
    id="$tag-$((i / 2))"
    if ((i % 2 == 0)); then
      body='{"event":"start","id":"'$id'","domain":"host'$((i % 500))'.example.com","query_type":"A","client_ip":"10.9.0.'$((i % 250))'","started_at":"'$t0'"}'
    else
      body='{"event":"complete","id":"'$id'","started_at":"'$t0'","done_at":"'$t1'","duration_ms":1000,"status":"complete","result_count":3,"summary":{"queries":12}}'
    fi
    echo "url = \"http://$rcv_addr/webhook\""
    echo 'header = "Content-Type: application/json"'
    echo "data = \"${body//\"/\\\"}\""
    echo 'output = "/dev/null"'
    echo 'write-out = "%{http_code}\n"'
    ((i + 1 < count)) && echo next
  done >"$file"
  local codes
  codes=$(curl -sS -K "$file") || return 1
  [ "$(echo "$codes" | grep -c '^204$')" = "$count" ]
}

# callgrind_instr on|off: switches callgrind's counting in the service.
callgrind_instr() {
  callgrind_control -i "$1" "$rcv_pid" >>"$work/callgrind_control.log" 2>&1
}

# Instructions per webhook request of a variant: the service under callgrind
# with counting off, 40 requests to warm it up, then counting only around
# 500 more; the total of the file callgrind writes at exit, divided by 500.
# The database is in the default journal mode: in WAL the checkpoints run on
# their own thread at moments that vary from run to run, and so would the count.
metrics_callgrind_run() {
  local variant=$1 n=500
  local db=$work/callgrind-$variant.db out=$work/callgrind.$variant.out
  rm -f "$db" "$db-journal" "$out"
  rcv_wrapper=(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out"
    --log-file="$work/valgrind-$variant.log")
  rcv_program=$(metrics_program "$variant")
  start_receiver RECEIVER_SQLITE_PATH="$db"
  rcv_program=""
  rcv_wrapper=()
  # Both variants post the same bytes; each run starts from an empty database.
  post_events "$work/warm.curl" 40 warm || die "callgrind $variant: the warm-up requests failed"
  callgrind_instr on || die "callgrind_control -i on failed (see $work/callgrind_control.log)"
  post_events "$work/measured.curl" "$n" measured || die "callgrind $variant: the requests failed"
  callgrind_instr off || die "callgrind_control -i off failed (see $work/callgrind_control.log)"
  stop_receiver
  local total
  # "totals" sums every event counted; "summary" stays 0 when counting starts switched off.
  total=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$out" | head -n 1)
  [ -n "$total" ] || die "callgrind $variant: no total in $out"
  # The part spent inside the recording calls (Metrics::*, the scrape aside),
  # from callgrind's inclusive costs.
  local recording
  recording=$(callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null |
    awk '/tarnwick::Metrics::/ && !/Scrape/ { gsub(",", "", $1); n += $1 } END { print n + 0 }')
  echo "callgrind $variant: $total instructions for $n requests, $recording in the recording calls" >>"$work/runs.log"
  put "metrics.$variant.ir" "$((total / n))"
  put "metrics.$variant.recording_ir" "$((recording / n))"
  rm -f "$db" "$db-journal"
}

# metrics_in_turn ROUND RUN: RUN on, then off in odd rounds; off, then on in even ones.
metrics_in_turn() {
  if [ $(($1 % 2)) = 1 ]; then "$2" on && "$2" off; else "$2" off && "$2" on; fi
}

# The webhook with the metrics as built against the same service with them
# compiled out, and the instructions per request of both under callgrind
# (repeatable on a busy machine); rounds alternate which variant runs first.
metrics_section() {
  log "POST /webhook with and without the metrics compiled in (WAL, 64 conn), ${rounds} rounds"
  local r
  for r in $(seq 1 "$rounds"); do metrics_in_turn "$r" metrics_webhook_run; done
  if command -v valgrind >/dev/null 2>&1 && command -v callgrind_control >/dev/null 2>&1; then
    log "instructions per webhook request under callgrind, with and without the metrics, ${rounds} rounds"
    for r in $(seq 1 "$rounds"); do metrics_in_turn "$r" metrics_callgrind_run; done
  else
    log "valgrind is missing: no instruction counts (scripts/install-deps.sh bench)"
  fi
}

# --- the table ----------------------------------------------------------------

# fmt VALUE DECIMALS: a number rounded, "n/a" when missing.
fmt() {
  [ -z "$1" ] && { echo "n/a"; return; }
  awk -v v="$1" -v d="$2" 'BEGIN { printf("%.*f", d, v) }'
}
ratio() {
  { [ -z "$1" ] || [ -z "$2" ]; } && { echo "n/a"; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf("%.2f", a / b) }'
}
# cmp A OP B: "yes" or "no" (OP one of ge le lt), "n/a" when a value is missing.
cmp() {
  { [ -z "$1" ] || [ -z "$3" ] || [ "$1" = n/a ] || [ "$3" = n/a ]; } && { echo "n/a"; return; }
  awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN {
    r = (op == "ge") ? a >= b : (op == "le") ? a <= b : a < b
    print r ? "yes" : "no" }'
}
both() {
  if [ "$1" = yes ] && [ "$2" = yes ]; then echo yes
  elif [ "$1" = n/a ] || [ "$2" = n/a ]; then echo n/a
  else echo no
  fi
}
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }
# The number of failed requests over every round of key.
failures() { awk -v k="$1.failed" '$1 == k { n += $2 } END { print n + 0 }' "$work/results"; }
# A figure of key with its failures noted.
cell() {
  local n
  n=$(failures "$2")
  if [ "$n" -gt 0 ]; then echo "$1 ($n failed)"; else echo "$1"; fi
}
# The verdict, "no" whenever requests of key failed.
verdict() { if [ "$(failures "$2")" -gt 0 ]; then echo no; else echo "$1"; fi; }
mb() { [ -z "$1" ] && { echo ""; return; }; awk -v k="$1" 'BEGIN { printf("%.1f", k / 1024) }'; }

print_table() {
  local c ours ref r met p99 rp99
  echo "| Measurement | Ours | Ceiling (or reference) | Ratio | Target | Met? |"
  echo "|---|---|---|---|---|---|"
  for c in "${conns[@]}"; do
    ours=$(med "healthz.ours.$c.rps")
    ref=$(med "healthz.nginx.$c.rps")
    r=$(ratio "$ours" "$ref")
    if [ "$c" = 1 ]; then met="—"; tgt="—"; else met=$(cmp "$r" ge 1); tgt="≥ 1.00 × nginx"; fi
    [ "$c" != 1 ] && met=$(verdict "$met" "healthz.ours.$c")
    row "GET /healthz, $c conn: requests/s" "$(cell "$(fmt "$ours" 0)" "healthz.ours.$c")" \
      "$(cell "nginx $(fmt "$ref" 0)" "healthz.nginx.$c")" "$r" "$tgt" "$met"
    p99=$(med "healthz.ours.$c.p99")
    rp99=$(med "healthz.nginx.$c.p99")
    r=$(ratio "$p99" "$rp99")
    if [ "$c" = 1 ]; then met="—"; tgt="—"; else met=$(cmp "$r" le 1); tgt="p99 ≤ 1.00 × nginx"; fi
    row "GET /healthz, $c conn: p50 / p99 ms" "$(fmt "$(med "healthz.ours.$c.p50")" 2) / $(fmt "$p99" 2)" \
      "nginx $(fmt "$(med "healthz.nginx.$c.p50")" 2) / $(fmt "$rp99" 2)" "$r (p99)" "$tgt" "$met"
  done
  for c in "${conns[@]}"; do
    [ "$c" = 1 ] && continue
    ours=$(med "admin.ours.$c.rps")
    ref=$(med "admin.nginx.$c.rps")
    r=$(ratio "$ours" "$ref")
    row "GET /admin (the dashboard document, $(fact admin.bytes) bytes, Basic auth), $c conn: requests/s" \
      "$(cell "$(fmt "$ours" 0)" "admin.ours.$c")" "$(cell "nginx, the same file $(fmt "$ref" 0)" "admin.nginx.$c")" \
      "$r" "≥ 1.00 × nginx" "$(verdict "$(cmp "$r" ge 1)" "admin.ours.$c")"
  done

  local mode label floor
  for mode in default wal; do
    if [ "$mode" = default ]; then label="default journal"; floor=1080; else label="WAL"; floor=7125; fi
    local ceil ceil50 ceil99
    for c in "${conns[@]}"; do
      ceil=$(med "ceiling.$mode.$c.rps")
      ceil50=$(med "ceiling.$mode.$c.p50")
      ceil99=$(med "ceiling.$mode.$c.p99")
      ours=$(med "webhook.$mode.$c.rps")
      r=$(ratio "$ours" "$ceil")
      if [ "$c" = 64 ]; then
        tgt="≥ 1.00 × ceiling and ≥ $floor ev/s (1.5 × $((floor * 2 / 3)))"
        met=$(both "$(cmp "$r" ge 1)" "$(cmp "$ours" ge "$floor")")
      else
        tgt="≥ 1.00 × ceiling"
        met=$(cmp "$r" ge 1)
      fi
      row "POST /webhook, SQLite $label, $c conn: events/s" "$(cell "$(fmt "$ours" 0)" "webhook.$mode.$c")" \
        "upsert loop $(fmt "$ceil" 0)" "$r" "$tgt" "$(verdict "$met" "webhook.$mode.$c")"
      p99=$(med "webhook.$mode.$c.p99")
      row "POST /webhook, SQLite $label, $c conn: p50 / p99 ms" \
        "$(fmt "$(med "webhook.$mode.$c.p50")" 2) / $(fmt "$p99" 2)" \
        "upsert loop $(fmt "$ceil50" 2) / $(fmt "$ceil99" 2)" "$(ratio "$p99" "$ceil99") (p99)" "—" "—"
    done
    # The same load on the receiver a Node.js user would write (same runs of ours).
    for c in "${conns[@]}"; do
      ours=$(med "webhook.$mode.$c.rps")
      ref=$(med "node.$mode.$c.rps")
      row "POST /webhook, SQLite $label, $c conn, against Node.js (fastify, one better-sqlite3 connection): events/s" \
        "$(cell "$(fmt "$ours" 0)" "webhook.$mode.$c")" "$(cell "Node.js $(fmt "$ref" 0)" "node.$mode.$c")" \
        "$(ratio "$ours" "$ref")" "—" "—"
      p99=$(med "webhook.$mode.$c.p99")
      rp99=$(med "node.$mode.$c.p99")
      row "POST /webhook, SQLite $label, $c conn, against Node.js: p50 / p99 ms" \
        "$(fmt "$(med "webhook.$mode.$c.p50")" 2) / $(fmt "$p99" 2)" \
        "Node.js $(fmt "$(med "node.$mode.$c.p50")" 2) / $(fmt "$rp99" 2)" "$(ratio "$p99" "$rp99") (p99)" "—" "—"
    done
  done

  for c in "${conns[@]}"; do
    ours=$(med "webhook.mariadb.$c.rps")
    ref=$(med "ceiling.mariadb.$c.rps")
    r=$(ratio "$ours" "$ref") tgt="—" met="—"
    if [ "$c" = 64 ]; then
      tgt="≥ 0.90 × ceiling" met=$(verdict "$(cmp "$r" ge 0.9)" "webhook.mariadb.$c")
    fi
    row "POST /webhook, MariaDB, $c conn: events/s" "$(cell "$(fmt "$ours" 0)" "webhook.mariadb.$c")" \
      "upsert loop, $c conn $(fmt "$ref" 0)" "$r" "$tgt" "$met"
    p99=$(med "webhook.mariadb.$c.p99")
    rp99=$(med "ceiling.mariadb.$c.p99")
    row "POST /webhook, MariaDB, $c conn: p50 / p99 ms" \
      "$(fmt "$(med "webhook.mariadb.$c.p50")" 2) / $(fmt "$p99" 2)" \
      "upsert loop $(fmt "$(med "ceiling.mariadb.$c.p50")" 2) / $(fmt "$rp99" 2)" "$(ratio "$p99" "$rp99") (p99)" "—" "—"
  done
  c=$pair_conns
  ours=$(med "webhook.mariadb.pair.$c.rps")
  ref=$(med "webhook.mariadb.$c.rps")
  row "POST /webhook, MariaDB, two receivers, $c conn in all: events/s" \
    "$(cell "$(fmt "$ours" 0)" "webhook.mariadb.pair.$c")" "one receiver, $c conn $(fmt "$ref" 0)" \
    "$(ratio "$ours" "$ref")" "—" "—"
  p99=$(med "webhook.mariadb.pair.$c.p99")
  rp99=$(med "webhook.mariadb.$c.p99")
  row "POST /webhook, MariaDB, two receivers, $c conn in all: p99 ms" "$(fmt "$p99" 2)" \
    "one receiver $(fmt "$rp99" 2)" "$(ratio "$p99" "$rp99")" "—" "—"

  local what name http bare same engine prefix stats_ms ms
  for engine in sqlite mariadb; do
    if [ "$engine" = sqlite ]; then prefix=q stats_ms=100; else prefix=mq stats_ms=200; fi
    for what in stats first first_status first_range first_domain deep; do
      case $what in
        stats) name="GET /admin/api/stats?days=30, $engine, $rows rows: ms" ms=$stats_ms ;;
        first) name="GET /admin/api/traversals first page, $engine, $rows rows: ms" ms=30 ;;
        first_status) name="GET /admin/api/traversals first page, status=error, $engine, $rows rows: ms" ms=30 ;;
        first_range) name="GET /admin/api/traversals first page, from/to over 7 days, $engine, $rows rows: ms" ms=30 ;;
        first_domain) name="GET /admin/api/traversals first page, domain=fida (a substring: scans), $engine, $rows rows: ms" ms= ;;
        deep) name="GET /admin/api/traversals offset $deep_offset, $engine, $rows rows: ms" ms=100 ;;
      esac
      http=$(med "$prefix.${what}_http_ms")
      bare=$(med "$prefix.${what}_bare_ms")
      same=$(distinct "$prefix.${what}_identical")
      r=$(ratio "$http" "$bare")
      if [ -n "$ms" ]; then
        tgt="< $ms ms, identical"
        met=$(both "$(cmp "$http" lt "$ms")" "$([ "$same" = yes ] && echo yes || echo no)")
      else
        tgt="identical"
        met=$([ "$same" = yes ] && echo yes || echo no)
      fi
      row "$name (results identical: ${same:-n/a})" "$(cell "$(fmt "$http" 1)" "$prefix.$what")" \
        "bare statements $(fmt "$bare" 1)" "$r" "$tgt" "$(verdict "$met" "$prefix.$what")"
    done
    same=$(distinct "$prefix.stats_windows_identical")
    row "GET /admin/api/stats for days = $(fact "$prefix.windows"), $engine, $rows rows and $unstarted_rows more without started_at: identical to the statements" \
      "${same:-n/a}" "—" "—" "identical" "$([ -z "$same" ] && echo n/a || { [ "$same" = yes ] && echo yes || echo no; })"
  done
  row "MariaDB: building the counters at start over $rows rows: s" "$(fmt "$(awk -v v="$(med mq.build_ms)" \
    'BEGIN { if (v != "") print v / 1000 }')" 1)" "—" "—" "—" "—"
  p99=$(med mdash.with.p99)
  rp99=$(med mdash.without.p99)
  row "POST /webhook p99 ms, 64 conn, MariaDB, $rows rows, dashboard every 2 s" \
    "$(cell "$(fmt "$p99" 2)" mdash.with)" "$(cell "no dashboard $(fmt "$rp99" 2)" mdash.without)" \
    "$(ratio "$p99" "$rp99")" "< 20 ms" "$(verdict "$(cmp "$p99" lt 20)" mdash.with)"
  ours=$(med mdash.with.rps)
  ref=$(med mdash.without.rps)
  row "POST /webhook events/s, same runs (MariaDB)" "$(fmt "$ours" 0)" "no dashboard $(fmt "$ref" 0)" \
    "$(ratio "$ours" "$ref")" "—" "—"
  row "GET /admin/api/stats?days=30 ms during those runs (MariaDB dashboard refresh)" \
    "$(cell "$(fmt "$(med mdash.stats_ms)" 1)" mdash.refresh)" "same request, no load $(fmt "$(med mq.stats_http_ms)" 1)" \
    "$(ratio "$(med mdash.stats_ms)" "$(med mq.stats_http_ms)")" "—" "—"

  p99=$(med dash.with.p99)
  rp99=$(med dash.without.p99)
  row "POST /webhook p99 ms, 64 conn, WAL, $rows rows, dashboard every 2 s" "$(cell "$(fmt "$p99" 2)" dash.with)" \
    "$(cell "no dashboard $(fmt "$rp99" 2)" dash.without)" "$(ratio "$p99" "$rp99")" "< 20 ms" \
    "$(verdict "$(cmp "$p99" lt 20)" dash.with)"
  ours=$(med dash.with.rps)
  ref=$(med dash.without.rps)
  row "POST /webhook events/s, same runs" "$(fmt "$ours" 0)" "no dashboard $(fmt "$ref" 0)" "$(ratio "$ours" "$ref")" "—" "—"
  ours=$(med dash.stats_ms)
  ref=$(med q.stats_http_ms)
  row "GET /admin/api/stats?days=30 ms during those runs (dashboard refresh)" \
    "$(cell "$(fmt "$ours" 1)" dash.refresh)" "same request, no load $(fmt "$ref" 1)" "$(ratio "$ours" "$ref")" "—" "—"

  local key where
  for key in readload readload_arenas2 mreadload; do
    case $key in
      readload) where="SQLite WAL" ;;
      readload_arenas2) where="SQLite WAL, two malloc arenas" ;;
      *) where="MariaDB" ;;
    esac
    ours=$(med "$key.loaded.rps")
    ref=$(med "$key.alone.rps")
    p99=$(med "$key.loaded.p99")
    rp99=$(med "$key.alone.p99")
    # Two arenas are a peer: their rows carry no goal.
    local goal="≥ 0.80 × alone" verdict_rps verdict_p99 goal_p99="< 50 ms"
    verdict_rps=$(verdict "$(cmp "$(ratio "$ours" "$ref")" ge 0.8)" "$key.loaded")
    verdict_p99=$(verdict "$(cmp "$p99" lt 50)" "$key.loaded")
    if [ "$key" = readload_arenas2 ]; then
      goal="—" goal_p99="—" verdict_rps="—" verdict_p99="—"
    fi
    row "POST /webhook events/s, 16 conn, $where, $rows rows, beside 40 clients looping on /admin/api/stats?days=30" \
      "$(cell "$(fmt "$ours" 0)" "$key.loaded")" "$(cell "alone $(fmt "$ref" 0)" "$key.alone")" \
      "$(ratio "$ours" "$ref")" "$goal" "$verdict_rps"
    row "POST /webhook p99 ms, same runs ($where)" "$(fmt "$p99" 2)" "alone $(fmt "$rp99" 2)" "$(ratio "$p99" "$rp99")" \
      "$goal_p99" "$verdict_p99"
    row "GET /admin/api/stats?days=30 by those 40 clients ($where): answers/s, p50 ms, answers other than 200 and failed connections (all rounds)" \
      "$(fmt "$(med "$key.stats.rps")" 1), $(fmt "$(med "$key.stats.p50")" 0), $(awk -v k="$key.stats.non2xx" '$1 == k { n += $2 } END { print n + 0 }' "$work/results"), $(awk -v k="$key.stats.errors" '$1 == k { n += $2 } END { print n + 0 }' "$work/results")" \
      "—" "—" "—" "—"
  done

  p99=$(med prune.with.p99)
  rp99=$(med prune.without.p99)
  local pruned early=""
  if [ -n "$(med prune.unfinished)" ]; then
    pruned="the generated rows (unfinished after 15 minutes)"
  else
    pruned="$(fmt "$(med prune.deleted)" 0) rows in $(fmt "$(awk -v ms="$(med prune.ms)" 'BEGIN { if (ms != "") print ms / 1000 }')" 1) s"
  fi
  [ -n "$(med prune.early)" ] && early=" (a prune ended before its load)"
  row "POST /webhook p99 ms, 64 conn, default journal, $rows rows, during a prune of $pruned$early" \
    "$(cell "$(fmt "$p99" 2)" prune.with)" "$(cell "no retention $(fmt "$rp99" 2)" prune.without)" \
    "$(ratio "$p99" "$rp99")" "≤ 2.00 × no retention" \
    "$(verdict "$(if [ -n "$early" ]; then echo no; else cmp "$(ratio "$p99" "$rp99")" le 2; fi)" prune.with)"
  ours=$(med prune.with.rps)
  ref=$(med prune.without.rps)
  row "POST /webhook events/s, same runs" "$(fmt "$ours" 0)" "no retention $(fmt "$ref" 0)" "$(ratio "$ours" "$ref")" "—" "—"

  local kind alone_max
  alone_max=$(maxof flood.alone.max)
  for kind in shared remote; do
    case $kind in
      shared) name="senders sharing the CPUs" ;;
      remote) name="senders at the lowest priority" ;;
    esac
    ours=$(maxof "flood.$kind.max")
    row "GET /healthz during a 3,000 × 1 MB header flood, $name: p50 / p99 / max ms" \
      "$(cell "$(fmt "$(med "flood.$kind.p50")" 2) / $(fmt "$(med "flood.$kind.p99")" 2) / $(fmt "$ours" 1)" "flood.$kind")" \
      "no flood $(fmt "$(med flood.alone.p50)" 2) / $(fmt "$(med flood.alone.p99)" 2) / $(fmt "$alone_max" 1)" \
      "$(ratio "$ours" "$alone_max") (max)" "max < 100 ms" "$(verdict "$(cmp "$ours" lt 100)" "flood.$kind")"
    row "Resident memory peak during that flood: MB" "$(mb "$(maxof "rss.flood.$kind")")" "—" "—" "< 300 MB" \
      "$(cmp "$(mb "$(maxof "rss.flood.$kind")")" lt 300)"
  done
  row "Resident memory after the floods: MB" "$(mb "$(med rss.flood.after)")" \
    "idle before them $(mb "$(med rss.flood.before)")" "$(ratio "$(med rss.flood.after)" "$(med rss.flood.before)")" \
    "< 300 MB" "$(cmp "$(mb "$(med rss.flood.after)")" lt 300)"

  local grew ref_grew
  ours=$(med mixed.ours.rss.max)
  ref=$(med mixed.default.rss.max)
  grew=$(awk -v a="$(med mixed.ours.rss.end)" -v b="$(med mixed.ours.rss.half)" 'BEGIN { if (a != "" && b != "") printf("%.1f", (a - b) / 1024) }')
  ref_grew=$(awk -v a="$(med mixed.default.rss.end)" -v b="$(med mixed.default.rss.half)" 'BEGIN { if (a != "" && b != "") printf("%.1f", (a - b) / 1024) }')
  row "Resident memory, webhook at 16 conn with a dashboard every 5 s, $rows rows, ${BENCH_MIXED_SECONDS:-600} s: start / half time / end / largest MB" \
    "$(cell "$(mb "$(med mixed.ours.rss.start)") / $(mb "$(med mixed.ours.rss.half)") / $(mb "$(med mixed.ours.rss.end)") / $(mb "$ours")" mixed.ours)" \
    "$(cell "glibc's default arenas $(mb "$(med mixed.default.rss.start)") / $(mb "$(med mixed.default.rss.half)") / $(mb "$(med mixed.default.rss.end)") / $(mb "$ref")" mixed.default)" \
    "$(ratio "$ours" "$ref") (largest)" "largest < 60 MB" "$(verdict "$(cmp "$(mb "$ours")" lt 60)" mixed.ours)"
  row "Same runs: growth over the second half, MB" "${grew:-n/a}" "glibc's default arenas ${ref_grew:-n/a}" "—" "< 5 MB" \
    "$(cmp "${grew:-n/a}" lt 5)"
  ours=$(med mixed.ours.rps)
  ref=$(med mixed.default.rps)
  row "Same runs: webhook events/s" "$(fmt "$ours" 0)" "glibc's default arenas $(fmt "$ref" 0)" "$(ratio "$ours" "$ref")" "—" "—"

  ours=$(med metrics.on.rps)
  ref=$(med metrics.off.rps)
  row "POST /webhook, SQLite WAL, 64 conn, metrics compiled in: events/s" "$(cell "$(fmt "$ours" 0)" metrics.on)" \
    "$(cell "metrics compiled out $(fmt "$ref" 0)" metrics.off)" "$(ratio "$ours" "$ref")" "—" "—"
  ours=$(med metrics.on.ir)
  ref=$(med metrics.off.ir)
  row "POST /webhook under callgrind, SQLite default journal, metrics compiled in: instructions per request (rounds $(spread metrics.on.ir))" \
    "$(fmt "$ours" 0), of which $(fmt "$(med metrics.on.recording_ir)" 0) in the recording calls" \
    "metrics compiled out $(fmt "$ref" 0) (rounds $(spread metrics.off.ir))" "$(ratio "$ours" "$ref")" "—" "—"

  local neg_ours neg_nginx resumed
  neg_ours="$(fact tls.negotiated.ours); TLS 1.2 only: $(fact tls.negotiated12.ours)"
  neg_nginx="$(fact tls.negotiated.nginx); TLS 1.2 only: $(fact tls.negotiated12.nginx)"
  if [ -z "$(fact tls.negotiated.ours)" ]; then neg_ours=n/a; met=n/a; elif [ "$neg_ours" = "$neg_nginx" ]; then met=yes; else met=no; fi
  [ -z "$(fact tls.negotiated.nginx)" ] && neg_nginx=n/a
  row "TLS negotiated with openssl s_client (protocol, cipher, key exchange, certificate check)" "$neg_ours" \
    "nginx $neg_nginx" "—" "same as nginx" "$met"
  ours=$(med tls.full.ours.rps)
  ref=$(med tls.full.nginx.rps)
  row "TLS full handshakes, each then GET /healthz (HTTP/1.0), $tls_clients openssl s_time clients: connections/s" \
    "$(cell "$(fmt "$ours" 0)" tls.full.ours)" "$(cell "nginx $(fmt "$ref" 0)" tls.full.nginx)" "$(ratio "$ours" "$ref")" "—" "—"
  resumed="sessions resumed: service $(fact tls.resumes.ours | grep . || echo n/a), nginx $(fact tls.resumes.nginx | grep . || echo n/a)"
  ours=$(med tls.close.ours.rps)
  ref=$(med tls.close.nginx.rps)
  row "GET /healthz over TLS, new connection per request (wrk, Connection: close; $resumed), $tls_close_conns conn: requests/s" \
    "$(cell "$(fmt "$ours" 0)" tls.close.ours)" "$(cell "nginx $(fmt "$ref" 0)" tls.close.nginx)" "$(ratio "$ours" "$ref")" "—" "—"
  p99=$(med tls.close.ours.p99)
  rp99=$(med tls.close.nginx.p99)
  row "GET /healthz over TLS, new connection per request, $tls_close_conns conn: p50 / p99 ms (handshake not included)" \
    "$(fmt "$(med tls.close.ours.p50)" 2) / $(fmt "$p99" 2)" "nginx $(fmt "$(med tls.close.nginx.p50)" 2) / $(fmt "$rp99" 2)" \
    "$(ratio "$p99" "$rp99") (p99)" "—" "—"
  ours=$(med tls.healthz.ours.rps)
  ref=$(med tls.healthz.nginx.rps)
  row "GET /healthz over TLS, kept-alive, $tls_keep_conns conn: requests/s" "$(cell "$(fmt "$ours" 0)" tls.healthz.ours)" \
    "$(cell "nginx, same bytes from a file $(fmt "$ref" 0)" tls.healthz.nginx)" "$(ratio "$ours" "$ref")" "—" "—"
  p99=$(med tls.healthz.ours.p99)
  rp99=$(med tls.healthz.nginx.p99)
  row "GET /healthz over TLS, kept-alive, $tls_keep_conns conn: p50 / p99 ms" \
    "$(fmt "$(med tls.healthz.ours.p50)" 2) / $(fmt "$p99" 2)" "nginx $(fmt "$(med tls.healthz.nginx.p50)" 2) / $(fmt "$rp99" 2)" \
    "$(ratio "$p99" "$rp99") (p99)" "—" "—"
  ours=$(med tls.webhook.ours.rps)
  ref=$(med tls.webhook.plain.rps)
  row "POST /webhook over TLS, SQLite WAL, kept-alive, $tls_keep_conns conn: events/s, against the same service over plain HTTP" \
    "$(cell "$(fmt "$ours" 0)" tls.webhook.ours)" "$(cell "the service over plain HTTP $(fmt "$ref" 0)" tls.webhook.plain)" \
    "$(ratio "$ours" "$ref")" "—" "—"
  ref=$(med tls.webhook.nginx.rps)
  row "POST /webhook over TLS, same runs: events/s, against nginx answering a fixed 204 over TLS (no store: the TLS ceiling)" \
    "$(cell "$(fmt "$ours" 0)" tls.webhook.ours)" "$(cell "nginx, fixed 204 $(fmt "$ref" 0)" tls.webhook.nginx)" \
    "$(ratio "$ours" "$ref")" "—" "—"
  p99=$(med tls.webhook.ours.p99)
  rp99=$(med tls.webhook.plain.p99)
  row "POST /webhook over TLS, same runs: p50 / p99 ms" "$(fmt "$(med tls.webhook.ours.p50)" 2) / $(fmt "$p99" 2)" \
    "plain HTTP $(fmt "$(med tls.webhook.plain.p50)" 2) / $(fmt "$rp99" 2); nginx, fixed 204, over TLS $(fmt "$(med tls.webhook.nginx.p50)" 2) / $(fmt "$(med tls.webhook.nginx.p99)" 2)" \
    "$(ratio "$p99" "$rp99") (p99, against plain HTTP)" "—" "—"

  ours=$(mb "$(med rss.idle)")
  ref=$(mb "$(med nginx.rss.idle)")
  row "Resident memory idle: MB" "$ours" "nginx $ref" "$(ratio "$ours" "$ref")" "≤ 8 MB" "$(cmp "$ours" le 8)"
  local nref limit
  nref=$(mb "$(maxof nginx.rss.healthz64)")
  for what in healthz64 webhook64.default webhook64.wal dashboard; do
    case $what in
      healthz64) name="GET /healthz, 64 conn" ;;
      webhook64.default) name="POST /webhook, SQLite default journal, 64 conn" ;;
      webhook64.wal) name="POST /webhook, SQLite WAL, 64 conn" ;;
      dashboard) name="POST /webhook 64 conn + dashboard, $rows rows" ;;
    esac
    # On an empty database 20 MB; beside the dashboard's large one 100 MB.
    limit=20
    [ "$what" = dashboard ] && limit=100
    ours=$(mb "$(maxof "rss.$what")")
    row "Resident memory peak under $name: MB" "$ours" "nginx under /healthz, 64 conn $nref" \
      "$(ratio "$ours" "$nref")" "< $limit MB" "$(cmp "$ours" lt "$limit")"
  done
}

# --- main -----------------------------------------------------------------------

# BENCH_ONLY="healthz flood ..." runs just the named sections.
wanted() { [ -z "${BENCH_ONLY:-}" ] || [[ " $BENCH_ONLY " == *" $1 "* ]]; }

if [ "${1:-}" = --mariadb ]; then
  work=$2
  trap cleanup EXIT
  # Each part on its own, as the sections of the outer run: a failed one
  # leaves its rows at n/a.
  status=0
  if wanted mariadb; then (trap cleanup EXIT; mariadb_section) || status=1; fi
  if wanted mariadbq; then (trap cleanup EXIT; mariadb_queries_section) || status=1; fi
  exit "$status"
fi

command -v cmake >/dev/null 2>&1 || scripts/install-deps.sh build || die "installing the build tools failed"
scripts/install-deps.sh bench || die "installing the bench tools failed"
if [ -z "${BENCH_BUILD_DIR:-}" ]; then
  log "building the release preset"
  { cmake --preset release >/dev/null && cmake --build --preset release; } >&2 || die "the release build failed"
fi
# The same program with the metrics compiled out, for the metrics section.
nometrics_dir=$root/build/release-nometrics
if wanted metrics; then
  log "building the release-nometrics preset"
  { cmake --preset release-nometrics >/dev/null && cmake --build --preset release-nometrics; } >&2 ||
    die "the release-nometrics build failed"
fi
for prog in tarnwick-receiver bench/tarnwick-bench-gen bench/tarnwick-bench-upserts bench/tarnwick-bench-queries \
  bench/tarnwick-bench-flood; do
  [ -x "$bin_dir/$prog" ] || die "$bin_dir/$prog was not built"
done

mkdir -p "$out_dir"
work=$(mktemp -d "$out_dir/run.XXXXXX")
# nginx's workers run as nobody and read the fixed file from here.
chmod 755 "$work"
# Databases go on every way out; the logs stay when the run fails.
finish() {
  local status=$?
  cleanup
  rm -f "$work"/*.db "$work"/*.db-*
  if [ "$status" -eq 0 ]; then rm -rf "$work"; else log "logs of the failed run: $work"; fi
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
: >"$work/results"
started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# How fast this disk makes a small write durable: the fsync-bound figures follow it.
sync_rate() {
  local s
  s=$(dd if=/dev/zero of="$work/sync.probe" bs=4k count=100 oflag=dsync 2>&1 | sed -n 's/.* copied, \([0-9.]*\) s.*/\1/p')
  rm -f "$work/sync.probe"
  awk -v s="$s" 'BEGIN { if (s > 0) printf("%.0f", 100 / s); else print "?" }'
}
sync_before=$(sync_rate)
{
  echo "libsqlite3 $(dpkg-query -W -f='${Version}' libsqlite3-0 2>/dev/null)"
  wrk --version 2>&1 | head -n 1
  nginx -v 2>&1
  openssl version
} >"$work/versions"

# Each section runs in a subshell that stops what it started; a failed
# section leaves its rows at n/a and the others still run.
failed_sections=()
section() {
  ( trap cleanup EXIT; "$@" ) || {
    log "$1 failed; its rows show n/a"
    failed_sections+=("$1")
  }
}
# The large databases want a realistic buffer pool (the tests' 64 MB makes
# them thrash): 2 GB, 8 GB beyond a million rows, of this machine's 24.
mariadb_outer() {
  local pool=2G
  [ "$rows" -gt 1000000 ] && pool=8G
  TARNWICK_MARIADB_BUFFER_POOL=${BENCH_MARIADB_POOL:-$pool} scripts/with-mariadb.sh "$root/bench/run.sh" --mariadb "$work"
}

wanted healthz && section healthz_section
wanted flood && section flood_section
wanted webhook && section webhook_sqlite_section
if [ "${BENCH_SKIP_MARIADB:-}" = 1 ]; then
  log "skipping MariaDB (BENCH_SKIP_MARIADB=1)"
else
  { wanted mariadb || wanted mariadbq; } && section mariadb_outer
fi
wanted queries && section queries_section
wanted readload && section readload_section
wanted prune && section prune_section
wanted metrics && section metrics_section
wanted tls && section tls_section
wanted mixedmem && section mixedmem_section

elapsed=$(($(date +%s) - started))
table=$(print_table)
{
  echo "Benchmarks of $(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown) on $(nproc) CPUs,"
  # A given build directory may hold programs of other code than the checkout.
  [ -n "${BENCH_BUILD_DIR:-}" ] &&
    echo "with the programs of $bin_dir as they were given (the receiver's SHA-256 begins $(sha256sum "$bin_dir/tarnwick-receiver" | cut -c1-12)),"
  echo "load average $load_before before the run and $(cut -d' ' -f1-3 /proc/loadavg) after;"
  echo "$sync_before synchronous 4 KiB writes/s before the run and $(sync_rate) after;"
  echo "$rounds rounds of ${secs} s loads, medians shown; total ${elapsed} s."
  [ ${#failed_sections[@]} -gt 0 ] && echo "FAILED: ${failed_sections[*]}; the logs stay in ${work#"$root"/}."
  echo
  echo "$table"
} >"$out_dir/results.md"
{
  echo "# Benchmark details"
  echo
  echo '```'
  cat "$work/versions"
  echo '```'
  echo
  echo "## Admin API against the bare statements"
  echo
  echo '```'
  cat "$work/queries.txt" 2>/dev/null
  echo '```'
  echo
  echo "## Admin API on MariaDB against the bare statements"
  echo
  echo '```'
  cat "$work/queries-mariadb.txt" 2>/dev/null
  echo '```'
  echo
  echo "## TLS: what each server negotiates"
  echo
  echo "Throw-away CA and server certificate for 127.0.0.1 and localhost, ECDSA P-256 keys, made with"
  echo "openssl for this run; the service and nginx use the same certificate and key."
  echo
  echo '```'
  cat "$work/tls.txt" 2>/dev/null
  echo '```'
  echo
  echo "## Ceilings and dashboard runs"
  echo
  echo '```'
  cat "$work/runs.log" 2>/dev/null
  echo '```'
  echo
  echo "## Raw measurements (key value, one line per round)"
  echo
  echo '```'
  cat "$work/results"
  echo '```'
  echo
  echo "## wrk output"
  echo
  echo '```'
  cat "$work/wrk.log" 2>/dev/null
  echo '```'
} >"$out_dir/details.md"
echo
cat "$out_dir/results.md"
echo
echo "Details (per-statement times, query plans, raw runs): build/bench/details.md"
[ ${#failed_sections[@]} -eq 0 ]
