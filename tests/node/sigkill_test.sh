#!/usr/bin/env bash
# A test program killed with SIGKILL while its node runs a pod: the watchdog
# takes the node down, and nothing is left on the host (processes, mounts,
# cgroups, the bridge, the route, the nftables tables, folders), within a
# bound.
source "$(dirname "$0")/lib.sh"
require_node
work=$(mktemp -d /tmp/corvane-node-sigkill.XXXXXX)
d=$work/node
trap '"$node" down "$d" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
record_host "$work/record"

# The "test program": starts the node as its owner, runs a pod, then waits.
bash -c '
  node=$1 d=$2
  CONTROLPLANE_OWNER=$$ "$node" up "$d" >/dev/null || exit 1
  eval "$("$node" env "$d")"
  "$KUBECTL" --kubeconfig "$KUBECONFIG" run probe --image=corvane.test/probe:1 \
    --image-pull-policy=IfNotPresent --restart=Never -- sleep 3600 >/dev/null
  "$KUBECTL" --kubeconfig "$KUBECONFIG" wait --for=condition=Ready pod/probe --timeout=60s >/dev/null
  touch "$d/../running"
  exec sleep 600
' program "$node" "$d" >"$work/program.log" 2>&1 &
program=$!
wait_for 150 test -e "$work/running" || fail "the node or its pod did not start: $(tail -n 5 "$work/program.log")"
record_node "$d" "$work/record"
grep -q '^pid' "$work/record" || fail "no process recorded"
kill -9 "$program"
wait "$program" 2>/dev/null || true

wait_for 60 test ! -e "$d" || fail "the node was not taken down within 60 s of its owner's end"
left=$(leftovers "$d" "$work/record")
[ -z "$left" ] || fail "left behind after SIGKILL: $left"
echo "$test_name: passed"
