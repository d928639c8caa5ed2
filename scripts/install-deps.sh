#!/usr/bin/env bash
# Installs what building, running and testing quarlin-agent needs on Debian 12.
# Usage: scripts/install-deps.sh [--test]
set -euo pipefail

runtime_pkgs=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libhidapi-dev libre2-dev libnss3-dev libnss3-tools
  libgtk-3-dev libayatana-appindicator3-dev xdg-utils tzdata
)
test_pkgs=(
  libgtest-dev libgmock-dev openssl nodejs
  chromium xvfb xdotool trayer dbus-x11 x11-apps imagemagick
  xauth dbus-daemon fonts-wqy-microhei
)

pkgs=("${runtime_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then pkgs+=("${test_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
