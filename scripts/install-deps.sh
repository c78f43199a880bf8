#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the uploader needs.
# Safe to run again: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libcurl4-openssl-dev zlib1g-dev libdeflate-dev
  clang libclang-rt-14-dev clang-format
  python3 openssl curl ca-certificates gzip pigz time iproute2 procps
  chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver libbrotli-dev brotli
  libsodium-dev libsecret-1-dev libnotify-dev minisign
  librsvg2-bin imagemagick icnsutils dpkg-dev desktop-file-utils
  xvfb xauth openbox trayer xdotool wmctrl x11-utils dbus libglib2.0-bin
  gnome-keyring libsecret-tools python3-dbusmock at-spi2-core gir1.2-atspi-2.0 python3-gi
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

# The machine's own Node.js (with npm) serves when there is one; Debian's otherwise.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]} > 0)); then
  sudo=""
  ((EUID == 0)) || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
