# shellcheck shell=bash
# A local stand-in for a node of a cluster: the API server simulator, the
# sample CSI driver, an external-resizer Lease that is renewed like the real
# sidecar renews it, and corvane beside them. Sourced by scripts/demo and
# bench/idle/run. Everything started here is stopped by stop_all, which the
# caller installs as its EXIT trap.
#
# start_real_cluster puts a real control plane (scripts/controlplane) in the
# simulator's place; corvane then runs as the ServiceAccount of deploy/base.
#
# Needs: $root (the repository), $build (the build folder), $work (a scratch
# folder). Sets KUBECONFIG, $sock, $metrics_port, $corvane_pid.

started=()   # pids of what we started, stopped in reverse order
renewer=""   # pid of the Lease renewer loop
cp_dir=""    # the real control plane's folder, when one runs
pod_namespace=default         # corvane's POD_NAMESPACE, where the Lease is
corvane_kubeconfig=""         # what corvane is given (default: $KUBECONFIG)
corvane_binary=""             # the program started (default: $build/cmd/corvane)

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
die() { echo "error: $*" >&2; exit 1; }

# Polls "$@" every 0.2 s until it succeeds; fails after $1 seconds.
wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

stop_all() {
  local status=$?
  exec 2>/dev/null  # no job notices ("Terminated") for what we stop
  if [ -n "$renewer" ]; then
    pkill -TERM -P "$renewer" 2>/dev/null || true   # its sleep or kubectl
    kill -TERM "$renewer" 2>/dev/null || true
  fi
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    kill -TERM "${started[i]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [ -n "$cp_dir" ]; then "$root/scripts/controlplane" down "$cp_dir" || true; fi
  if [ -n "${KEEP_WORK:-}" ]; then
    echo "work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
  return $status
}

build_targets() {
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j "$(nproc)" --target corvane apiserver-sim sample-driver
}

start_cluster() {
  "$build/tools/apiserver-sim/apiserver-sim" --dir="$work/cluster" --port=0 \
    >"$work/apiserver-sim.log" 2>&1 &
  started+=($!)
  wait_for 30 test -f "$work/cluster/ready" || die "the API server simulator did not start (see $work/apiserver-sim.log)"
  export KUBECONFIG=$work/cluster/kubeconfig
}

start_driver() {
  sock=$work/csi.sock
  "$build/tools/sample-driver/sample-driver" --endpoint="$sock" --name=disk.csi.example \
    --record="$work/driver-requests.jsonl" --quiet >"$work/sample-driver.log" 2>&1 &
  started+=($!)
  wait_for 10 test -S "$sock" || die "the sample driver did not start (see $work/sample-driver.log)"
}

# kube-apiserver, etcd and the controller-manager's volume controllers of the
# pinned release (built on first use), with deploy/base applied; corvane gets
# a kubeconfig with a token of its ServiceAccount, as in its pod.
start_real_cluster() {
  "$root/scripts/controlplane" build
  cp_dir=$(CONTROLPLANE_OWNER=$$ "$root/scripts/controlplane" up "$work/controlplane") ||
    die "the control plane did not start"
  eval "$("$root/scripts/controlplane" env "$cp_dir" | sed 's/^/export /')"
  PATH="$(dirname "$KUBECTL"):$PATH"
  pod_namespace=csi-driver
  kubectl create namespace "$pod_namespace" >/dev/null
  kubectl kustomize "$root/deploy/base" | kubectl apply -f - >/dev/null
  kubectl create token corvane -n "$pod_namespace" --duration=1h >"$work/corvane.token"
  corvane_kubeconfig=$work/corvane.kubeconfig
  cat >"$corvane_kubeconfig" <<EOF
apiVersion: v1
kind: Config
clusters: [{name: test, cluster: {server: "$KUBE_SERVER", certificate-authority: "$KUBE_CA"}}]
users: [{name: corvane, user: {tokenFile: "$work/corvane.token"}}]
contexts: [{name: corvane, context: {cluster: test, user: corvane}}]
current-context: corvane
EOF
}

# The external-resizer's Lease for the driver, naming this host as leader,
# renewed every $1 seconds in the background as the resizer would.
start_resizer_lease() {
  local every=$1
  kubectl create --validate=false -f - >/dev/null <<YAML
apiVersion: coordination.k8s.io/v1
kind: Lease
metadata:
  name: external-resizer-disk-csi-example
  namespace: $pod_namespace
spec:
  holderIdentity: "$(hostname)"
  leaseDurationSeconds: 15
YAML
  (
    while true; do
      sleep "$every"
      kubectl patch lease -n "$pod_namespace" external-resizer-disk-csi-example --type=merge \
        -p "{\"spec\":{\"renewTime\":\"$(date -u +%Y-%m-%dT%H:%M:%S.%6NZ)\"}}" >/dev/null 2>&1 || true
    done
  ) 2>/dev/null &
  renewer=$!
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts corvane with the given extra options; its log goes to $work/corvane.log.
start_corvane() {
  metrics_port=$(free_port)
  POD_NAMESPACE=$pod_namespace "${corvane_binary:-$build/cmd/corvane}" \
    --kubeconfig="${corvane_kubeconfig:-$KUBECONFIG}" --csi-address="$sock" \
    --http-endpoint="127.0.0.1:$metrics_port" "$@" >"$work/corvane.log" 2>&1 &
  corvane_pid=$!
  started+=($corvane_pid)
}

# A bound PV (CSI volume vol-0001 of disk.csi.example) and its PVC "data".
create_volume() {
  kubectl create --validate=false -f - <<'YAML'
apiVersion: v1
kind: PersistentVolume
metadata:
  name: pv-data
spec:
  capacity: {storage: 10Gi}
  accessModes: [ReadWriteOnce]
  csi: {driver: disk.csi.example, volumeHandle: vol-0001}
  claimRef: {namespace: default, name: data}
status: {phase: Bound}  # a real server ignores it: its controller-manager binds
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: data
  namespace: default
spec:
  accessModes: [ReadWriteOnce]
  resources: {requests: {storage: 10Gi}}
  volumeName: pv-data
status: {phase: Bound}
YAML
}

pv_iops() {
  kubectl get pv pv-data -o jsonpath='{.metadata.annotations.disk\.csi\.example/iops}'
}
