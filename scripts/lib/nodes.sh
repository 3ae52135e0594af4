# Extra engine nodes of the local installation: each in an installation root
# of its own (the engine takes its root from where its binary lies), sharing
# the database of the first. Source this file after scripts/lib/mariadb.sh
# (for $PY).

# conf_quote TEXT: TEXT as a double-quoted value of conf/zelta.conf.
conf_quote() {
  local t=${1//\\/\\\\}
  printf '"%s"' "${t//\"/\\\"}"
}

# conf_get FILE KEY: the value of KEY in an engine settings file, quotes and
# a trailing comment removed; empty when the key is absent.
conf_get() {
  $PY - "$1" "$2" <<'PYEOF'
import re, sys
for line in open(sys.argv[1], encoding="utf-8"):
    m = re.match(r'\s*([a-z_]+)\s*=\s*(.*?)\s*$', line)
    if not m or m.group(1) != sys.argv[2]:
        continue
    v = m.group(2)
    if v.startswith('"'):
        out, i = "", 1
        while i < len(v) and v[i] != '"':
            if v[i] == "\\" and i + 1 < len(v):
                i += 1
            out += v[i]
            i += 1
        print(out)
    else:
        print(v.split("#", 1)[0].strip())
PYEOF
}

# admin_address FILE: where vantor reaches the node of that settings file
# (its `admin` key, 127.0.0.1:4447 by default; an address without a host is
# reached on the loopback address).
admin_address() {
  local a
  a=$(conf_get "$1" admin)
  a=${a:-127.0.0.1:4447}
  case $a in :*) a=127.0.0.1$a ;; esac
  printf '%s\n' "$a"
}

# port_free_from PORT: PORT, or the next port above it that nobody listens on.
port_free_from() {
  local p=$1
  while ss -Htln "sport = :$p" 2>/dev/null | grep -q .; do p=$((p + 1)); done
  printf '%s\n' "$p"
}

# engine_running ROOT: true while the engine of that installation root runs
# (the process of its pid file is alive and named zelta).
engine_running() {
  local pid
  pid=$(head -c 32 "$1/logs/zelta.pid" 2>/dev/null | tr -dc 0-9)
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = zelta ]
}

# waf_nodes_set CONFIG_JSON ADDRESS...: makes the console's wafNodes exactly
# the given admin addresses, in that order; prints "changed" when it wrote
# the file, "same" otherwise. The file keeps its other keys and its mode 0600
# (it holds the database password), and is replaced whole.
waf_nodes_set() {
  $PY - "$@" <<'PYEOF'
import json, os, sys, tempfile
path, nodes = sys.argv[1], sys.argv[2:]
with open(path, encoding="utf-8") as f:
    conf = json.load(f)
if conf.get("wafNodes") == nodes:
    print("same")
    sys.exit(0)
conf["wafNodes"] = nodes
fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".config.json.")
with os.fdopen(fd, "w", encoding="utf-8") as f:
    json.dump(conf, f, indent=1, ensure_ascii=False)
os.replace(tmp, path)
print("changed")
PYEOF
}
