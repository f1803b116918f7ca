#!/usr/bin/env bash
# The Windows agent as a service of wine's service control manager, end to end, in a wine
# prefix of its own (the service's data folder is that prefix's ProgramData): registered with
# sc create, started, it reports running and lays down its logs; sc stop stops it within the
# 5 s stop time-out with its banners and exit code 0, and sc delete removes it. The same
# program started from a console runs in console mode (test/console_agent_windows.sh).
# Usage: service_windows.sh <Z7IdentityAgent.exe>
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
agent=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

# shellcheck source=wine_service_prefix.sh
source "$repo/test/wine_service_prefix.sh"
in_state() { [[ $(query STATE) == "$1" ]]; }

mkdir -p "$data/log"
printf approved >"$data/device_status"
printf 5 >"$data/config_version"
printf '{"version":1,"bios_uuid":"abc","disk_uuids":null,"mac_addrs":null}' >"$data/device_signature"

wine_run sc create velmz7ia-service binPath= "$(wine_run winepath -w "$agent" 2>/dev/null | tr -d '\r')" \
  >/dev/null 2>&1 || fail "sc create failed"
wait_for "the service is not registered" 100 eval '[[ -n $(query STATE) ]]'
out=$(wine_run sc start velmz7ia-service 2>&1) || fail "sc start failed: $out"
wait_for "the service is not running" 300 in_state 4  # the first start in a new prefix is slow
for _ in $(seq 300); do
  grep -qF "Service start with status 'approved'" "$data/log/service.log" 2>/dev/null && break
  sleep 0.1
done
grep -qF "====== Start service: " "$data/log/service.log" || fail "no start banner"
grep -qF "Service start with status 'approved'" "$data/log/service.log" || fail "the start-up did not read the status"

started=$(date +%s%N)
wine_run sc stop velmz7ia-service >/dev/null 2>&1 || fail "sc stop failed"
wait_for "the service did not stop" 100 in_state 1
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
((elapsed_ms < 5000)) || fail "the stop took ${elapsed_ms} ms"
[[ $(query SERVICE_EXIT_CODE) == 0 && $(query WIN32_EXIT_CODE) == 0 ]] || fail "exit codes after the stop: $(query WIN32_EXIT_CODE) $(query SERVICE_EXIT_CODE)"
grep -qF "Service stopping ..." "$data/log/service.log" || fail "no stop message"
grep -qF "====== Stop service: " "$data/log/service.log" || fail "no stop banner"

wine_run sc delete velmz7ia-service >/dev/null 2>&1 || fail "sc delete failed"
[[ -z $(query STATE) ]] || fail "the service is still registered"
echo "PASS: the agent as a service under wine (stopped in ${elapsed_ms} ms)"
