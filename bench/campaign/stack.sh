# The whole system for the campaign's runs, set up from a clean clone on a
# fresh Debian 12 machine (as root): missing packages, a release build of
# vantor, tessel and the stand-in engine, a private MariaDB, an installation
# root with its console certificate, a console administrator with a
# one-time-password key, and a local update server that answers the current
# release. Source this file, then call the functions in order:
#
#   campaign_namespace "$@"   re-runs the calling script in a PID namespace
#   campaign_packages PKG...  installs the Debian packages that are missing
#   campaign_build            builds the programs (BUILD, default build/release)
#   campaign_start            starts MariaDB, the update server and vantor
#
# campaign_start leaves these set: STATE (work directory), ROOT (installation
# root), DB_DIR, DB_PORT, DB_PASSWORD, PORT (console), ENGINE_ADDR, TESSEL_ADDR,
# ADMIN_USR, ADMIN_PWD, ADMIN_OTP_SECRET (base32), CA (the console's root
# certificate), VANTOR_PID. campaign_stop (run by the EXIT trap) ends them.
#
# vantor kills every process named zelta or tessel when it starts and stops;
# inside the namespace that reaches only this run's processes. When the
# namespace's first process ends, the kernel ends the rest.

PY=/usr/bin/python3
export TZ=Asia/Shanghai

campaign_namespace() {
  if [ -z "${ZELTA_CAMPAIGN_NS:-}" ]; then
    if [ "$(id -u)" -ne 0 ] || ! unshare -pf --mount-proc true 2>/dev/null; then
      echo "$(basename "$0"): needs root and PID namespaces (unshare -pf)" >&2
      exit 1
    fi
    export ZELTA_CAMPAIGN_NS=1
    exec unshare -pf --mount-proc bash -c '"$0" "$@"' "$0" "$@"
  fi
}

campaign_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The build's own packages come from scripts/deps.sh; the run needs these too.
CAMPAIGN_RUN_PACKAGES=(mariadb-server mariadb-client openssl procps python3)

campaign_build() {
  BUILD=${BUILD:-$REPO/build/release}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$REPO} CCACHE_NOHASHDIR=1
  "$REPO/scripts/deps.sh"
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DZELTA_TESTS=OFF -DZELTA_FUZZ=OFF -DZELTA_SANITIZE=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target vantor tessel engine_stub >/dev/null
}

