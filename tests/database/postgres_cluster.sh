#!/usr/bin/env bash
# A private PostgreSQL cluster for the database tests and benchmarks.
#
#   postgres_cluster.sh start INFO   makes a cluster in a new directory under /tmp, with TLS on (a CA,
#                                    a server certificate for 127.0.0.1 and localhost, a client
#                                    certificate, and a second CA that signed nothing), scram-sha-256
#                                    passwords and one client-certificate line, listening on 127.0.0.1
#                                    on a port chosen now; waits until it accepts connections and writes
#                                    INFO (key=value lines: dir, port, pid, user, password, database,
#                                    cert_user).
#   postgres_cluster.sh stop INFO    stops the server of INFO by its process id, removes its directory
#                                    and INFO.
#
# As root the server runs as the postgres user. Exits 77 when no PostgreSQL server binaries exist.
set -euo pipefail

command=${1:?start|stop}
info=${2:?info file}

readonly user=qarvi_app password=qarvi-app-secret database=qarvi_test cert_user=qarvi_cert

bin_dir() {
  local dir
  for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$dir/postgres" ] && [ -x "$dir/initdb" ]; then echo "$dir"; return 0; fi
  done
  return 1
}

as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

make_certificates() {
  local tls=$1
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$tls/ca.key" -out "$tls/ca.crt" -days 2 -subj "/CN=Qarvi Test CA" 2>/dev/null
  openssl req -x509 "${ec[@]}" -keyout "$tls/other-ca.key" -out "$tls/other-ca.crt" -days 2 \
    -subj "/CN=Qarvi Other CA" 2>/dev/null
  openssl req -new "${ec[@]}" -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=localhost" 2>/dev/null
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n') -out "$tls/server.crt" 2>/dev/null
  openssl req -new "${ec[@]}" -keyout "$tls/client.key" -out "$tls/client.csr" -subj "/CN=$cert_user" 2>/dev/null
  openssl x509 -req -in "$tls/client.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
    -out "$tls/client.crt" 2>/dev/null
  chmod 644 "$tls"/*.crt
  chmod 600 "$tls"/*.key
  if [ "$(id -u)" -eq 0 ]; then chown postgres "$tls/server.key"; fi
}

configure() {
  local dir=$1 port=$2
  cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/run'
max_connections = 40
shared_buffers = 16MB
fsync = off
synchronous_commit = off
full_page_writes = off
password_encryption = 'scram-sha-256'
ssl = on
ssl_cert_file = '$dir/tls/server.crt'
ssl_key_file = '$dir/tls/server.key'
ssl_ca_file = '$dir/tls/ca.crt'
EOF
  cat >"$dir/data/pg_hba.conf" <<EOF
local all all trust
hostssl all $cert_user 127.0.0.1/32 cert
hostssl all all 127.0.0.1/32 scram-sha-256
hostnossl all all 127.0.0.1/32 scram-sha-256
EOF
}

start() {
  local bin dir port pid attempt
  bin=$(bin_dir) || { echo "postgres_cluster: no PostgreSQL server binaries under /usr/lib/postgresql" >&2; exit 77; }
  [ -f "$info" ] && stop_quietly
  dir=$(mktemp -d /tmp/qarvi-pg.XXXXXX)
  trap 'rm -rf "$dir"' EXIT
  chmod 755 "$dir"
  mkdir -p "$dir/tls" "$dir/run" "$dir/data"
  chmod 700 "$dir/data"
  if [ "$(id -u)" -eq 0 ]; then chown postgres "$dir/run" "$dir/data"; fi
  make_certificates "$dir/tls"
  as_server "$bin/initdb" -D "$dir/data" -U qarvi_admin -A trust -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  # A port can be taken between choosing it and binding it: try a few.
  for attempt in 1 2 3; do
    port=$(free_port)
    configure "$dir" "$port"
    if as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/run/server.log" -w -t 30 start >/dev/null 2>&1; then break; fi
    port=""
  done
  [ -n "$port" ] || { cat "$dir/run/server.log" >&2; exit 1; }
  pid=$(head -n 1 "$dir/data/postmaster.pid")
  printf 'dir=%s\npid=%s\n' "$dir" "$pid" >"$info"  # enough for a stop, should the set-up below fail
  trap 'stop_quietly' EXIT
  "$bin/psql" -q -X -v ON_ERROR_STOP=1 -h "$dir/run" -p "$port" -U qarvi_admin -d postgres >/dev/null <<EOF
CREATE ROLE $user LOGIN PASSWORD '$password';
CREATE ROLE $cert_user LOGIN;
CREATE DATABASE $database OWNER $user;
GRANT ALL ON DATABASE $database TO $cert_user;
EOF
  printf 'dir=%s\nport=%s\npid=%s\nuser=%s\npassword=%s\ndatabase=%s\ncert_user=%s\n' \
    "$dir" "$port" "$pid" "$user" "$password" "$database" "$cert_user" >"$info.tmp"
  mv "$info.tmp" "$info"
  trap - EXIT
  echo "postgres_cluster: ready on 127.0.0.1:$port (pid $pid)"
}

value_of() {
  sed -n "s/^$1=//p" "$info"
}

stop_quietly() {
  local dir pid i
  dir=$(value_of dir)
  pid=$(value_of pid)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true  # fast shutdown
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  case "$dir" in /tmp/qarvi-pg.*) rm -rf "$dir" ;; esac
  rm -f "$info"
}

case $command in
  start) start ;;
  stop) if [ -f "$info" ]; then stop_quietly; fi ;;
  *) echo "usage: postgres_cluster.sh start|stop INFO" >&2; exit 2 ;;
esac
