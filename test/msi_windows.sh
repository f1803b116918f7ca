#!/usr/bin/env bash
# The agent's Windows package under wine, end to end, in a wine prefix of its own: the MSI that
# deploy/windows/build-msi makes of the build tree installs with `msiexec /i … /qn` and starts
# the service; the service serves sign-ins on its named pipe, which velmz7ia-signin.exe from
# Program Files reaches (the device has no cloud yet: the agent answers that the directory did
# not answer); `sc stop` stops it within the 5 s stop time-out; `msiexec /x` removes the
# service and the programs. A package whose UpgradeCode is another's is refused by the
# self-updater's installer (lib/auto_update, run by the agent's own test program elsewhere).
# Usage: msi_windows.sh <Windows build tree>
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)

# shellcheck source=wine_service_prefix.sh
source "$repo/test/wine_service_prefix.sh"
programs=$WINEPREFIX/drive_c/Program\ Files/Velmoran/Z7IdentityAgent
in_state() { [[ $(query STATE) == "$1" ]]; }
logged() { grep -qF -- "$1" "$data/log/service.log" 2>/dev/null; }

msi=$("$repo/deploy/windows/build-msi" "$build" "$work/package")

# The data folder's first state, as the set-up tool leaves it, for a device approved earlier
# on other hardware: the first start takes the device as changed and stores this PC's
# signature; from the next start, approved again, it is this PC.
mkdir -p "$data/log"
printf approved >"$data/device_status"
printf 6 >"$data/config_version"
printf '{"version":1}' >"$data/device_signature"

package=$(wine_run winepath -w "$msi" 2>/dev/null | tr -d '\r')
wine_run msiexec /i "$package" /qn >/dev/null 2>&1 || fail "msiexec /i failed"
[[ -f $programs/Z7IdentityAgent.exe && -f $programs/velmz7ia-signin.exe ]] || fail "the programs are not installed"
wait_for "the service is not running" 300 in_state 4
wait_for "no start banner" 300 logged "====== Start service: "
wait_for "the first start did not see the device changed" 300 logged "SetDeviceStatus device_signature_changed"
wine_run sc stop velmz7ia-service >/dev/null 2>&1 || fail "sc stop failed"
wait_for "the service did not stop" 100 in_state 1
printf approved >"$data/device_status"
mv "$data/log/service.log" "$work/first-service.log"
wine_run sc start velmz7ia-service >/dev/null 2>&1 || fail "sc start failed"
wait_for "the service is not running again" 300 in_state 4
wait_for "the pipe is not served" 300 logged 'serving sign-ins on '
if logged "device_signature_changed"; then fail "the same PC counted as changed"; fi

signin="$(wine_run winepath -w "$programs/velmz7ia-signin.exe" 2>/dev/null | tr -d '\r')"
status=0
answer=$(echo "a password" | wine_run "$signin" sign-in alice --password-stdin 2>&1) || status=$?
[[ $status -eq 6 && $answer == *"directory did not answer"* ]] || fail "sign-in answered $status: $answer"
logged "local accounts are not available under wine" || fail "no word that wine has no accounts"

started=$(date +%s%N)
wine_run sc stop velmz7ia-service >/dev/null 2>&1 || fail "sc stop failed"
wait_for "the service did not stop" 100 in_state 1
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
((elapsed_ms < 5000)) || fail "the stop took ${elapsed_ms} ms"
logged "====== Stop service: " || fail "no stop banner"

wine_run msiexec /x "$package" /qn >/dev/null 2>&1 || fail "msiexec /x failed"
[[ -z $(query STATE) ]] || fail "the service is still registered after msiexec /x"
[[ ! -e $programs/Z7IdentityAgent.exe ]] || fail "the agent is still installed after msiexec /x"
echo "PASS: the MSI installs, serves sign-ins, stops in ${elapsed_ms} ms and uninstalls under wine"
