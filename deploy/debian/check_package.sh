#!/usr/bin/env bash
# The agent's package as an administrator meets it, in a system root of its own (dpkg --root,
# never the machine's own database): lintian finds no error; installing lays down the files
# with their modes and conffiles, makes the service account and enables the unit; an upgrade
# to the next build keeps the data folder and a changed conffile; removal keeps the data
# folder and locks nobody out of a PAM stack that names the module, purge removes the folder
# with the account and the unit's links.
# Usage: check_package.sh <build tree> <next build's agent> <next build's version>
# Exit status 77 (skipped) when not run as root (dpkg gives the files their owner).
set -euo pipefail

build=$1 next_agent=$2 next_version=$3
here=$(cd "$(dirname "$0")" && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: installing a package into a test root needs root"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

first=$("$here/build-deb" "$build" "$work/out")
next=$("$here/build-deb" "$build" "$work/out" --agent "$next_agent" --version "$next_version")
echo "built $(basename "$first") and $(basename "$next")"

lintian --no-tag-display-limit "$first" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E: ' "$work/lintian.txt"; then fail "lintian reports errors"; fi

# A PC with only root on it and an empty package database.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*::\n' >"$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
cp /etc/login.defs "$root/etc/login.defs"
# The maintainer scripts run on this machine with DPKG_ROOT set; the libraries the programs
# need are this machine's, which the empty database does not list.
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --force-confold "$@" >>"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg $*"; }; }
status() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f="\${$1}" velmz7ia-agent 2>/dev/null || true; }
mode() { stat -c %a "$root$1" 2>/dev/null || echo missing; }

dpkg_root -i "$first"
[[ $(status Status) == "install ok installed" ]] || fail "not installed: $(status Status)"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
while read -r path expected; do
  [[ $(mode "$path") == "$expected" ]] || fail "$path has mode $(mode "$path"), not $expected"
done <<TABLE
/usr/sbin/Z7IdentityAgent 755
/usr/sbin/velmz7ia-setup 755
/usr/sbin/velmz7ia-diag 755
/usr/bin/velmz7ia-signin 755
/lib/$multiarch/security/pam_velmz7ia.so 644
/lib/systemd/system/velmz7ia-service.service 644
/etc/default/velmz7ia-service 600
/etc/pam.d/velmz7ia 644
/usr/share/pam-configs/velmz7ia 644
/usr/share/man/man8/Z7IdentityAgent.8.gz 644
/usr/share/man/man8/velmz7ia-setup.8.gz 644
/usr/share/man/man8/velmz7ia-diag.8.gz 644
/usr/share/man/man1/velmz7ia-signin.1.gz 644
/usr/share/doc/velmz7ia-agent/copyright 644
TABLE
[[ $(status Conffiles | awk 'NF { print $1 }' | sort | tr '\n' ' ') == "/etc/default/velmz7ia-service /etc/pam.d/velmz7ia " ]] ||
  fail "conffiles: $(status Conffiles)"
[[ $(status Version) == 1.0.0.343 && $(status Architecture) == "$arch" ]] || fail "version $(status Version)"
grep -q '^velmz7iaaccount:x:[0-9]*:[0-9]*:Velmoran Z7 Identity Agent:/nonexistent:/usr/sbin/nologin$' "$root/etc/passwd" ||
  fail "no service account: $(cat "$root/etc/passwd")"
wants=$root/etc/systemd/system/multi-user.target.wants/velmz7ia-service.service
[[ $(readlink "$wants") == /lib/systemd/system/velmz7ia-service.service ]] || fail "unit not enabled"
"$root/usr/sbin/velmz7ia-setup" --help | grep -q -- '--tenant' || fail "the installed set-up tool does not run"
# The first start after the set-up ends with status 3 to be started again: no failure, and
# restarted.
unit=$root/lib/systemd/system/velmz7ia-service.service
grep -qx 'SuccessExitStatus=3' "$unit" && grep -qx 'RestartForceExitStatus=3' "$unit" ||
  fail "the unit does not restart the agent's first start"

# The device's state and an administrator's proxy setting, then the next build.
mkdir -p "$root/var/lib/Velmoran/Z7IdentityAgent"
echo approved >"$root/var/lib/Velmoran/Z7IdentityAgent/device_status"
echo 'https_proxy=http://proxy.example.net:3128' >>"$root/etc/default/velmz7ia-service"
dpkg_root -i "$next"
[[ $(status Version) == "$(sed -E 's/-0*/./' <<<"$next_version")" ]] || fail "upgraded to $(status Version)"
grep -qa -- "$next_version" "$root/usr/sbin/Z7IdentityAgent" || fail "the upgrade did not replace the agent"
[[ $(cat "$root/var/lib/Velmoran/Z7IdentityAgent/device_status") == approved ]] || fail "the upgrade lost the data folder"
grep -q '^https_proxy=http://proxy.example.net:3128$' "$root/etc/default/velmz7ia-service" ||
  fail "the upgrade lost the changed conffile"
[[ $(mode /etc/default/velmz7ia-service) == 600 ]] || fail "the conffile's mode changed"
[[ $(grep -c '^velmz7iaaccount:' "$root/etc/passwd") == 1 ]] || fail "the upgrade made the account again"
[[ -L $wants ]] || fail "the upgrade disabled the unit"

dpkg_root -r velmz7ia-agent
[[ ! -e $root/usr/sbin/Z7IdentityAgent ]] || fail "removal left the agent"
[[ -f $root/var/lib/Velmoran/Z7IdentityAgent/device_status ]] || fail "removal took the data folder"
[[ -f $root/etc/default/velmz7ia-service ]] || fail "removal took a conffile"
# The kept stack still names the removed module: PAM skips it and goes on to the local
# passwords (pam_permit stands in for pam_unix here), so nobody is locked out.
module=$root/lib/$multiarch/security/pam_velmz7ia.so
[[ ! -e $module ]] || fail "removal left the PAM module"
mkdir -p "$work/pam.d"
sed -e "s|pam_velmz7ia.so|$module|" -e 's|pam_unix.so.*|pam_permit.so|' "$root/etc/pam.d/velmz7ia" >"$work/pam.d/after-removal"
if command -v pamtester >/dev/null && [[ -e /usr/lib/$multiarch/libpam_wrapper.so ]]; then
  LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR=$work/pam.d \
    pamtester after-removal root authenticate acct_mgmt </dev/null >"$work/pam.txt" 2>&1 ||
    { cat "$work/pam.txt"; fail "the kept PAM stack refuses root once the module is removed"; }
  sed 's|module_unknown=ignore||' "$work/pam.d/after-removal" >"$work/pam.d/without-the-guard"
  ! LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR=$work/pam.d \
    pamtester without-the-guard root authenticate </dev/null >/dev/null 2>&1 ||
    fail "the check cannot tell a stack that locks everyone out"
else
  fail "pamtester and libpam_wrapper are needed (scripts/setup installs them)"
fi

dpkg_root -P velmz7ia-agent
[[ ! -e $root/var/lib/Velmoran ]] || fail "purge left the data folder"
[[ ! -e $root/etc/default/velmz7ia-service && ! -e $root/etc/pam.d/velmz7ia ]] || fail "purge left a conffile"
! grep -q '^velmz7iaaccount:' "$root/etc/passwd" "$root/etc/group" || fail "purge left the service account"
[[ ! -e $wants && ! -L $wants ]] || fail "purge left the unit's link"
[[ -z $(status Status) || $(status Status) == "unknown ok not-installed" ]] || fail "still known: $(status Status)"
echo "package: installed, upgraded to $next_version, removed and purged under $root"
