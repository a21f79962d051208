#!/usr/bin/env bash
# The node's three safety rules, each seen at work: nothing leaves the
# machine (no default route in a pod, an unknown service address fails at
# once, forwarding off the bridge is dropped, ranges that overlap a host
# route are refused), pods run below the memory cgroup of the process that
# started the node, and `down` leaves nothing on the host. And one node at a
# time: a second `up` waits for the node's lock, then fails naming the node
# that holds it; a refused `up` and `down` let the lock go.
source "$(dirname "$0")/lib.sh"
require_node
work=$(mktemp -d /tmp/corvane-node-safety.XXXXXX)
d=$work/node
trap '"$node" down "$d" >/dev/null 2>&1 || true; ip route del blackhole 10.0.0.128/25 table 250 2>/dev/null || true; rm -rf "$work"' EXIT

# --- A host route over the service range: the node refuses to start. ------
# (In a table of its own that no rule consults: it routes nothing.)
ip route add blackhole 10.0.0.128/25 table 250
out=$("$node" check) && fail "check accepted a host route into the service range"
grep -q 'overlaps the node.s range 10.0.0.0/24' <<<"$out" || fail "check gave no reason: $out"
out=$("$node" up "$d" 2>&1) && fail "up started a node over a host route into the service range"
! ip link show cvn0 >/dev/null 2>&1 || fail "the refused up made the bridge"
ip route del blackhole 10.0.0.128/25 table 250
flock -n "$node_lock" true || fail "the refused up kept the node's lock: $(cat "$node_lock")"

# --- The node, and a pod on it. ------------------------------------------------
record_host "$work/record"
CONTROLPLANE_OWNER=$$ "$node" up "$d" >/dev/null
eval "$("$node" env "$d")"
export KUBECONFIG
record_node "$d" "$work/record"

# One node at a time: a second up waits for the lock (here 3 s), then fails
# naming this node, and touches nothing.
started=$SECONDS
out=$(NODE_LOCK_SECONDS=3 "$node" up "$work/second" 2>&1) && fail "a second up started while a node runs"
[ $((SECONDS - started)) -ge 3 ] || fail "the second up failed at once instead of waiting for the lock: $out"
grep -q "waiting up to 3s for the node's lock: held by the node in $d," <<<"$out" ||
  fail "the waiting up did not say who holds the lock: $out"
grep -q "another node held the lock $node_lock for 3s .*: the node in $d," <<<"$out" ||
  fail "the second up did not fail naming the holder: $out"
[ ! -e "$work/second" ] || fail "the second up made its folder"
ip link show cvn0 >/dev/null 2>&1 || fail "the second up took the first node's bridge away"

k() { "$KUBECTL" --request-timeout=20s "$@"; }
k apply -f - >/dev/null <<'YAML'
apiVersion: v1
kind: Pod
metadata: {name: probe}
spec:
  containers:
  - {name: probe, image: "corvane.test/probe:1", imagePullPolicy: IfNotPresent, command: [sleep, "3600"]}
YAML
k wait --for=condition=Ready pod/probe --timeout=60s >/dev/null || fail "the probe pod was not Ready: $(k describe pod probe | tail -n 5)"

# Rule 1: routes to the pod and service ranges only, no name server, and a
# connection to a service address nobody serves fails at once (kube-proxy or
# the unreachable route), not after the default route's time-out.
routes=$(k exec probe -- ip route)
grep -q '^default' <<<"$routes" && fail "the pod has a default route: $routes"
[ -z "$(k exec probe -- cat /etc/resolv.conf)" ] || fail "the pod got a name server"
[ "$(k exec probe -- hostname)" = probe ] || fail "the pod's host name is not its name"
out=$(k exec probe -- sh -c 'echo | timeout 5 nc -w 5 10.0.0.99 80 2>&1; echo "status $?"')
grep -qE 'No route to host|refused' <<<"$out" || fail "a connection to an unknown service address did not fail at once: $out"
grep -q '^unreachable 10.0.0.0/24' <<<"$(ip route show table all)" || fail "no unreachable route for the service range"
grep -q 'iifname "cvn0" oifname != "cvn0" drop' <<<"$(nft list chain inet corvane-node forward)" ||
  fail "no rule drops what is forwarded off the bridge"
# ...while the API server is reachable through the Service kubernetes.
out=$(k exec probe -- sh -c 'echo | timeout 5 nc -w 5 10.0.0.1 443; echo "status $?"')
grep -q 'status 0' <<<"$out" || fail "the pod cannot reach 10.0.0.1:443: $out"

# Rule 2: the pod's processes are below this test's memory cgroup.
own=$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup)
pids=$($CTR tasks ls 2>/dev/null | awk 'NR > 1 { print $2 }')
[ -n "$pids" ] || fail "no task is running"
for pid in $pids; do
  cg=$(awk -F: '$2 == "memory" { print $3 }' "/proc/$pid/cgroup")
  [[ "$cg" == "${own%/}/corvane-node/"* ]] || fail "pod process $pid is in memory cgroup $cg, outside $own"
done

# Rule 3: down leaves nothing (a SIGKILL of the owner: see sigkill_test).
"$node" down "$d" >/dev/null 2>&1
left=$(leftovers "$d" "$work/record")
[ -z "$left" ] || fail "left behind by down: $left"
echo "$test_name: passed"
