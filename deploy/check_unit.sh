#!/usr/bin/env bash
# Checks the service unit: systemd accepts it (systemd-analyze verify) and its sandbox rates
# at most the given exposure (systemd-analyze security, offline).
# Usage: check_unit.sh <unit file> <agent executable> <highest exposure, e.g. 5.5>
# Exit status 77 (skipped) only when systemd-analyze is not installed.
set -euo pipefail

unit=$1 agent=$2 bound=$3

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (package systemd)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The unit as installed names /usr/sbin/Z7IdentityAgent; verify the same unit against the
# executable just built, so that the check does not depend on an installed agent.
name=$(basename "$unit")
sed "s|^ExecStart=/usr/sbin/Z7IdentityAgent|ExecStart=$agent|" "$unit" >"$work/$name"
grep -q "^ExecStart=$agent\$" "$work/$name" || { echo "FAIL: no ExecStart=/usr/sbin/Z7IdentityAgent in $unit"; exit 1; }

if ! systemd-analyze verify --man=no "$work/$name" >"$work/verify.txt" 2>&1 || [[ -s $work/verify.txt ]]; then
  echo "FAIL: systemd-analyze verify $unit:"
  cat "$work/verify.txt"
  exit 1
fi

report=$(systemd-analyze security --offline=true "$unit" 2>&1 || true)
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
if [[ -z $exposure ]]; then
  echo "FAIL: no exposure level in the output of systemd-analyze security:"
  echo "$report"
  exit 1
fi
if awk -v e="$exposure" -v b="$bound" 'BEGIN { exit !(e > b) }'; then
  echo "FAIL: $name rates $exposure, above $bound:"
  grep '✗' <<<"$report" || true
  exit 1
fi
echo "$name: verified, exposure $exposure (at most $bound)"
