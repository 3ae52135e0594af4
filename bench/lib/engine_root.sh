# Sourced by the benchmarks that run the engine (after scripts/lib/mariadb.sh).

# bench_engine_root ROOT BINARY DB_PORT DB_PASSWORD HTTP_PORT HTTPS_PORT ADMIN_PORT
# Installs the engine under ROOT with the console's config.json naming the
# benchmark's database `bench` (readable by root only: it holds the password)
# and a conf/zelta.conf with the listen addresses and two threads; callers
# append their own keys to that file.
bench_engine_root() {
  local root=$1 bin=$2 db_port=$3 db_password=$4 http=$5 https=$6 admin=$7
  mkdir -p "$root/sbin" "$root/conf" "$root/web/conf"
  cp "$bin" "$root/sbin/zelta"
  echo "{\"addr\":\"127.0.0.1:1\",\"dsn\":\"root:$db_password@tcp(127.0.0.1:$db_port)/bench?charset=utf8mb4&parseTime=true&loc=Local\"}" \
    >"$root/web/conf/config.json"
  chmod 600 "$root/web/conf/config.json"
  printf 'listen_http = 127.0.0.1:%s\nlisten_https = 127.0.0.1:%s\nadmin = 127.0.0.1:%s\nthreads = 2\n' \
    "$http" "$https" "$admin" >"$root/conf/zelta.conf"
}

# bench_database DIR PORT PASSWORD
# Starts a private MariaDB in DIR with the database `bench` and the schema.
bench_database() {
  local dir=$1 port=$2 password=$3
  mariadb_start "$dir" "$port" "$password" >/dev/null
  mariadb_sql "$dir" "$password" -e "CREATE DATABASE bench CHARACTER SET utf8mb4"
  mariadb_sql "$dir" "$password" bench <schema/schema.sql
}
