#!/usr/bin/env bash
# Runs the link across the two builds on loopback: the Windows echo host
# under Wine with the native test phone, then the native echo host with the
# Windows test phone under Wine. Exits 77 (skipped) without a native build.
set -uo pipefail
win="$1"     # the Windows build folder
native="$2"  # the native build folder
wine_run="$3"

for exe in "$native/hoplark-phone/hoplark-phone" "$native/hoplark-phone/hoplark-link-host"; do
  # The line a skipped test prints (base_testing/all_tests.h), which tools/test counts.
  [ -x "$exe" ] || { echo "[ skipped ] link_interop: no native build at $native"; exit 77; }
done
tmp="$(mktemp -d)"
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# run_case NAME HOST-COMMAND... -- PHONE-COMMAND...
run_case() {
  local name="$1"; shift
  local host=() phone=()
  while [ "$1" != "--" ]; do host+=("$1"); shift; done
  shift
  phone=("$@")
  local out="$tmp/$name.host"
  "${host[@]}" >"$out" 2>&1 &
  host_pid=$!
  local id="" addr=""
  for _ in $(seq 600); do
    id="$(tr -d '\r' <"$out" | awk '/^id /{print $2}')"
    addr="$(tr -d '\r' <"$out" | awk '/^addr /{print $2}')"
    [ -n "$id" ] && [ -n "$addr" ] && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$id" ] || [ -z "$addr" ]; then
    echo "$name: the host did not start"; cat "$out"; return 1
  fi
  if ! timeout 120 "${phone[@]}" --host "$id" --addr "$addr" --line '{"t":"hello"}' --line '{"t":"ping"}' \
      --echo --expect-close takeover; then
    echo "$name: the phone failed"; cat "$out"; return 1
  fi
  local rc=0
  wait "$host_pid" || rc=$?
  host_pid=""
  if [ "$rc" != 0 ]; then
    echo "$name: the host failed ($rc)"; cat "$out"; return 1
  fi
  tr -d '\r' <"$out"
  echo "$name: passed"
}

status=0
run_case windows-host "$wine_run" "$win/hoplark-phone/hoplark-link-host.exe" -- \
  "$native/hoplark-phone/hoplark-phone" || status=1
run_case native-host "$native/hoplark-phone/hoplark-link-host" -- \
  "$wine_run" "$win/hoplark-phone/hoplark-phone.exe" || status=1
exit $status
