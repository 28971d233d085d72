#!/usr/bin/env bash
# Usage: scripts/with-mariadb.sh CMD [ARG...]
#
# Runs CMD against a throw-away MariaDB server: a fresh data directory under a
# temporary directory, a server on 127.0.0.1 and a free port, and a user
# tarnwick (password secret) with all privileges for TCP and socket logins.
# CMD sees:
#   TARNWICK_TEST_MYSQL_DSN      tarnwick:secret@tcp(127.0.0.1:PORT)/ (no database)
#   TARNWICK_TEST_MYSQL_SOCKET   the server's Unix socket (root logs in there without a password)
#   TARNWICK_TEST_MYSQL_PORT     the TCP port
#   TARNWICK_TEST_MYSQL_PID      the server's process id at start
#   TARNWICK_TEST_MYSQL_PIDFILE  the file that holds the running server's process id
#   TARNWICK_TEST_MYSQL_DATADIR  the data directory
#   TARNWICK_TEST_MYSQL_RESTART  a command that stops the server and starts it again on the same port
#   TARNWICK_TEST_MYSQL_START    a command that starts the stopped server again on the same port and data
#   TARNWICK_TEST_MYSQL_LOCK     a file that test programs lock: shared while they use the server,
#                                exclusive while they restart or stop it
# The server is stopped and the directory removed however CMD ends; the exit
# status is CMD's. TARNWICK_MARIADB_BUFFER_POOL sets the server's InnoDB buffer
# pool (default 64M, enough for the tests; the benchmarks' large databases take more).
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARG...]" >&2
  exit 2
fi

for tool in mariadb-install-db mariadbd mariadb-admin mariadb; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "with-mariadb: $tool not found (install mariadb-server and mariadb-client)" >&2
    exit 2
  fi
done
mariadbd_bin=$(command -v mariadbd || echo /usr/sbin/mariadbd)
buffer_pool=${TARNWICK_MARIADB_BUFFER_POOL:-64M}
case $buffer_pool in
  *[!0-9KMGkmg]* | "") echo "with-mariadb: TARNWICK_MARIADB_BUFFER_POOL must be a size such as 64M or 2G" >&2; exit 2 ;;
esac

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-mariadb.XXXXXX") || exit 2
sock="$dir/sock"
user_opt=()
[ "$(id -u)" -eq 0 ] && user_opt=(--user=root)

# Stops whatever server runs on the directory, then removes it.
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  local pid=""
  [ -f "$dir/pid" ] && pid=$(cat "$dir/pid" 2>/dev/null)
  [ -z "$pid" ] && [ -f "$dir/launcher.pid" ] && pid=$(cat "$dir/launcher.pid" 2>/dev/null)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    mariadb-admin --no-defaults --socket="$sock" -uroot --connect-timeout=2 shutdown >/dev/null 2>&1 \
      || kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null
  fi
  rm -rf "$dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A port that nothing on 127.0.0.1 answers on, below the range the kernel
# hands out to outgoing connections and to listeners on port 0: while the
# tests stop the server, no client of theirs can take its port.
pick_port() {
  local port low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 50); do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

if ! mariadb-install-db --no-defaults --datadir="$dir/data" "${user_opt[@]}" --skip-test-db \
    --auth-root-authentication-method=normal >"$dir/install.log" 2>&1 </dev/null; then
  echo "with-mariadb: mariadb-install-db failed:" >&2
  cat "$dir/install.log" >&2
  exit 2
fi

