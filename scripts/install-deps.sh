#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libzip-dev zlib1g-dev libisal-dev libpng-dev libtbb-dev libspdlog-dev libfmt-dev
  nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev glib-networking
  xvfb x11-utils minisign
  # xrdb: the tours on a desktop whose text is scaled set Xft.dpi with it.
  x11-xserver-utils
  # The page's icons (🎯 ⛰ 🗑 🌡) are emoji; without a colour emoji font the
  # screenshots under Xvfb and headless Chromium show empty boxes.
  fonts-noto-color-emoji
  # The fonts the long-list tests put the page's text in, one after the other: they
  # differ in their metrics, and the page's font stack lands on any of them depending
  # on what a machine has (Arial is Liberation Sans or Nimbus Sans where either is).
  fonts-dejavu-core fonts-liberation2 fonts-urw-base35
  nodejs chromium
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
