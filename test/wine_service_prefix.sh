# Sourced by the end-to-end tests of the Windows service: a wine prefix of the test's own under
# a temporary folder, whose ProgramData holds the service's data folder, with one wine server
# (and so one service manager) for the whole test, removed at the end. Defines work, data,
# wine_run, fail, query (a field of `sc query velmz7ia-service`) and wait_for.
# Needs: repo (the checkout).
work=$(mktemp -d)
export WINEPREFIX=$work/prefix
unset VELMZ7IA_ROOT
data=$WINEPREFIX/drive_c/ProgramData/Velmoran/Z7IdentityAgent
wine_run() { "$repo/scripts/wine-run" "$@"; }
server=$(dirname "$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)")/wineserver64
[[ -x $server ]] || server=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
stop_all() {
  "$server" -k 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- service.log" >&2
  cat "$data/log/service.log" >&2 2>/dev/null || true
  exit 1
}
# The value of one field of `sc query`, such as STATE or SERVICE_EXIT_CODE.
query() { wine_run sc query velmz7ia-service 2>/dev/null | tr -d '\r' | awk -v f="$1" '$1 == f { print $3 }'; }
# wait_for <what failed> <tenths of a second> <command...>: until the command succeeds.
wait_for() {
  local what=$1 tenths=$2
  shift 2
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what within $((tenths / 10)) s"
}

# The new prefix's registry reaches its files when its server ends; until then a service manager
# started afresh by each command finds no service that an earlier one registered. From then on one
# server, and so one service manager, stays for the whole test.
wine_run wineboot --init >/dev/null 2>&1
"$server" -k 2>/dev/null || true
"$server" -w
"$server" -p </dev/null >/dev/null 2>&1
wait_for "no service manager" 100 eval 'wine_run sc query eventlog >/dev/null 2>&1'
