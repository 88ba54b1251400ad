#!/usr/bin/env bash
# Runs the README's test command on the other supported Debian release (Debian 13 on a Debian 12
# machine, Debian 12 on a Debian 13 one), in a minimal chroot made anew from the machine's own
# package archive. The project's setup installs everything inside; the tests then run in a
# network namespace of their own, so that their X servers and sockets never meet the machine's.
# Usage: bash .ci/other-release.sh [release]   (as root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck disable=SC1091
. /etc/os-release
case "${1:-}" in
  "") case "$VERSION_CODENAME" in bookworm) release=trixie ;; *) release=bookworm ;; esac ;;
  *) release=$1 ;;
esac
# The machine's own archive (deb822 or one-line sources, as apt reads them), so the chroot sees
# what the machine sees. A machine may have either kind of file, or none.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [ -f "$file" ]; then sources+=("$file"); fi
done
mirror=$(cat "${sources[@]}" /dev/null |
         grep -oE '^(URIs:[[:space:]]*|deb[[:space:]]+)https?://[^[:space:]]*/debian/?([[:space:]]|$)' |
         grep -oE 'https?://[^[:space:]]*' | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
security=${mirror%/debian*}/debian-security

stamp() { printf '[%s +%ss] %s\n' "$release" "$((SECONDS - start))" "$*"; }
start=$SECONDS

command -v debootstrap >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
}

root=$(mktemp -d /var/tmp/vexmorn-"$release".XXXXXX)
# The chroot's "/": mktemp's 0700 would shut out every user but root (apt's _apt, the tests'
# nobody).
chmod 0755 "$root"
mounted=()
cleanup() {
  local rc=$?
  # Whatever a test left running inside goes with it, so that the mounts can go.
  local process
  for process in /proc/[0-9]*; do
    if [ "$(readlink "$process/root" 2>/dev/null)" = "$root" ]; then kill -9 "${process#/proc/}" 2>/dev/null || true; fi
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R -l "${mounted[i]}" 2>/dev/null || true
  done
  rm -rf --one-file-system "$root"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stamp "debootstrap from $mirror into $root"
debootstrap --variant=minbase --include=ca-certificates,sudo,git,iproute2 \
  "$release" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
  tail -n 30 "$root.debootstrap.log" >&2
  exit 1
}
rm -f "$root.debootstrap.log"
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $release main
deb $mirror $release-updates main
deb $security $release-security main
EOF
stamp "debootstrap done"

mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys" && mounted+=("$root/sys")
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")
mount -t tmpfs -o mode=755 tmpfs "$root/run" && mounted+=("$root/run")
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mounted+=("$root/tmp")
cp /etc/resolv.conf "$root/etc/resolv.conf"
# What a booted machine with logind has, and GNOME Shell looks for before it offers a lock screen.
mkdir -p "$root/run/systemd/seats"

# The project as it stands here: its tracked files and the new ones git does not ignore.
mkdir -p "$root/src"
(cd "$top" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -xf - -C "$root/src"

in_root() { chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin CI=true "$@"; }

stamp "setup"
in_root bash -c 'cd /src && bash scripts/setup.sh'
stamp "setup done"

# Built as the README's test command builds, apart, so that the time of each piece shows; the
# test command then finds it built.
stamp "build"
in_root bash -c 'cd /src && cmake -S . -B build -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build build -j"$(nproc)"'
stamp "build done"

# The README's test command, offline and on its own loopback.
stamp "tests"
rc=0
unshare --net --fork bash -c "ip link set lo up && exec chroot '$root' /usr/bin/env -i HOME=/root \
  TERM=dumb LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin CI=true \
  bash -c 'cd /src && bash scripts/test.sh'" || rc=$?
stamp "tests done (exit $rc)"
exit "$rc"
