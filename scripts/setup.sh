#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Vexmorn Alarm needs.
# Idempotent: when everything is already there it changes nothing and says nothing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config locales
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev libgl-dev libcap-dev
  libasound2-dev libsndfile1-dev libpulse-dev libxcb1-dev libxcb-screensaver0-dev
  libwayland-dev wayland-protocols plasma-wayland-protocols libfontconfig-dev
  # run
  qt6-qpa-plugins libasound2-plugins fonts-liberation libcap2-bin
  # tests
  xvfb xauth openbox xdotool wmctrl x11-utils dbus
  pulseaudio pulseaudio-utils faketime sox bc imagemagick desktop-file-utils xdg-utils
  pipewire pipewire-bin wireplumber pipewire-pulse python3-dbusmock libglib2.0-bin
  at-spi2-core python3-pyatspi
  gnome-shell mutter xwayland gjs qt6-wayland sway wtype x11-xserver-utils python3-gi gir1.2-gtk-3.0
  kwin-wayland kwin-style-breeze
  # KDE Plasma's own notification service (plasmashell) for the KWin rig; plasmashell needs the
  # activity manager running first
  plasma-workspace plasma-desktop kactivitymanagerd qtwayland5
  libfaketime
  # the suspend test (tests/sleep): QEMU boots Debian's own kernel into an initramfs
  qemu-system-x86 seabios cpio strace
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

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The kernel the suspend test boots: the package linux-image-amd64 depends on, downloaded (never
# installed) into the user's cache, so that the test runs offline. A newer one replaces it.
kernel_cache=${XDG_CACHE_HOME:-$HOME/.cache}/vexmorn-alarm/guest-kernel
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1
}
kernel=$(kernel_package)
[ -n "$kernel" ] || { $sudo apt-get update -qq && kernel=$(kernel_package); }
if [ -z "$kernel" ]; then
  echo "setup.sh: the archive offers no linux-image-amd64" >&2
  exit 1
fi
if ! ls "$kernel_cache/${kernel}_"*.deb >/dev/null 2>&1; then
  mkdir -p "$kernel_cache"
  download() { (cd "$kernel_cache" && apt-get download -qq "$kernel" 2>/dev/null); }
  # Lists older than the archive name a package it no longer has.
  download || { $sudo apt-get update -qq && download; }
  find "$kernel_cache" -name '*.deb' ! -name "${kernel}_*" -delete
fi
