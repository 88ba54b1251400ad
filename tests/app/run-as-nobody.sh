#!/usr/bin/env bash
# Runs a test program as a user who cannot write to the program's folder: a copy of it in a
# root-owned folder, run as "nobody" with a config folder of its own.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root to switch to the user nobody"; exit 77; }
program=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -m 755 "$work/bin"
install -m 755 "$program" "$work/bin/"
mkdir "$work/config"
chown nobody "$work/config"
runuser -u nobody -- env XDG_CONFIG_HOME="$work/config" "$@" "$work/bin/$(basename "$program")"
