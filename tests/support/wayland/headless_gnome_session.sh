#!/usr/bin/env bash
# Runs COMMAND inside a private headless GNOME Wayland session: its own session bus, PipeWire and
# WirePlumber, mutter --headless with one virtual monitor, and the XDG desktop portal with its GNOME
# backend. No systemd, logind or GPU is needed. Everything is started here and ended by PID when
# COMMAND returns; its exit status is COMMAND's.
# Usage: headless_gnome_session.sh COMMAND [ARGS...]
#   env: ZEMBRA_WAYLAND_SIZE (default 1920x1080), ZEMBRA_WAYLAND_LOGS (a folder to keep the logs in)
#   COMMAND gets ZEMBRA_WAYLAND_COMPOSITOR_PID, the compositor's process id.
set -u
if [ -z "${ZEMBRA_WAYLAND_INNER:-}" ]; then
    base=$(mktemp -d -t zembra-wayland.XXXXXX)
    mkdir -p "$base/runtime" "$base/config" "$base/data" "$base/state" "$base/cache"
    chmod 700 "$base/runtime"
    # Exported before the bus starts, so that the services it activates inherit them.
    export XDG_RUNTIME_DIR=$base/runtime XDG_CONFIG_HOME=$base/config XDG_DATA_HOME=$base/data
    export XDG_STATE_HOME=$base/state XDG_CACHE_HOME=$base/cache
    export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-zembra
    export GSETTINGS_BACKEND=memory ZEMBRA_WAYLAND_INNER=1
    export ZEMBRA_WAYLAND_LOGS=${ZEMBRA_WAYLAND_LOGS:-$base}
    mkdir -p "$ZEMBRA_WAYLAND_LOGS"
    unset DISPLAY
    dbus-run-session -- "$0" "$@"
    status=$?
    # The document portal leaves its FUSE mount behind when the bus ends.
    if grep -q " $base/runtime/doc " /proc/mounts; then
        fusermount3 -uz "$base/runtime/doc" 2>/dev/null || umount -l "$base/runtime/doc" 2>/dev/null
    fi
    rm -rf "$base"
    exit $status
fi

logs=$ZEMBRA_WAYLAND_LOGS
pids=()
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
    wait 2>/dev/null
}
trap cleanup EXIT

# Waits up to $2 tenths of a second for the bus name $1 to have an owner.
wait_name() {
    local n
    for ((n = 0; n < $2; n++)); do
        busctl --user status "$1" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "headless_gnome_session: $1 did not appear (logs in $logs)" >&2
    return 1
}

pipewire >"$logs/pipewire.log" 2>&1 & pids+=($!)
for ((n = 0; n < 50; n++)); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
wireplumber >"$logs/wireplumber.log" 2>&1 & pids+=($!)
mutter --headless --virtual-monitor "${ZEMBRA_WAYLAND_SIZE:-1920x1080}" --wayland --no-x11 \
    --wayland-display="$WAYLAND_DISPLAY" >"$logs/mutter.log" 2>&1 & pids+=($!)
# For benchmarks that count the compositor's CPU.
export ZEMBRA_WAYLAND_COMPOSITOR_PID=$!
wait_name org.gnome.Mutter.ScreenCast 100 || exit 1
for ((n = 0; n < 50; n++)); do [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && break; sleep 0.1; done
/usr/libexec/xdg-desktop-portal-gnome >"$logs/xdp-gnome.log" 2>&1 & pids+=($!)
wait_name org.freedesktop.impl.portal.desktop.gnome 100 || exit 1
# The backend exports its remote-desktop implementation only once it has found mutter's APIs; a
# portal call before that fails with "No such interface".
for ((n = 0; n < 100; n++)); do
    busctl --user introspect org.freedesktop.impl.portal.desktop.gnome /org/freedesktop/portal/desktop \
        org.freedesktop.impl.portal.RemoteDesktop >/dev/null 2>&1 && break
    sleep 0.1
done
/usr/libexec/xdg-desktop-portal >"$logs/xdp.log" 2>&1 & pids+=($!)
wait_name org.freedesktop.portal.Desktop 100 || exit 1
"$@"
