#!/usr/bin/env bash
# Detection benchmark: the engine with every shipped rule but 26, 69 and 70 against nginx +
# ModSecurity 3 + OWASP CRS 3.3.4 (paranoia level 1, blocking, inbound threshold 5), both in front
# of one upstream that marks its answers with `X-Upstream: 1`, in one run:
#   - the CRS attack corpus and our ordinary corpus through each, blocked % per attack family;
#   - wrk throughput of the engine with those rules, the engine without rules, nginx with
#     ModSecurity, and plain nginx, in alternating rounds.
# Prints the results and writes them to bench/detect/results.txt.
#
#   DETECT_BENCH_SECONDS   seconds per wrk round (default 8)
#   DETECT_BENCH_ROUNDS    rounds per proxy, alternating (default 3)
#   DETECT_BENCH_CONNS     connections (default 64)
#   DETECT_BENCH_MIX       varied (default: values drawn per request as a shop's traffic varies
#                          them) or fixed (the same two requests over and over); see wrk.lua
#   DETECT_ENGINE          an engine binary to use instead of building build/release's
#                          (while others' unfinished work in the tree does not compile)
#
# Run by hand as root: bench/detect/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
REPO=$PWD
HERE=$REPO/bench/detect
source scripts/lib/mariadb.sh
source bench/lib/engine_root.sh
scripts/deps.sh

# The reference firewall is only needed here, so it is not among the project's dependencies.
need=()
for p in libnginx-mod-http-modsecurity modsecurity-crs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

SECONDS_PER=${DETECT_BENCH_SECONDS:-8}
ROUNDS=${DETECT_BENCH_ROUNDS:-3}
CONNS=${DETECT_BENCH_CONNS:-64}
export DETECT_BENCH_MIX=${DETECT_BENCH_MIX:-varied}
SITE=shop.example.com     # the engine's site with the rules, and the name every proxy is asked for
BARE=bare.example.com     # the engine's site without rules, same upstream
SKIPPED_RULES="26,69,70"  # parameter given twice (blocks by design), region restriction, Turnstile
BUILD=$REPO/build/release
W=$(mktemp -d /tmp/zelta-detect-bench.XXXXXX)
chmod 755 "$W" # nginx workers run as another user
DB_PORT=$(free_port)
DB_PASSWORD=$(openssl rand -hex 12)
UP=$(free_port); NGX=$(free_port); MSC=$(free_port)
ENG_HTTP=$(free_port); ENG_HTTPS=$(free_port); ENG_ADMIN=$(free_port)

cleanup() {
  [ -f "$W/root/logs/zelta.pid" ] && kill "$(cat "$W/root/logs/zelta.pid")" 2>/dev/null || true
  for c in up px msc; do [ -f "$W/ngx/$c.pid" ] && kill "$(cat "$W/ngx/$c.pid")" 2>/dev/null || true; done
  mariadb_stop "$W/db" || true
  rm -rf "$W"
}
trap cleanup EXIT

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

ENGINE_BIN=${DETECT_ENGINE:-}
if [ -z "$ENGINE_BIN" ]; then
  echo "== build (release)"
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTA_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target zelta_engine
  ENGINE_BIN=$BUILD/src/engine/zelta
fi

echo "== upstream, nginx and nginx + ModSecurity in $W"
mkdir -p "$W/ngx/logs" "$W/ngx/tmp" "$W/modsec/tmp" "$W/modsec/data" "$W/root/sbin" "$W/root/conf" "$W/root/web/conf"
chmod 777 "$W/modsec/tmp" "$W/modsec/data" # ModSecurity writes there from the workers

# The upstream answers everything, whatever the method or body, and marks every answer so that a
# missing mark means the proxy answered on its own.
cat >"$W/ngx/up.conf" <<EOF
daemon on; worker_processes 1; pid $W/ngx/up.pid; error_log $W/ngx/logs/up.err;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000; client_max_body_size 16m;
  server { listen 127.0.0.1:$UP;
    location / { add_header X-Upstream 1 always; return 200 "ok\n"; } } }
EOF

proxy_conf() { # name port [modsecurity lines]
  cat <<EOF
daemon on; worker_processes 2; pid $W/ngx/$1.pid; error_log $W/ngx/logs/$1.err;
${3:+load_module /usr/lib/nginx/modules/ngx_http_modsecurity_module.so;}
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000; client_max_body_size 16m;
  client_body_temp_path $W/ngx/tmp/$1;
  upstream up { server 127.0.0.1:$UP; keepalive 32; }
  server { listen 127.0.0.1:$2; server_name $SITE;
    ${3:-}
    location / {
      proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host \$host; proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    } } }
EOF
}