# Writes start.sh, which starts the server on $port and waits until it answers.
write_start_script() {
  cat >"$dir/start.sh" <<EOF
#!/usr/bin/env bash
rm -f "$dir/pid"
"$mariadbd_bin" --no-defaults --datadir="$dir/data" --socket="$sock" --port=$port \\
  --bind-address=127.0.0.1 ${user_opt[*]} --pid-file="$dir/pid" --log-error="$dir/err.log" \\
  --skip-name-resolve --innodb-buffer-pool-size=$buffer_pool --character-set-server=utf8mb4 \\
  --collation-server=utf8mb4_unicode_ci </dev/null >/dev/null 2>&1 &
launcher=\$!
echo "\$launcher" >"$dir/launcher.pid"
for _ in \$(seq 1 600); do
  if mariadb-admin --no-defaults --socket="$sock" -uroot --connect-timeout=1 ping >/dev/null 2>&1; then
    exit 0
  fi
  if ! kill -0 "\$launcher" 2>/dev/null; then
    echo "with-mariadb: the server on port $port exited while starting:" >&2
    tail -n 15 "$dir/err.log" >&2 2>/dev/null
    exit 1
  fi
  sleep 0.05
done
echo "with-mariadb: the server on port $port did not answer within 30 s:" >&2
tail -n 15 "$dir/err.log" >&2 2>/dev/null
exit 1
EOF
  cat >"$dir/restart.sh" <<EOF
#!/usr/bin/env bash
pid=\$(cat "$dir/pid" 2>/dev/null)
mariadb-admin --no-defaults --socket="$sock" -uroot --connect-timeout=2 shutdown >/dev/null 2>&1
for _ in \$(seq 1 200); do
  [ -n "\$pid" ] && kill -0 "\$pid" 2>/dev/null || break
  sleep 0.05
done
exec "$dir/start.sh"
EOF
  chmod +x "$dir/start.sh" "$dir/restart.sh"
}

# A port picked as free may be taken before the server binds it: try a few.
started=0
for _ in 1 2 3 4 5; do
  port=$(pick_port) || break
  write_start_script
  if "$dir/start.sh"; then
    started=1
    break
  fi
  if ! grep -qi "bind on tcp/ip port\|address already in use" "$dir/err.log" 2>/dev/null; then
    break
  fi
  : >"$dir/err.log"
done
if [ "$started" -ne 1 ]; then
  echo "with-mariadb: the server did not start:" >&2
  tail -n 30 "$dir/err.log" >&2 2>/dev/null
  exit 2
fi

if ! mariadb --no-defaults --socket="$sock" -uroot --batch </dev/null -e "
    CREATE USER 'tarnwick'@'127.0.0.1' IDENTIFIED BY 'secret';
    GRANT ALL PRIVILEGES ON *.* TO 'tarnwick'@'127.0.0.1';
    CREATE USER 'tarnwick'@'localhost' IDENTIFIED BY 'secret';
    GRANT ALL PRIVILEGES ON *.* TO 'tarnwick'@'localhost';" >"$dir/setup.log" 2>&1; then
  echo "with-mariadb: creating the test user failed:" >&2
  cat "$dir/setup.log" >&2
  exit 2
fi

export TARNWICK_TEST_MYSQL_DSN="tarnwick:secret@tcp(127.0.0.1:$port)/"
export TARNWICK_TEST_MYSQL_SOCKET="$sock"
export TARNWICK_TEST_MYSQL_PORT="$port"
export TARNWICK_TEST_MYSQL_PID="$(cat "$dir/pid")"
export TARNWICK_TEST_MYSQL_PIDFILE="$dir/pid"
export TARNWICK_TEST_MYSQL_DATADIR="$dir/data"
export TARNWICK_TEST_MYSQL_RESTART="$dir/restart.sh"
export TARNWICK_TEST_MYSQL_START="$dir/start.sh"
: >"$dir/lock"
export TARNWICK_TEST_MYSQL_LOCK="$dir/lock"

# Run CMD in the background and wait, so that a signal reaches the traps at
# once; CMD keeps the standard input and the default interrupt handling.
( trap - INT QUIT; exec "$@" ) <&0 &
cmd_pid=$!
trap 'kill -INT $cmd_pid 2>/dev/null; wait $cmd_pid; exit 130' INT
trap 'kill -TERM $cmd_pid 2>/dev/null; wait $cmd_pid; exit 143' TERM
trap 'kill -HUP $cmd_pid 2>/dev/null; wait $cmd_pid; exit 129' HUP
wait "$cmd_pid"
exit $?