campaign_wait_port() {
  local _
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

campaign_start() {
  source "$REPO/scripts/lib/mariadb.sh"
  STATE=$(mktemp -d /tmp/zelta-campaign.XXXXXX)
  DB_DIR=$STATE/db
  DB_PORT=$(free_port)
  DB_PASSWORD=$(openssl rand -hex 16)
  mariadb_start "$DB_DIR" "$DB_PORT" "$DB_PASSWORD" || return 1
  mariadb_sql "$DB_DIR" "$DB_PASSWORD" -e "CREATE DATABASE zelta CHARACTER SET utf8mb4"
  mariadb_sql "$DB_DIR" "$DB_PASSWORD" zelta <"$REPO/schema/schema.sql" || return 1

  # An administrator who must give a one-time code at every login.
  ADMIN_USR=soak
  ADMIN_PWD="Soak#Run$(openssl rand -hex 4)"
  ADMIN_OTP_SECRET=$($PY -c 'import base64, os; print(base64.b32encode(os.urandom(20)).decode())')
  mariadb_sql "$DB_DIR" "$DB_PASSWORD" zelta -e "INSERT INTO waf_users (usr, pwd, role, otp, first)
    VALUES ('$ADMIN_USR', '$(bcrypt_hash "$ADMIN_PWD")', '0',
    'otpauth://totp/Zelta:$ADMIN_USR?algorithm=SHA256&digits=6&issuer=Zelta&period=30&secret=$ADMIN_OTP_SECRET', 0)"
  # Attack logs and daily figures for the listings, the search and the dashboard.
  mariadb_sql "$DB_DIR" "$DB_PASSWORD" zelta -e "
    INSERT INTO waf_logs (uid, ip, host, url, data, country, province, city, rule_id, update_time)
    SELECT 1 + seq % 2, CONCAT('10.0.', seq % 200, '.', seq % 250), CONCAT('h', seq % 20, '.example.com'),
      CONCAT('/p/', seq, '?q=', seq % 7), CONCAT('id=', seq, ' union select'), '中国', '广东',
      ELT(1 + seq % 3, '深圳', '广州', '珠海'), seq % 5, NOW() - INTERVAL (seq * 97) MINUTE
    FROM seq_1_to_5000;
    INSERT INTO waf_stats (host, day, visits, clients)
    SELECT CONCAT('h', seq % 5, '.example.com'), DATE_FORMAT(CURDATE() - INTERVAL (seq DIV 5) DAY, '%Y-%m-%d'),
      1000 + seq, 100 + seq FROM seq_0_to_399"

  ROOT=$STATE/zelta/
  mkdir -p "$ROOT/web/conf" "$ROOT/web/static" "$ROOT/sbin" "$ROOT/captcha"
  cp "$BUILD/src/vantor/vantor" "$ROOT/vantor"
  # The engine and tessel run under other file names behind launchers with
  # the names vantor starts: a vantor started by someone else on this machine,
  # outside this namespace, kills every process named zelta or tessel.
  cp "$BUILD/src/tessel/tessel" "$ROOT/captcha/captcha-bin"
  cp "$BUILD/tools/engine-stub/zelta" "$ROOT/sbin/engine-stub"
  printf '#!/bin/sh\nexec "$(dirname "$0")/captcha-bin" "$@"\n' >"$ROOT/captcha/tessel"
  printf '#!/bin/sh\nexec "$(dirname "$0")/engine-stub" "$@"\n' >"$ROOT/sbin/zelta"
  chmod +x "$ROOT/captcha/tessel" "$ROOT/sbin/zelta"
  echo "<html>console</html>" >"$ROOT/web/static/index.html"
  # tessel needs one picture to start: a plain 200 x 200 PNG with a disc.
  mkdir -p "$ROOT/captcha/images"
  $PY - "$ROOT/captcha/images/disc.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\0" + b"".join(b"\xe6\x14\x14" if (x - 100) ** 2 + (y - 40) ** 2 <= 144 else b"\xff\xff\xff"
                                 for x in range(200)) for y in range(200))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 200, 200, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
  (cd "$ROOT" && ./vantor -c localhost -c 127.0.0.1) >"$STATE/cert.log" 2>&1 || {
    cat "$STATE/cert.log" >&2
    return 1
  }
  CA=$ROOT/web/conf/rootCA.crt

  # The version check and the update ask this server; it answers the running
  # release, so an update request is answered "already the latest" and stops.
  mkdir -p "$STATE/updates"
  echo -n 6.3.0 >"$STATE/updates/wafversion"
  UPDATES_PORT=$(free_port)
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$STATE/updates.key" -out "$STATE/updates.crt" 2>/dev/null
  $PY - "$STATE/updates" "$UPDATES_PORT" "$STATE/updates.crt" "$STATE/updates.key" >"$STATE/updates.log" 2>&1 <<'PY' &
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
  UPDATES_PID=$!

  PORT=$(free_port)
  ENGINE_ADDR=127.0.0.1:$(free_port)
  TESSEL_ADDR=127.0.0.1:$(free_port)
  ENGINE_TIMEOUT=${ENGINE_TIMEOUT:-5}
  cat >"$ROOT/web/conf/config.json" <<JSON
{"addr":"127.0.0.1:$PORT","dsn":"root:$DB_PASSWORD@tcp(127.0.0.1:$DB_PORT)/zelta?charset=utf8mb4&parseTime=true&loc=Local",
 "jwtKey":"$(openssl rand -hex 16)","expireTime":86400,"wafNodes":["$ENGINE_ADDR"],"engineTimeout":$ENGINE_TIMEOUT,"version":"6.3.0"}
JSON
  chmod 600 "$ROOT/web/conf/config.json"
  ZELTA_ENGINE_ADMIN=$ENGINE_ADDR TESSEL_TEST_ADDR=$TESSEL_ADDR \
    ZELTA_TEST_UPDATE_SERVER=https://127.0.0.1:$UPDATES_PORT ZELTA_TEST_UPDATE_CA=$STATE/updates.crt \
    "$ROOT/vantor" >"$STATE/vantor.log" 2>&1 </dev/null &
  VANTOR_PID=$!
  campaign_wait_port "$PORT" || {
    echo "vantor does not listen; its output:" >&2
    tail -20 "$STATE/vantor.log" >&2
    return 1
  }
  campaign_wait_port "${ENGINE_ADDR##*:}" || { echo "the stand-in engine does not listen" >&2; return 1; }
  campaign_wait_port "${TESSEL_ADDR##*:}" || { echo "tessel does not listen" >&2; return 1; }
  export STATE ROOT DB_DIR DB_PORT DB_PASSWORD PORT UPDATES_PORT ENGINE_ADDR TESSEL_ADDR ENGINE_TIMEOUT \
    ADMIN_USR ADMIN_PWD ADMIN_OTP_SECRET CA VANTOR_PID REPO
}

campaign_stop() {
  set +e
  [ -n "${VANTOR_PID:-}" ] && kill "$VANTOR_PID" 2>/dev/null && wait "$VANTOR_PID" 2>/dev/null
  [ -n "${UPDATES_PID:-}" ] && kill "$UPDATES_PID" 2>/dev/null
  [ -n "${DB_DIR:-}" ] && mariadb_stop "$DB_DIR"
  [ -n "${STATE:-}" ] && [ -z "${KEEP_STATE:-}" ] && rm -rf "$STATE"
}