# ModSecurity as its recommended file sets it up for request bodies (the JSON and XML body
# processors), blocking, then CRS with its paranoia level and inbound threshold stated rather
# than left to the defaults of the rules' initialisation.
CRS_VERSION=$(dpkg-query -W -f='${Version}' modsecurity-crs)
MSC_VERSION=$(dpkg-query -W -f='${Version}' libmodsecurity3 2>/dev/null || echo unknown)
cat >"$W/modsec/main.conf" <<EOF
SecRuleEngine On
SecRequestBodyAccess On
SecRule REQUEST_HEADERS:Content-Type "^(?:application(?:/soap\+|/)|text/)xml" \
  "id:'200000',phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=XML"
SecRule REQUEST_HEADERS:Content-Type "^application/json" \
  "id:'200001',phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON"
SecRequestBodyLimit 13107200
SecRequestBodyNoFilesLimit 131072
SecRequestBodyLimitAction Reject
SecPcreMatchLimit 1000
SecPcreMatchLimitRecursion 1000
SecResponseBodyAccess Off
SecTmpDir $W/modsec/tmp
SecDataDir $W/modsec/data
SecAuditEngine Off
SecArgumentSeparator &
SecCookieFormat 0
SecUnicodeMapFile /etc/nginx/unicode.mapping 20127
Include /etc/modsecurity/crs/crs-setup.conf
SecAction "id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=1"
SecAction "id:900110,phase:1,nolog,pass,t:none,setvar:tx.inbound_anomaly_score_threshold=5,setvar:tx.outbound_anomaly_score_threshold=4"
Include /usr/share/modsecurity-crs/rules/*.conf
EOF
proxy_conf px "$NGX" >"$W/ngx/px.conf"
proxy_conf msc "$MSC" "modsecurity on; modsecurity_rules_file $W/modsec/main.conf;" >"$W/ngx/msc.conf"
nginx -p "$W/ngx" -c "$W/ngx/up.conf"
nginx -p "$W/ngx" -c "$W/ngx/px.conf"
nginx -p "$W/ngx" -c "$W/ngx/msc.conf"

echo "== MariaDB and the engine"
bench_database "$W/db" "$DB_PORT" "$DB_PASSWORD"
RULES=$($PY - "$DB_PORT" "$DB_PASSWORD" "$UP" "$SITE" "$BARE" "$SKIPPED_RULES" <<'PY'
import json, sys, pymysql
port, pw, up, site, bare, skipped = sys.argv[1:7]
skipped = {int(x) for x in skipped.split(",")}
c = pymysql.connect(host="127.0.0.1", port=int(port), user="root", password=pw, database="bench", autocommit=True)
cur = c.cursor()
cur.execute("SELECT id FROM waf_rules ORDER BY id")
rules = [r[0] for r in cur.fetchall() if r[0] not in skipped]
upstream = '{ "type":"roundrobin", "scheme":"http", "servers": { "127.0.0.1:%s":1 } }' % up
for host, ids in ((site, rules), (bare, [])):
    cur.execute("INSERT INTO waf_sites(host,mode,rules,ip_whitelist,url_whitelist,upstream) "
                "VALUES(%s,'protect',%s,'[]','[]',%s)", (host, json.dumps(ids), upstream))
print(json.dumps(rules))
PY
)
bench_engine_root "$W/root" "$ENGINE_BIN" "$DB_PORT" "$DB_PASSWORD" "$ENG_HTTP" "$ENG_HTTPS" "$ENG_ADMIN"
cat >>"$W/root/conf/zelta.conf" <<EOF
# Every case comes from one address: a ban after the attacks would block
# the ordinary cases and the load that follow them.
ban_threshold = 0
EOF
"$W/root/sbin/zelta"

# Every proxy must pass the benchmark's own two requests to the upstream, or its req/s would
# measure its block page.
marked() { # url host [curl args]: the upstream's mark on the answer, or the status instead
  local url=$1 host=$2; shift 2
  local h
  h=$(curl -s -o /dev/null -D - -H "Host: $host" -A 'Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0' \
    -H 'Accept: text/html' "$@" "$url" | tr -d '\r')
  grep -qi '^x-upstream: 1' <<<"$h" && echo ok || echo "not passed ($(head -1 <<<"$h"))"
}
declare -A TARGET=([engine-rules]="$ENG_HTTP $SITE" [engine-bare]="$ENG_HTTP $BARE"
  [nginx-modsec]="$MSC $SITE" [nginx]="$NGX $SITE")
ORDER=(engine-rules engine-bare nginx-modsec nginx)
declare -A CHECK
for t in "${ORDER[@]}"; do
  read -r port host <<<"${TARGET[$t]}"
  for i in $(seq 1 50); do
    [ "$(marked "http://127.0.0.1:$port/" "$host")" = ok ] && break
    sleep 0.2
  done
  g=$(marked "http://127.0.0.1:$port/search?q=linen+sofa+grey&category=living-room&sort=price&order=asc&page=2" "$host")
  p=$(marked "http://127.0.0.1:$port/login" "$host" --data 'username=alice&password=S3cr3t%21pass&remember=on&csrf_token=Wq8vX2Lr0bNzT4yK9mHcPd6sGf1aJe3u')
  CHECK[$t]="GET $g, POST $p"
  if [ "$g" != ok ] && [ "$t" != engine-rules ]; then
    echo "$t does not pass an ordinary request to the upstream:" >&2
    tail -5 "$W/root/logs/zelta.log" "$W/ngx/logs/"*.err >&2 2>/dev/null || true
    exit 1
  fi
done

echo "== corpora through each proxy"
DETECT=$($PY "$HERE/compare.py" --host "$SITE" --misses "$W/misses.tsv" \
  --target "engine=127.0.0.1:$ENG_HTTP" --target "nginx+modsec=127.0.0.1:$MSC" --target "nginx=127.0.0.1:$NGX" \
  "$HERE/corpus/crs-dev.jsonl" "$HERE/corpus/ordinary.jsonl")
cp "$W/misses.tsv" "$HERE/results-misses.tsv"

echo "== throughput: $ROUNDS rounds of ${SECONDS_PER}s per proxy, $CONNS connections, alternating"
declare -A RPS NON2XX
for round in $(seq 1 "$ROUNDS"); do
  for t in "${ORDER[@]}"; do
    read -r port host <<<"${TARGET[$t]}"
    out=$(wrk -t2 -c"$CONNS" -d"${SECONDS_PER}s" -s "$HERE/wrk.lua" -H "Host: $host" "http://127.0.0.1:$port/")
    RPS[$t]+="$(awk '/Requests\/sec/ {print $2}' <<<"$out") "
    NON2XX[$t]=$(( ${NON2XX[$t]:-0} + $(awk '/Non-2xx/ {print $NF}' <<<"$out" | grep . || echo 0) ))
    echo "   round $round $t: $(awk '/Requests\/sec/ {print $2}' <<<"$out") req/s"
  done
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

{
  echo "Detection benchmark, $(date '+%Y-%m-%d %H:%M %Z'), $(uname -m), $(nproc) cores," \
    "load average $LOAD_BEFORE before and $LOAD_AFTER after"
  if [ -n "${DETECT_ENGINE:-}" ]; then
    echo "repository $(git -C "$REPO" rev-parse --short HEAD); engine binary given: $DETECT_ENGINE, file dated $(date -r "$DETECT_ENGINE" '+%Y-%m-%d %H:%M %Z')"
  else
    echo "repository $(git -C "$REPO" rev-parse --short HEAD)$(git -C "$REPO" diff --quiet HEAD -- src schema || echo ' (engine built with local changes)')"
  fi
  echo "engine: site $SITE in mode protect with rules $RULES; site $BARE without rules"
  echo "reference: nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') + ModSecurity $MSC_VERSION + OWASP CRS $CRS_VERSION," \
    "paranoia level 1, blocking, inbound anomaly threshold 5"
  echo "a case counts as blocked when the answer lacks X-Upstream: 1"
  echo
  echo "$DETECT"
  echo
  $PY - "$SECONDS_PER" "$ROUNDS" "$CONNS" "${ORDER[@]}" <<PY
import statistics, sys
secs, rounds, conns = sys.argv[1:4]
order = sys.argv[4:]
rps = dict(zip(order, """${RPS[engine-rules]};${RPS[engine-bare]};${RPS[nginx-modsec]};${RPS[nginx]}""".split(";")))
non2xx = dict(zip(order, """${NON2XX[engine-rules]} ${NON2XX[engine-bare]} ${NON2XX[nginx-modsec]} ${NON2XX[nginx]}""".split()))
check = dict(zip(order, """${CHECK[engine-rules]};${CHECK[engine-bare]};${CHECK[nginx-modsec]};${CHECK[nginx]}""".split(";")))
labels = {"engine-rules": "engine with the rules", "engine-bare": "engine without rules",
          "nginx-modsec": "nginx + ModSecurity + CRS", "nginx": "nginx proxy"}
mix = "values varied per request" if "$DETECT_BENCH_MIX" != "fixed" else "the same two requests"
print(f"Throughput: wrk -t2 -c{conns}, {rounds} rounds of {secs} s each, proxies alternating;"
      f" half GET with query parameters, half POST form; {mix} (DETECT_BENCH_MIX=$DETECT_BENCH_MIX)")
print(f"{'proxy':28}{'median req/s':>14}   rounds{'':18}non-2xx  upstream reached")
med = {}
for t in order:
    vals = [float(v) for v in rps[t].split()]
    med[t] = statistics.median(vals)
    print(f"{labels[t]:28}{med[t]:>14.0f}   {' '.join(f'{v:.0f}' for v in vals):24}{non2xx[t]:>7}  {check[t]}")
print(f"engine with rules / engine without rules: {med['engine-rules'] / med['engine-bare']:.2f} (target >= 0.7)")
print(f"nginx + ModSecurity / nginx: {med['nginx-modsec'] / med['nginx']:.2f}")
PY
} | tee "$HERE/results.txt"
