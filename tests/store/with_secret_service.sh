#!/usr/bin/env bash
# Runs a test program against a private Secret Service: its own session bus and a
# gnome-keyring-daemon whose keyrings live in a fresh temporary home. The user's own bus and
# keyring are never reached. Where none can be started, the program runs with
# TALVENIX_NO_SECRET_SERVICE saying why (its tests then report themselves as skipped).
# Each test of a GoogleTest program runs in a process of its own with a fresh bus and keyring: a
# process keeps the key once it has looked it up. TALVENIX_KEYRING_PID names the daemon.
set -uo pipefail
program="$1"
shift

work="$(mktemp -d "${TMPDIR:-/tmp}/talvenix-keyring-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/data" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  TALVENIX_NO_SECRET_SERVICE="dbus-run-session or gnome-keyring-daemon is not installed" \
    exec "$program" "$@"
fi

inner() {
  # A throw-away password creates and unlocks the login keyring of this temporary home.
  printf 'talvenix-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$work/keyring.log" 2>&1 &
  keyring=$!
  for _ in $(seq 1 200); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q 'boolean true'; then
      ready=1
      break
    fi
    sleep 0.1
  done
  if [ -z "${ready:-}" ]; then
    export TALVENIX_NO_SECRET_SERVICE="gnome-keyring-daemon did not start: $(head -c 300 "$work/keyring.log")"
  fi
  export TALVENIX_KEYRING_PID="$keyring"
  "$program" "$@"
  rc=$?
  kill -CONT "$keyring" 2>/dev/null
  kill "$keyring" 2>/dev/null
  wait "$keyring" 2>/dev/null
  return $rc
}
export -f inner
export program work

# One fresh bus and keyring per test.
run_one() {
  rm -rf "$work/home" "$work/config" "$work/data" "$work/run"
  mkdir -p "$work/home" "$work/config" "$work/data" "$work/run"
  chmod 700 "$work/run"
  timeout 120 dbus-run-session -- bash -c 'inner "$@"' inner "$@"
}
tests="$("$program" --gtest_list_tests 2>/dev/null |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')"
if [ -z "$tests" ]; then
  run_one "$@"
  exit $?
fi
status=0
for t in $tests; do
  run_one "--gtest_filter=$t" "$@" || status=1
done
exit $status
