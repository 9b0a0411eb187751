#!/bin/sh
# A private MariaDB server for benchmarks and hand runs, the same steps as the tests' own
# (tests/support/mariadb.cpp): a data directory in <dir>, its socket there, a free loopback port,
# an admin account. Never the system's service, /var/lib/mysql or /run/mysqld.
#
#   mariadb.sh start <dir>   installs and starts the server; writes <dir>/env (sh syntax:
#                            MYSQL_UNIX_PORT, MYSQL_TCP_PORT, MARIADB_ADMIN_USER,
#                            MARIADB_ADMIN_PASSWORD, MARIADB_PID), to be sourced by the caller
#   mariadb.sh stop <dir>    shuts it down and waits until its process is gone
set -eu

usage() {
  echo "usage: $0 start|stop <dir>" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
sock=$dir/sock
admin=vemoadmin
admin_password=vemoadmin-pw
python=/usr/bin/python3

case $action in
start)
  if [ -e "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    echo "a server already runs in $dir" >&2
    exit 1
  fi
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; exit 1; }
    fresh=1
  else
    fresh=0
  fi
  port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  user_arg=
  [ "$(id -u)" -eq 0 ] && user_arg=--user=root
  # setsid: the server does not share the caller's process group (a ^C of the caller's shell
  # stops it only through `stop`).
  setsid mariadbd --no-defaults $user_arg --datadir="$dir/data" --socket="$sock" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/pid" --skip-log-bin \
    >"$dir/server.log" 2>&1 </dev/null &
  server=$!
  tries=0
  until mariadb-admin --no-defaults --socket="$sock" --user=root ping >/dev/null 2>&1 ||
    mariadb-admin --no-defaults --socket="$sock" --user="$admin" --password="$admin_password" \
      ping >/dev/null 2>&1; do
    if ! kill -0 "$server" 2>/dev/null; then
      echo "mariadbd ended while starting:" >&2
      tail -n 30 "$dir/server.log" >&2
      exit 1
    fi
    tries=$((tries + 1))
    if [ $tries -gt 600 ]; then
      echo "mariadbd did not answer within 60 s" >&2
      kill "$server"
      exit 1
    fi
    sleep 0.1
  done
  if [ $fresh -eq 1 ]; then
    mariadb --no-defaults --socket="$sock" --user=root <<EOF
CREATE USER '$admin'@'localhost' IDENTIFIED BY '$admin_password';
GRANT ALL PRIVILEGES ON *.* TO '$admin'@'localhost' WITH GRANT OPTION;
CREATE USER '$admin'@'%' IDENTIFIED BY '$admin_password';
GRANT ALL PRIVILEGES ON *.* TO '$admin'@'%' WITH GRANT OPTION;
FLUSH PRIVILEGES;
EOF
  fi
  cat >"$dir/env" <<EOF
MYSQL_UNIX_PORT='$sock'
MYSQL_TCP_PORT=$port
MARIADB_ADMIN_USER=$admin
MARIADB_ADMIN_PASSWORD=$admin_password
MARIADB_PID=$server
export MYSQL_UNIX_PORT MYSQL_TCP_PORT MARIADB_ADMIN_USER MARIADB_ADMIN_PASSWORD MARIADB_PID
EOF
  ;;
stop)
  [ -e "$dir/env" ] || { echo "no server started in $dir" >&2; exit 1; }
  . "$dir/env"
  mariadb-admin --no-defaults --socket="$sock" --user="$admin" --password="$admin_password" \
    shutdown >/dev/null 2>&1 || kill "$MARIADB_PID" 2>/dev/null || true
  tries=0
  while kill -0 "$MARIADB_PID" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 600 ]; then
      kill -9 "$MARIADB_PID" 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
  rm -f "$dir/env"
  ;;
*)
  usage
  ;;
esac
