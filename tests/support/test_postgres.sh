#!/bin/sh
# A PostgreSQL server of the tests' own: a cluster in a folder, on a free
# loopback port, run by an unprivileged user (postgres refuses root).
#
#   test_postgres.sh start DIR   makes DIR/data (from a template made once
#                                beside DIR) unless it exists, and starts it
#                                on its port of before, or a free one;
#                                prints the port
#   test_postgres.sh stop DIR    stops the server of DIR by its pid
#
# The superuser "ravlin" connects from 127.0.0.1 without a password; every
# other role needs its password (scram-sha-256). Tests need no syncs
# (fsync=off); RAVLIN_PG_OPTIONS adds server options after the defaults
# (a benchmark sets -c fsync=on).
set -eu
command=$1
dir=$2
bin=${RAVLIN_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}
if [ ! -x "$bin/postgres" ]; then
  echo "no PostgreSQL server under /usr/lib/postgresql: run scripts/setup.sh" >&2
  exit 1
fi

# As the user who will own the files: nobody when run as root.
as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}
give() {
  if [ "$(id -u)" = 0 ]; then chown -R nobody "$@"; fi
}

case $command in
start)
  mkdir -p "$dir"
  give "$dir"
  template=$(dirname "$dir")/.postgres-template
  # One initdb for every cluster of this folder (they take seconds).
  (
    flock 9
    if [ ! -f "$template/PG_VERSION" ]; then
      rm -rf "$template"
      mkdir -p "$template"
      give "$template"
      as_owner "$bin/initdb" -D "$template" -U ravlin -E UTF8 --locale=C.UTF-8 \
        -A scram-sha-256 --auth-local=trust --no-sync >"$template.log" 2>&1 || {
        cat "$template.log" >&2
        rm -rf "$template"
        exit 1
      }
      printf '%s\n' "host all ravlin 127.0.0.1/32 trust" \
        "host all all 127.0.0.1/32 scram-sha-256" >"$template/pg_hba.conf"
      give "$template"
    fi
  ) 9>"$(dirname "$dir")/.postgres-template.lock"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    rm -rf "$dir/data"
    cp -a "$(dirname "$dir")/.postgres-template" "$dir/data"
    give "$dir"
    chmod 700 "$dir/data"
  fi
  if [ -f "$dir/port" ]; then
    port=$(cat "$dir/port")
  else
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  fi
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200 ${RAVLIN_PG_OPTIONS:-}" \
    start >/dev/null || {
    cat "$dir/server.log" >&2
    exit 1
  }
  echo "$port" >"$dir/port"
  echo "$port"
  ;;
stop)
  # By the pid the server wrote, and only that one.
  [ -f "$dir/data/postmaster.pid" ] || exit 0
  pid=$(head -n 1 "$dir/data/postmaster.pid")
  kill -INT "$pid" 2>/dev/null || exit 0
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
