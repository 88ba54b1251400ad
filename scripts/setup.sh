#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Vexmorn Alarm needs.
# Idempotent: when everything is already there it changes nothing and says nothing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config locales
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev libgl-dev libcap-dev
  libasound2-dev libsndfile1-dev libpulse-dev libxcb1-dev libxcb-screensaver0-dev
  libwayland-dev wayland-protocols plasma-wayland-protocols
  # run
  qt6-qpa-plugins libasound2-plugins fonts-liberation libcap2-bin
  # tests
  xvfb xauth openbox xdotool wmctrl x11-utils dbus
  pulseaudio pulseaudio-utils faketime sox bc imagemagick desktop-file-utils xdg-utils
  pipewire pipewire-bin wireplumber pipewire-pulse python3-dbusmock libglib2.0-bin
  at-spi2-core python3-pyatspi
  gnome-shell mutter xwayland gjs qt6-wayland sway wtype x11-xserver-utils python3-gi gir1.2-gtk-3.0
  kwin-wayland kwin-style-breeze
  libfaketime
  # packaging checks
  dpkg-dev file lintian appstream man-db
  # benchmark (bench/run.sh)
  valgrind linux-perf libx11-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
