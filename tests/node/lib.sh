# The helpers of the node tests (sourced): skipping, bounded waits, the
# node's leftovers on the host.
# Environment: CORVANE_SOURCE_DIR, CORVANE_BUILD_DIR (set by CTest).
set -euo pipefail
src=${CORVANE_SOURCE_DIR:?}
build=${CORVANE_BUILD_DIR:?}
node=$src/scripts/node
# A release chosen for this run (CONTROLPLANE_RELEASE: the release matrix)
# names its own programs' folder; the one CTest passes is the pinned one's.
if [ -n "${CONTROLPLANE_RELEASE:-}" ]; then unset CONTROLPLANE_BIN; fi
node_lock=${NODE_LOCK_FILE:-/run/corvane-node.lock}
test_name=$(basename "$0" .sh)

fail() { echo "$test_name: FAIL: $*" >&2; exit 1; }
note() { echo "$test_name: $*" >&2; }

# skip REASON: one line; CTest counts exit 77 as skipped. Under CI=true a
# skip is a failure: CI machines are set up to run everything.
skip() {
  if [ "${CI:-}" = true ]; then
    echo "$test_name: FAIL (CI=true, so no skipping): $*" >&2
    exit 1
  fi
  echo "$test_name: SKIPPED: $*"
  exit 77
}

require_node() {
  local why
  why=$("$node" check) || skip "$why"
}

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds, at most SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# What a node leaves on the host, one line each; nothing once it is down.
# RECORD is a file written by record_node while the node ran.
record_node() {  # record_node DIR RECORD
  {
    echo "mntns $(cat "$1/node.mntns")"
    echo "cgroup $(cat "$1/cgroup.root")"
    local p
    for p in $(cat "$1"/*.pid "$1"/cp/*.pid 2>/dev/null); do echo "pid $p"; done
  } >"$2"
}

leftovers() {  # leftovers DIR RECORD
  local d=$1 record=$2 ns cg p
  [ ! -e "$d" ] || echo "the folder $d"
  ns=$(awk '$1 == "mntns" { print $2 }' "$record")
  cg=$(awk '$1 == "cgroup" { print $2 }' "$record")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$ns" ] && echo "process ${p#/proc/} in the node's mount namespace"
  done
  # (An ended process not yet reaped by its new parent holds nothing.)
  while read -r _ p; do
    [ -e "/proc/$p" ] && [ "$(awk '{ print $3 }' "/proc/$p/stat" 2>/dev/null)" != Z ] &&
      echo "process $p ($(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | cut -c1-80))"
  done < <(grep '^pid ' "$record")
  for p in /sys/fs/cgroup/*"$cg" /sys/fs/cgroup"$cg"; do
    [ -d "$p" ] && echo "the cgroup $p"
  done
  ip link show cvn0 >/dev/null 2>&1 && echo "the bridge cvn0"
  ip -4 route show table all | grep -q '10\.0\.0\.0/24' && echo "the route $(ip -4 route show table all | grep '10\.0\.0\.0/24')"
  for t in "inet corvane-node" "ip kube-proxy" "ip6 kube-proxy"; do
    nft list table $t >/dev/null 2>&1 && echo "the nftables table $t"
  done
  for t in iptables ip6tables; do
    "$t-save" 2>/dev/null | grep -q '^:KUBE-' && echo "kube-proxy's chains in $t"
  done
  for t in "ip filter" "ip nat" "ip mangle" "ip6 filter" "ip6 nat" "ip6 mangle"; do
    grep -qx "table $t" "$record.nft-before" 2>/dev/null ||
      { nft list table $t >/dev/null 2>&1 && echo "the nftables table $t"; }
  done
  findmnt -rn -o TARGET | grep -q "^$d/" && echo "mounts below $d"
  flock -n "$node_lock" true || echo "the node's lock $node_lock ($(cat "$node_lock" 2>/dev/null))"
  for p in /var/lib/kubelet /var/lib/cni /var/log/containers /var/log/pods /run/containerd; do
    grep -qx "$p" "$record.host-before" 2>/dev/null || { [ -e "$p" ] && echo "the folder $p"; }
  done
  for p in $(own_cgroups); do
    grep -qx "$p" "$record.cgroups-before" 2>/dev/null || echo "the cgroup $p"
  done
  return 0
}

# The folders the node may make on the host, and the cgroups on the path of
# this process's own memory cgroup in every hierarchy, those there before it.
record_host() {  # record_host RECORD
  local p
  for p in /var/lib/kubelet /var/lib/cni /var/log/containers /var/log/pods /run/containerd; do
    [ -e "$p" ] && echo "$p"
  done >"$1.host-before"
  own_cgroups >"$1.cgroups-before"
  nft list tables >"$1.nft-before" 2>/dev/null || true
  return 0
}

own_cgroups() {
  local own h path part parts
  own=$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup)
  [ -n "$own" ] && [ "$own" != / ] || return 0
  IFS=/ read -ra parts <<<"${own#/}"
  for h in /sys/fs/cgroup/*/ /sys/fs/cgroup/; do
    path=${h%/}
    for part in "${parts[@]}"; do
      path=$path/$part
      [ -d "$path" ] && echo "$path"
    done
  done
  return 0
}
