#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev clang-tidy-16
  libssl-dev nlohmann-json3-dev libtomlplusplus-dev libfmt-dev libc-ares-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 nftables dnsmasq-base iputils-ping iperf3 procps psmisc strace curl python3 nodejs ethtool linux-perf
  g++-mingw-w64-x86-64-posix dpkg-dev wine wine64 wixl msitools osslsigncode openssl
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev chromium
  librsvg2-bin
  xvfb xauth jwm dbus webkit2gtk-driver wmctrl xdotool x11-utils python3-dbus python3-gi gir1.2-gtk-3.0
  lintian dpkg-dev file systemd
)
if [ "${1:-}" = "--print" ]; then printf '%s\n' "${packages[@]}"; exit 0; fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
