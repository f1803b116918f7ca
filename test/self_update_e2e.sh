#!/usr/bin/env bash
# Self-update of the agent's own package, end to end: build N of the agent, installed from its
# package into a simulated PC (dpkg --root), enrolled with the development cloud and approved,
# is offered build N+1's package, which the cloud serves itself. The agent downloads it over
# HTTPS, checks its MD5 and name and starts the installer exactly once; the installer (dpkg
# against the PC's root) installs it. Restarted as systemd would restart it, the agent is build
# N+1 and records its upgrade, which reaches the cloud.
# Usage: self_update_e2e.sh <build tree> <next build's agent> <next build's version>
# Exit status 77 (skipped) when not run as root (dpkg gives the files their owner).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
next_agent=$2 next_version=$3
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: installing a package into a test root needs root"
  exit 77
fi

devcloud=$build/tools/devcloud/velmz7ia-devcloud
work=$(mktemp -d)
pc=$work/pc state=$work/cloud
data=$pc/var/lib/Velmoran/Z7IdentityAgent
cloud_pid='' agent_pid=''
stop_all() {
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [[ -n $cloud_pid ]] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT
fail() {
  echo "FAIL: $*"
  for log in "$work/cloud.log" "$work/installer.log" "$data/log/service.log"; do
    [[ -f $log ]] && { echo "--- last lines of $log"; tail -n 30 "$log"; }
  done
  exit 1
}
wait_for() { # <seconds> <what> <command...>
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "$what did not happen within the time"
    sleep 0.2
  done
}
cloud_said() { grep -q -- "$1" "$work/cloud.log"; }
start_agent() { # <agent>
  VELMZ7IA_ROOT=$pc SSL_CERT_FILE=$work/tls/ca.pem https_proxy= HTTPS_PROXY= "$1" >>"$work/agent.out" 2>&1 &
  agent_pid=$!
}
stop_agent() {
  kill "$agent_pid"
  wait "$agent_pid" || fail "the agent did not stop cleanly"
  agent_pid=''
}

first=$("$repo/deploy/debian/build-deb" "$build" "$work/out")
next=$("$repo/deploy/debian/build-deb" "$build" "$work/out" --agent "$next_agent" --version "$next_version")

# The cloud, with a certificate for localhost from a certificate authority of its own.
mkdir -p "$work/tls"
(
  cd "$work/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Z7 test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.pem
) >/dev/null 2>&1 || fail "openssl could not make the certificates"
touch "$work/cloud.log"
"$devcloud" --state "$state" serve --directory "$repo/tools/devcloud/demo-directory.json" \
  --cert "$work/tls/server.pem" --key "$work/tls/server.key" >"$work/cloud.out" 2>>"$work/cloud.log" &
cloud_pid=$!
wait_for 10 "the cloud's start" grep -q 'status page' "$work/cloud.out"
# shellcheck source=/dev/null
. "$state/endpoints"

# The PC with build N installed from its package, and its package database.
"$build/test/support/z7_simulated_pc" "$pc"
mkdir -p "$pc/var/lib/dpkg/info" "$pc/var/lib/dpkg/updates" "$pc/usr/bin"
touch "$pc/var/lib/dpkg/status" "$pc/var/lib/dpkg/available"
cp /etc/login.defs "$pc/etc/login.defs"
dpkg_pc=(dpkg --root="$pc" --force-script-chrootless --force-depends)
"${dpkg_pc[@]}" -i "$first" >"$work/installer.log" 2>&1 || fail "installing $first"
# The PC's own dpkg, which the agent finds below its root: the machine's, acting on the PC,
# noting each start.
cat >"$pc/usr/bin/dpkg" <<SCRIPT
#!/bin/sh
echo "\$*" >>'$work/dpkg.starts'
${dpkg_pc[*]} "\$@" >>'$work/installer.log' 2>&1
echo "dpkg exit \$?" >>'$work/installer.log'
SCRIPT
chmod 0755 "$pc/usr/bin/dpkg"
ln -s /usr/bin/dpkg-deb "$pc/usr/bin/dpkg-deb"

# Enrolment and approval, with the programs the package installed.
VELMZ7IA_ROOT=$pc "$pc/usr/sbin/velmz7ia-setup" --tenant demo --domain "localhost:$devices_port" \
  --enrolment "$work/enrolment.json" >/dev/null || fail "set-up failed"
device=$(sed -n 's/.*"device_id":"\([^"]*\)".*/\1/p' "$work/enrolment.json")
"$devcloud" --state "$state" enrol "$work/enrolment.json" --random-key-out "$work/random-key.json" || fail "enrolment"
VELMZ7IA_ROOT=$pc "$pc/usr/sbin/velmz7ia-setup" --random-key "$work/random-key.json" >/dev/null || fail "random key"
start_agent "$pc/usr/sbin/Z7IdentityAgent"
wait_for 30 "the first report" cloud_said "reported its system information"
stop_agent
"$devcloud" --state "$state" approve "$device" >/dev/null || fail "approval"
start_agent "$pc/usr/sbin/Z7IdentityAgent"
wait_for 30 "the approval" grep -qx approved "$data/device_status"
# The upgrade channel is routed once the session's start-up is over: an offer of the running
# build, which the agent only notes, shows that the route is in place.
same() {
  "$devcloud" --state "$state" upgrade "$device" 343 https://localhost:1/none 00000000000000000000000000000000 &&
    grep -q 'deviceUpgrade version is the same as current version 343' "$data/log/service.log"
}
wait_for 30 "the upgrade route" same

# A package of another name is refused before any installer runs; its error activity reaches
# the cloud with the next batch (one a minute, or the first after the restart below).
mkdir -p "$work/foreign/DEBIAN"
printf 'Package: velmz7ia-agent-evil\nVersion: 9\nArchitecture: all\nMaintainer: x <x@example.com>\nDescription: x\n' \
  >"$work/foreign/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/foreign" "$work/out/foreign.deb" >/dev/null
"$devcloud" --state "$state" upgrade "$device" 345 --package "$work/out/foreign.deb" >/dev/null || fail "no offer"
wait_for 30 "the refusal" grep -q "Failed to update, the package .* is velmz7ia-agent-evil, not velmz7ia-agent" \
  "$data/log/service.log"
[[ ! -e $work/dpkg.starts ]] || fail "the installer ran on a package of another name"

"$devcloud" --state "$state" upgrade "$device" "${next_version##*-}" --package "$next" >"$work/offer.json" 2>&1 ||
  fail "the cloud did not offer the package: $(cat "$work/offer.json")"
wait_for 60 "the installer's end" grep -q '^dpkg exit' "$work/installer.log"
grep -qx 'dpkg exit 0' "$work/installer.log" || fail "the installer failed"
[[ $(dpkg-query --admindir="$pc/var/lib/dpkg" -W -f='${Status} ${Version}' velmz7ia-agent) == \
  "install ok installed $(sed -E 's/-0*/./' <<<"$next_version")" ]] || fail "build $next_version is not installed"
grep -q "served /packages/$(basename "$next")" "$work/cloud.log" || fail "the package was not fetched from the cloud"
grep -q "No md5-matched file exists, download from 'https://localhost:$devices_port/packages/$(basename "$next")'" \
  "$data/log/service.log" || fail "no download in the agent's log"
[[ $(wc -l <"$work/dpkg.starts") == 1 ]] || fail "the installer started $(wc -l <"$work/dpkg.starts") times"
grep -q -- "--force-confdef --force-confold -i $data/installers/installer-[0-9a-f]*\.deb" "$work/dpkg.starts" ||
  fail "the installer ran as: $(cat "$work/dpkg.starts")"

# The restart systemd would do: the agent that now stands in /usr/sbin.
stop_agent
start_agent "$pc/usr/sbin/Z7IdentityAgent"
wait_for 30 "the new build's start" grep -q "Start service: $next_version" "$data/log/service.log"
wait_for 60 "the upgrade activity" cloud_said "activity: Agent on .* has been upgraded to $next_version successfully."
cloud_said "activity: Agent on .* refused an upgrade: the package .* is velmz7ia-agent-evil, not velmz7ia-agent" ||
  fail "the refusal's error activity did not reach the cloud"
wait_for 30 "the new build's report" grep -q "$next_version" "$state/devices.json"
stop_agent

kill "$cloud_pid"
wait "$cloud_pid" 2>/dev/null || true
cloud_pid=''
[[ ! -e $state/endpoints && ! -e $state/admin.sock ]] || fail "the stopped cloud left its endpoints or socket"
echo "self-update: build 343 installed its own package of build $next_version"
