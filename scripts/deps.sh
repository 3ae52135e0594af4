#!/usr/bin/env bash
# Installs the Debian packages the build, the local run and the tests need.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev clang-format
  libcrypt-dev libssl-dev libboost-dev libnghttp2-dev libcurl4-openssl-dev
  libmariadb-dev mariadb-server mariadb-client
  libarchive-dev libpsl-dev publicsuffix libidn2-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev
  libstb-dev libpng-dev libagg-dev liblua5.1-0-dev libluajit2-5.1-dev libmaxminddb-dev mmdb-bin
  libgtest-dev libgmock-dev googletest libbenchmark-dev libpcre2-dev
  openssl curl procps psmisc pebble
  systemd
  python3-pytest python3-pytest-xdist python3-requests python3-pymysql python3-pyotp python3-jwt python3-cryptography python3-websockets
  oathtool nghttp2-client wrk nginx mydumper testssl.sh sqlmap
  chromium fonts-noto-cjk
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "need root to install packages" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=900 update -qq
apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
