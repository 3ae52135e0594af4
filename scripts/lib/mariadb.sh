# Private MariaDB servers for the local run and the tests: their own data
# directory, no systemd, loopback only. Source this file.

PY=/usr/bin/python3

# mariadb_start DIR PORT PASSWORD: initialises DIR/data when it is new, starts
# the server and makes sure every root account has PASSWORD. A restore sends
# the whole backup file as one request, so the packet limit is raised to a
# size a real configuration needs.
mariadb_start() {
  local dir=$1 port=$2 password=$3
  # A folder of its own for temporary tables: their file names hold the
  # server's process id, which servers in different PID namespaces share.
  mkdir -p "$dir/run" "$dir/tmp"
  local fresh=0
  if [ ! -d "$dir/data/mysql" ]; then
    fresh=1
    mariadb-install-db --no-defaults --user=root --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
      --tmpdir="$dir/tmp" >"$dir/run/install.log" 2>&1 || { cat "$dir/run/install.log" >&2; return 1; }
  fi
  if mariadb_alive "$dir"; then
    :
  else
    mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$dir/run/mysqld.sock" \
      --pid-file="$dir/run/mysqld.pid" --port="$port" --bind-address=127.0.0.1 --tmpdir="$dir/tmp" \
      --log-error="$dir/run/error.log" --skip-name-resolve \
      --max-allowed-packet=512M >/dev/null 2>&1 &
    local i
    for i in $(seq 1 100); do
      mariadb_alive "$dir" && break
      sleep 0.2
    done
    mariadb_alive "$dir" || { echo "MariaDB did not start; see $dir/run/error.log" >&2; tail -20 "$dir/run/error.log" >&2; return 1; }
  fi
  if [ $fresh -eq 1 ]; then
    # The fresh install has root accounts without a password for every
    # loopback name: give each the password, drop the host-name one.
    mariadb --no-defaults --socket="$dir/run/mysqld.sock" -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY '$(sql_text "$password")';
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '$(sql_text "$password")';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$(sql_text "$password")';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE USER IF NOT EXISTS 'root'@'::1' IDENTIFIED BY '$(sql_text "$password")';
ALTER USER 'root'@'::1' IDENTIFIED BY '$(sql_text "$password")';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'::1' WITH GRANT OPTION;
DELETE FROM mysql.global_priv WHERE User='root' AND Host NOT IN ('localhost','127.0.0.1','::1');
DELETE FROM mysql.global_priv WHERE User='';
FLUSH PRIVILEGES;
SQL
  fi
}

# mariadb_alive DIR: ping answers 0 while the server runs, even when it
# refuses the password-less login.
mariadb_alive() {
  mariadb-admin --no-defaults --socket="$1/run/mysqld.sock" -uroot --connect-timeout=1 ping >/dev/null 2>&1
}

# mariadb_stop DIR
mariadb_stop() {
  local pidfile="$1/run/mysqld.pid"
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  local i
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

# sql_text TEXT: TEXT for use inside a single-quoted SQL literal.
sql_text() {
  printf '%s' "$1" | sed -e "s/\\\\/\\\\\\\\/g" -e "s/'/''/g"
}

# mariadb_sql DIR PASSWORD [args...]: the client on the server's socket.
mariadb_sql() {
  local dir=$1 password=$2
  shift 2
  MYSQL_PWD="$password" mariadb --no-defaults --socket="$dir/run/mysqld.sock" -uroot "$@"
}

# free_port: a TCP port nobody listens on right now.
free_port() {
  $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# bcrypt_hash PASSWORD: a bcrypt hash of cost 10 in the "$2a$" form.
bcrypt_hash() {
  ZELTA_PW="$1" $PY -W ignore -c '
import crypt, os
alpha = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
salt = "".join(alpha[b % 64] for b in os.urandom(22))
print(crypt.crypt(os.environ["ZELTA_PW"], "$2a$10$" + salt))'
}
