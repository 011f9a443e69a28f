#!/usr/bin/env bash
# Installs, from Debian 12's own packages, everything Kestrava needs to build, run and test.
# Safe to run again: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  qt6-base-dev qt6-base-dev-tools qt6-httpserver-dev libqt6opengl6-dev libgl-dev
  libavcodec-dev libavformat-dev libavdevice-dev libavfilter-dev libavutil-dev
  libswscale-dev libswresample-dev
  libsoundtouch-dev
  ffmpeg
  libsqlite3-dev libssl-dev libsodium-dev
  libgtest-dev libgmock-dev
  xvfb xauth openssl fonts-dejavu-core fonts-liberation2 xdotool curl
  clang libclang-rt-14-dev
  qt6-svg-dev qt6-translations-l10n
  chromium chromium-driver python3-selenium
  gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-tools python3-gi
  lintian desktop-file-utils file dpkg-dev
  libsystemd-dev systemd
  prometheus
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
