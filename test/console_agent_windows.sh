#!/usr/bin/env bash
# The Windows agent in console mode under wine, end to end: in a test root with an approved
# device at configuration layout 5 and another PC's device signature, it lays down its logs,
# brings the layout to 6, reads its device status, opens its stores, collects this PC's
# signature from the firmware, WMI and the adapters, and counts the device as changed; started
# again it finds its own signature and goes on to its worker threads, the pipe thread serving
# sign-ins on the named pipe. Ctrl+C stops it with its banners and exit status 0.
# Usage: console_agent_windows.sh <Z7IdentityAgent.exe>
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
agent=$1

work=$(mktemp -d)
data=$work/ProgramData/Velmoran/Z7IdentityAgent
agent_pid=''
stop_all() {
  if [[ -n $agent_pid ]] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -KILL "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_all EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- service.log" >&2
  cat "$data/log/service.log" >&2 2>/dev/null || true
  echo "--- agent output" >&2
  cat "$work/agent.out" >&2 2>/dev/null || true
  exit 1
}
# Waits up to 60 s (wine's first start in a new prefix is slow) for a line of service.log.
wait_for_log() {
  for _ in $(seq 600); do
    grep -qF -- "$1" "$data/log/service.log" 2>/dev/null && return 0
    kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended before logging '$1'"
    sleep 0.1
  done
  fail "no '$1' in service.log within 60 s"
}

mkdir -p "$data/log"
printf approved >"$data/device_status"
printf 5 >"$data/config_version"
printf '{"version":1,"bios_uuid":"abc","disk_uuids":null,"mac_addrs":null}' >"$data/device_signature"

start_agent() {
  VELMZ7IA_ROOT=$work "$repo/scripts/wine-run" "$agent" >>"$work/agent.out" 2>&1 &
  agent_pid=$!
}
# Ctrl+C (SIGINT, which wine hands to the console control handler) stops it with exit status 0.
stop_agent() {
  kill -INT "$agent_pid"
  status=0
  wait "$agent_pid" || status=$?
  agent_pid=''
  [[ $status -eq 0 ]] || fail "exit status $status after Ctrl+C"
}

# The first start finds another PC's signature: the device changed.
start_agent
wait_for_log "====== Start service: "
wait_for_log "Update ConfigUpdater success from 5 to 6"
wait_for_log "Service start with status 'approved'"
wait_for_log "SetDeviceStatus device_signature_changed"
[[ $(cat "$data/config_version") == 6 ]] || fail "config_version is not 6"
[[ -f $data/k2 && -f $data/random.db && -f $data/activity.db ]] || fail "k2, random.db or activity.db missing"
grep -q '^Init at ' "$data/log/stderr.txt" || fail "stderr.txt has no Init banner"
grep -qE '"bios_uuid":"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"' "$data/device_signature" ||
  fail "the stored signature has no BIOS UUID: $(cat "$data/device_signature")"
stop_agent
grep -qF "Service stopping ..." "$data/log/service.log" || fail "no stop message"
grep -qF "====== Stop service: " "$data/log/service.log" || fail "no stop banner"

# The second start, on the same PC, finds its own signature and starts the worker threads.
printf approved >"$data/device_status"
mv "$data/log/service.log" "$work/first-service.log"
start_agent
wait_for_log "Service start with status 'approved'"
# The log's text escapes each backslash of the pipe's name.
wait_for_log 'serving sign-ins on \\\\.\\pipe\\velmz7ia-service'
grep -qF "local accounts are not available under wine" "$data/log/service.log" || fail "no word that wine has no accounts"
if grep -qF "device_signature_changed" "$data/log/service.log"; then fail "the same PC counted as changed"; fi
stop_agent
grep -qF "====== Stop service: " "$data/log/service.log" || fail "no stop banner after the second start"
if grep -qiE 'unhandled exception|page fault|backtrace' "$work/agent.out"; then fail "the agent crashed"; fi
# Every line of service.log ends with CR LF.
if grep -qv $'\r$' "$data/log/service.log"; then fail "a line of service.log does not end with CR LF"; fi
echo "PASS: console agent under wine"
