#!/usr/bin/env bash
# Shared by the rigs, sourced by them: a temporary folder, the processes a rig starts, and
# stopping them all on exit, also when the command or the start-up fails or a signal arrives.

# rig_begin NAME COMMAND...: checks that there is a command and makes the folder $rig.
rig_begin() {
    local name=$1
    shift
    if [ $# -eq 0 ]; then
        echo "usage: $name COMMAND [ARG...]" >&2
        exit 2
    fi
    rig=$(mktemp -d "${TMPDIR:-/tmp}/vexmorn-$name.XXXXXX")
    pids=()
    sound_server=""
    trap rig_stop EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    rig_watch
}

# A test that outlives its CTest timeout is killed with SIGKILL, which runs no trap, and only
# with the processes still below it: the sound server, the keeper and the buses that a rig
# started through a script that has ended would live on. So every process of the rig carries
# VEXMORN_RIG in its environment, and a watcher outside the test's process tree ends them all
# once the rig's shell is gone, whatever ended it.
rig_watch() {
    # shellcheck disable=SC2016
    (env -u VEXMORN_RIG setsid bash -c '
        tail --pid="$1" -f /dev/null
        signal=TERM
        for _ in 1 2; do
            for proc in /proc/[0-9]*; do
                grep -qzx "VEXMORN_RIG=$2" "$proc/environ" && kill -"$signal" "${proc#/proc/}"
            done
            signal=KILL
            sleep 3
        done
        rm -rf "$2"' rig-watch "$$" "$rig" </dev/null >/dev/null 2>&1 &)
    export VEXMORN_RIG="$rig"
}

rig_stop() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    [ -z "$sound_server" ] || "$sound_server" stop || true
    rm -rf "$rig"
}

# rig_run COMMAND...: runs the command and exits with its status. In the background, so that a
# signal stops the rig at once rather than after the command; the command is then stopped
# first. Not exec: the trap must outlive the command.
rig_run() {
    "$@" <&0 &
    local command=$!
    pids=("$command" "${pids[@]}")
    local status=0
    wait "$command" || status=$?
    exit "$status"
}

# rig_sound_server SCRIPT: starts the sound server that SCRIPT (pulse-server.sh,
# pipewire-server.sh) runs in $rig, takes the environment it writes (PULSE_SERVER,
# VEXMORN_PULSE_SINK, private HOME and runtime folders) and routes ALSA's "default" PCM and
# mixer to it. The command gets VEXMORN_SOUND_SERVER, a command that takes "pid", "pids",
# "kill" and "start" as SCRIPT describes, so that a test can stop, kill and restart the server
# it uses, and a benchmark can measure it.
rig_sound_server() {
    sound_server="$rig/sound-server"
    printf '#!/usr/bin/env bash\nexec %q %q "$@"\n' "$1" "$rig" >"$sound_server"
    chmod +x "$sound_server"
    "$sound_server" start
    # shellcheck source=/dev/null
    source "$rig/sound-server.env"
    cat >"$rig/asound.conf" <<CONF
pcm.!default { type pulse server "$PULSE_SERVER" }
ctl.!default { type pulse server "$PULSE_SERVER" }
CONF
    export ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$rig/asound.conf"
    export VEXMORN_SOUND_SERVER="$sound_server"
}

# Daemons that outlive the script that starts them (a sound server restarted by a test): each
# has its pid file and log in $rig, and is ended through that file.

# rig_daemon NAME COMMAND...: starts COMMAND in the background, its output in $rig/NAME.log.
rig_daemon() {
    local name=$1
    shift
    "$@" </dev/null >>"$rig/$name.log" 2>&1 &
    echo "$!" >"$rig/$name.pid"
}

# rig_alive PID: whether the process runs; one that has ended but is not yet reaped has not.
rig_alive() {
    local stat
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# rig_daemon_pid NAME: prints the daemon's process id if it runs, else fails.
rig_daemon_pid() {
    local pid
    { read -r pid <"$rig/$1.pid"; } 2>/dev/null || return 1
    rig_alive "$pid" || return 1
    echo "$pid"
}

# rig_daemon_end SIGNAL NAME...: sends SIGNAL to the daemons (also when they are stopped) and
# returns once they have ended, killing those still there after 3 s.
rig_daemon_end() {
    local signal=$1 name pid _
    shift
    local running=()
    for name in "$@"; do
        if pid=$(rig_daemon_pid "$name"); then
            running+=("$pid")
            kill -"$signal" "$pid" 2>/dev/null || true
            kill -CONT "$pid" 2>/dev/null || true
        fi
        rm -f "$rig/$name.pid"
    done
    for pid in "${running[@]}"; do
        for _ in $(seq 60); do
            rig_alive "$pid" || break
            sleep 0.05
        done
        rig_alive "$pid" && kill -KILL "$pid" 2>/dev/null
        while rig_alive "$pid"; do
            sleep 0.05
        done
    done
}

# rig_bus_config: writes $rig/bus.conf, for `dbus-daemon --config-file` of the rig's buses: a
# session bus as Debian's (its limits too), whose services start on demand from the usual folders, but for
# notification services. A test has the notification service it starts itself or none, never
# one the bus starts because it is installed on the machine (plasma-workspace's waits a minute
# for a plasmashell that never comes; mako, dunst).
rig_bus_config() {
    local services="$rig/bus-services" folder file
    mkdir -p "$services"
    local IFS=:
    for folder in ${XDG_DATA_DIRS:-/usr/local/share:/usr/share} /usr/share; do
        for file in "$folder"/dbus-1/services/*.service; do
            [ -f "$file" ] && [ ! -e "$services/${file##*/}" ] || continue
            grep -qx 'Name=org.freedesktop.Notifications' "$file" || ln -s "$file" "$services/"
        done
    done
    cat >"$rig/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="pending_fd_timeout">150000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_pending_service_starts">10000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
CONF
}

# rig_until SECONDS WHAT COMMAND...: waits until COMMAND succeeds; ends the rig with the end of
# the log $rig/$rig_log (the compositor's) if SECONDS pass first.
rig_until() {
    local seconds=$1 what=$2 _
    shift 2
    for _ in $(seq $((seconds * 10))); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "${0##*/}: $what not ready after $seconds s" >&2
    [ ! -f "$rig/${rig_log:-}" ] || tail -n 20 "$rig/$rig_log" >&2
    exit 1
}

# rig_wait_for SECONDS DAEMON COMMAND...: waits until COMMAND succeeds; fails with the daemon's
# log if it ends or SECONDS pass first.
rig_wait_for() {
    local seconds=$1 daemon=$2 _
    shift 2
    for _ in $(seq $((seconds * 20))); do
        "$@" >/dev/null 2>&1 && return 0
        rig_daemon_pid "$daemon" >/dev/null || break
        sleep 0.05
    done
    "$@" >/dev/null 2>&1 && return 0
    echo "${0##*/}: $daemon does not answer ($*):" >&2
    cat "$rig/$daemon.log" >&2
    return 1
}
