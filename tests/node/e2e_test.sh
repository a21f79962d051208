#!/usr/bin/env bash
# corvane as users run it: a CSI driver's controller Deployment (the sample
# driver as root with a group-writable socket, the resizer stand-in for the
# external-resizer's leader election, 2 replicas) on a real node, then
# corvane added to it with `kubectl apply -k` and the Component of deploy/.
# First, deploy/base as a user first applies it, with the test's images:
# two pods with three containers Ready, exactly one corvane leading.
#   a) both pods Ready with three containers, exactly one corvane leads (the
#      one of the pod the Lease names), a request is applied once;
#   b) the leading pod deleted: the other pod leads, a request made
#      meanwhile is applied once, the Deployment's new pod follows;
#   c) the leading pod's driver killed: corvane's next call fails, it exits
#      with its termination message, the kubelet restarts it, and the
#      request is applied after the restart;
#   d) the metrics, of a pod and of the Service, through the API server;
#   e) kubectl corvane status.
# The images: scripts/image and scripts/image --sample-driver
# (CORVANE_IMAGE_DIR, default build-image), the node's own (scripts/node build).
source "$(dirname "$0")/lib.sh"
require_node
images=${CORVANE_IMAGE_DIR:-$src/build-image}
for f in corvane-image.tar sample-driver-image.tar; do
  [ -f "$images/$f" ] || skip "no $images/$f: run scripts/image and scripts/image --sample-driver first"
done
[ -d "$src/deploy/components/corvane" ] || skip "no deploy/components/corvane"
version=$(tar -xOf "$images/corvane-image.tar" index.json | python3 -c '
import json, sys; print(json.load(sys.stdin)["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"].split(":")[-1])')

work=$(mktemp -d /tmp/corvane-node-e2e.XXXXXX)
chmod 0755 "$work"
d=$work/node
trap 'status=$?; [ $status = 0 ] || ! declare -F dump >/dev/null || dump; "$node" down "$d" >/dev/null 2>&1 || true; rm -rf "$work"; exit $status' EXIT
ns=storage
lease=external-resizer-disk-csi-example

CONTROLPLANE_OWNER=$$ "$node" up "$d" >/dev/null
"$node" import "$d" "$images/corvane-image.tar" "$images/sample-driver-image.tar"
eval "$("$node" env "$d")"
export KUBECONFIG
k() { "$KUBECTL" --request-timeout=20s "$@"; }
records=$d/records   # the sample driver's record of calls, one file per pod
mkdir -p "$records"

dump() {
  echo "--- pods:" >&2
  k get pods -A -o wide >&2 2>&1 || true
  local p c
  for p in $(k -n $ns get pods -o name 2>/dev/null); do
    for c in csi-driver csi-resizer corvane; do
      echo "--- $p $c:" >&2
      k -n $ns logs "$p" -c $c --tail=20 >&2 2>&1 || true
    done
  done
  echo "--- lease: $(holder)" >&2
  echo "--- records:" >&2
  tail -n 5 "$records"/* >&2 2>/dev/null || true
}

holder() { k -n $ns get lease $lease -o jsonpath='{.spec.holderIdentity}' 2>/dev/null; }
# The running pods not being deleted.
pods() {
  k -n $ns get pods -l app=disk-csi-controller -o json | python3 -c '
import json, sys
for p in json.load(sys.stdin)["items"]:
    if p["status"].get("phase") == "Running" and not p["metadata"].get("deletionTimestamp"):
        print(p["metadata"]["name"])'
}
leaders() {  # the pods whose corvane last logged that it starts leading
  local p
  for p in $(pods); do
    k -n $ns logs "$p" -c corvane 2>/dev/null | grep -E '"leaseHandler: (Starting|Stopping) ModifyController"' |
      tail -n1 | grep -q Starting && echo "$p"
  done
  return 0
}
# calls HANDLE VALUE: the ModifyVolumeProperties calls for HANDLE with iops
# VALUE, in every pod's record (deleted pods' too).
calls() {
  cat "$records"/*.jsonl 2>/dev/null | python3 -c '
import json, sys
n = 0
for line in sys.stdin:
    try:
        c = json.loads(line)
    except ValueError:
        continue
    if c.get("method", "").endswith("/ModifyVolumeProperties") and c.get("name") == sys.argv[1] \
            and c.get("parameters", {}).get("iops") == sys.argv[2]:
        n += 1
print(n)' "$1" "$2"
}
pv_iops() { k get pv pv-data -o jsonpath='{.metadata.annotations.disk\.csi\.example/iops}'; }
# Predicates for wait_for.
lease_held() { [ -n "$(holder)" ]; }
held_by() { [ "$(holder)" = "$1" ]; }
someone_leads() { [ -n "$(leaders)" ]; }
leads_alone() { [ "$(leaders)" = "$1" ]; }
claim_bound() { [ "$(k -n $ns get pvc data -o jsonpath='{.status.phase}')" = Bound ]; }
pv_has() { [ "$(pv_iops)" = "$1" ]; }
restarted() { [ "$(k -n $ns get pod "$1" -o jsonpath='{.status.containerStatuses[?(@.name=="corvane")].restartCount}')" -gt "$2" ]; }
ready_pods() {  # ready_pods N: N pods, each with its three containers ready
  local out
  out=$(k -n $ns get pods -l app=disk-csi-controller -o json | python3 -c '
import json, sys
pods = [p for p in json.load(sys.stdin)["items"] if not p["metadata"].get("deletionTimestamp")]
ok = [p for p in pods if len(p["status"].get("containerStatuses", [])) == 3 and all(c["ready"] for c in p["status"]["containerStatuses"])]
print(len(pods), len(ok))')
  [ "$out" = "$1 $1" ]
}

# --- The user's first contact: deploy/base as applied, with the test's images.
mkdir -p "$work/first"
cat >"$work/first/kustomization.yaml" <<YAML
apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
resources: [$(python3 -c 'import os, sys; print(os.path.relpath(sys.argv[1], sys.argv[2]))' "$src/deploy/base" "$work/first")]
images:
  - {name: example.com/csi-driver, newName: localhost/sample-driver, newTag: "$version"}
  - {name: example.com/corvane, newName: localhost/corvane, newTag: "$version"}
  - {name: registry.k8s.io/sig-storage/csi-resizer, newName: corvane.test/resizer-stand-in, newTag: "1"}
YAML
k apply -k "$work/first" >/dev/null
base_ready() {
  [ "$(k -n csi-driver get pods -o jsonpath='{range .items[*]}{range .status.containerStatuses[*]}{.ready}{" "}{end}{end}')" = \
    "true true true true true true " ]
}
base_leaders() {
  local p
  for p in $(k -n csi-driver get pods -o name); do
    k -n csi-driver logs "$p" -c corvane 2>/dev/null | grep -q '"leaseHandler: Starting ModifyController"' && echo "${p#pod/}"
  done
  return 0
}
base_leads() { [ -n "$(base_leaders)" ]; }
wait_for 120 base_ready || fail "deploy/base: the pods were not Ready with three containers each: $(k -n csi-driver get pods 2>&1)"
wait_for 60 base_leads || fail "deploy/base: no corvane leads"
sleep 2
[ "$(base_leaders)" = "$(k -n csi-driver get lease $lease -o jsonpath='{.spec.holderIdentity}')" ] ||
  fail "deploy/base: leading corvanes $(base_leaders | tr '\n' ' '), Lease holder $(k -n csi-driver get lease $lease -o jsonpath='{.spec.holderIdentity}')"
note "deploy/base passed: two pods with three containers Ready, $(base_leaders) leads"
# Gone before the test's own driver comes: its corvane would serve the same
# driver name under a Lease of its own.
k delete namespace csi-driver --wait=false >/dev/null
base_gone() { [ -z "$(k -n csi-driver get pods -o name 2>/dev/null)" ]; }
wait_for 60 base_gone || fail "deploy/base's pods did not go"

# --- The driver as installed before corvane. ----------------------------------
k apply -f - >/dev/null <<YAML
apiVersion: v1
kind: Namespace
metadata: {name: $ns}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: disk-csi-controller, namespace: $ns}
---
# What the driver's own install grants its external-resizer for leadership.
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: disk-csi-resizer-leases, namespace: $ns}
rules:
  - {apiGroups: [coordination.k8s.io], resources: [leases], verbs: [get, watch, list, delete, update, create]}
  - {apiGroups: [""], resources: [events], verbs: [create, patch]}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: disk-csi-resizer-leases, namespace: $ns}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: disk-csi-resizer-leases}
subjects: [{kind: ServiceAccount, name: disk-csi-controller, namespace: $ns}]
YAML
mkdir -p "$work/install"
cat >"$work/install/driver.yaml" <<YAML
apiVersion: apps/v1
kind: Deployment
metadata: {name: disk-csi-controller, namespace: $ns}
spec:
  replicas: 2
  selector: {matchLabels: {app: disk-csi-controller}}
  template:
    metadata: {labels: {app: disk-csi-controller}}
    spec:
      serviceAccountName: disk-csi-controller
      # What the Component leaves to the driver: the socket folder's group,
      # which corvane (user 65532) gets too.
      securityContext: {fsGroup: 65532}
      containers:
        - name: csi-driver
          image: localhost/sample-driver:$version
          imagePullPolicy: IfNotPresent
          args: [--endpoint=/csi/csi.sock, --name=disk.csi.example, --socket-mode=0660,
                 --record-dir=/records, --quiet]
          securityContext: {runAsUser: 0, runAsGroup: 0}
          volumeMounts:
            - {name: socket-dir, mountPath: /csi}
            - {name: records, mountPath: /records}
        - name: csi-resizer
          image: corvane.test/resizer-stand-in:1
          imagePullPolicy: IfNotPresent
          args: [--csi-address=/csi/csi.sock, --leader-election, "--leader-election-namespace=\$(POD_NAMESPACE)"]
          env:
            - name: POD_NAMESPACE
              valueFrom: {fieldRef: {fieldPath: metadata.namespace}}
          securityContext: {runAsUser: 0, runAsGroup: 0}
          volumeMounts:
            - {name: socket-dir, mountPath: /csi}
      volumes:
        - {name: socket-dir, emptyDir: {}}
        - {name: records, hostPath: {path: "$records", type: Directory}}
YAML
# The operator's kustomization: the driver as it runs, the Component, the
# test's images.
write_kustomization() {
  cat >"$work/install/corvane-settings.yaml" <<YAML
apiVersion: v1
kind: ConfigMap
metadata:
  name: corvane-settings
  annotations: {config.kubernetes.io/local-config: "true"}
data: {socketVolume: socket-dir, socketMountPath: /csi, csiAddress: /csi/csi.sock}
YAML
  cat >"$work/install/kustomization.yaml" <<YAML
apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
resources: [driver.yaml, corvane-settings.yaml]
components: [$component]
images:
  - {name: example.com/corvane, newName: localhost/corvane, newTag: "$version"}
YAML
}
component=$(python3 -c 'import os, sys; print(os.path.relpath(sys.argv[1], sys.argv[2]))' \
  "$src/deploy/components/corvane" "$work/install")
write_kustomization
k apply -k "$work/install" >/dev/null

# --- a) two pods, one leader, one request applied once. ------------------------
wait_for 120 ready_pods 2 || fail "a) the pods were not Ready with three containers each within 120 s"
wait_for 60 lease_held || fail "a) nobody holds the Lease"
first=$(holder)
wait_for 60 someone_leads || fail "a) no corvane leads"
sleep 2   # the follower has had time to log what it must not
[ "$(leaders)" = "$first" ] || fail "a) leading corvanes: $(leaders | tr '\n' ' '), Lease holder: $first"

k apply -f - >/dev/null <<YAML
apiVersion: v1
kind: PersistentVolume
metadata: {name: pv-data}
spec:
  capacity: {storage: 1Gi}
  accessModes: [ReadWriteOnce]
  persistentVolumeReclaimPolicy: Retain
  storageClassName: ""
  claimRef: {namespace: $ns, name: data}
  csi: {driver: disk.csi.example, volumeHandle: vol-data}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: data, namespace: $ns}
spec:
  accessModes: [ReadWriteOnce]
  storageClassName: ""
  volumeName: pv-data
  resources: {requests: {storage: 1Gi}}
YAML
wait_for 60 claim_bound || fail "a) the claim was not bound"
k -n $ns annotate --overwrite pvc data disk.csi.example/iops=4000 >/dev/null
wait_for 60 pv_has 4000 || fail "a) the PV never got iops 4000"
reasons=$(k -n $ns get events --field-selector involvedObject.name=data -o jsonpath='{range .items[*]}{.reason}{"\n"}{end}' | sort | tr '\n' ' ')
[ "$reasons" = "VolumeModificationStarted VolumeModificationSuccessful " ] || fail "a) the claim's events: $reasons"
[ "$(calls vol-data 4000)" = 1 ] || fail "a) the driver got $(calls vol-data 4000) calls for iops 4000, not 1"
note "a) passed: $first leads, iops 4000 applied once"

# --- b) the leading pod deleted. ------------------------------------------------
# The node cordoned meanwhile, so that the replacement pod waits and the
# other pod's stand-in is the one to take the Lease when it expires.
other=$(pods | grep -vx "$first")
k cordon "$NODE_NAME" >/dev/null
k -n $ns delete pod "$first" --wait=false >/dev/null
k -n $ns annotate --overwrite pvc data disk.csi.example/iops=5000 >/dev/null
wait_for 90 held_by "$other" || fail "b) $other did not take the Lease (holder: $(holder))"
wait_for 60 pv_has 5000 || fail "b) the request made while the leader went was not applied"
k uncordon "$NODE_NAME" >/dev/null
[ "$(calls vol-data 5000)" = 1 ] || fail "b) the driver got $(calls vol-data 5000) calls for iops 5000, not 1"
wait_for 120 ready_pods 2 || fail "b) the Deployment's new pod was not Ready"
wait_for 30 leads_alone "$other" || fail "b) leading corvanes: $(leaders | tr '\n' ' '), want $other alone"
newpod=$(pods | grep -vx "$other")
sleep 2
[ "$(leaders)" = "$other" ] || fail "b) the new pod $newpod leads too"
note "b) passed: $other took over, iops 5000 applied once, $newpod follows"

# --- c) the leading pod's driver killed. --------------------------------------
leader=$other
restarts() { k -n $ns get pod "$leader" -o jsonpath="{.status.containerStatuses[?(@.name==\"$1\")].restartCount}"; }
before=$(restarts corvane)
id=$(k -n $ns get pod "$leader" -o jsonpath='{.status.containerStatuses[?(@.name=="csi-driver")].containerID}')
$CTR tasks kill -s KILL "${id#containerd://}" >/dev/null 2>&1 || fail "c) could not kill the driver ($id)"
k -n $ns annotate --overwrite pvc data disk.csi.example/iops=6000 >/dev/null
wait_for 90 restarted "$leader" "$before" || fail "c) corvane was not restarted"
msg=$(k -n $ns get pod "$leader" -o jsonpath='{.status.containerStatuses[?(@.name=="corvane")].lastState.terminated.message}')
code=$(k -n $ns get pod "$leader" -o jsonpath='{.status.containerStatuses[?(@.name=="corvane")].lastState.terminated.exitCode}')
[ "$msg" = "Lost connection to CSI driver, exiting" ] || fail "c) corvane's termination message: '$msg'"
[ "$code" = 1 ] || fail "c) corvane exited with $code, not 1"
wait_for 90 pv_has 6000 || fail "c) the request whose call failed was not applied after the restart"
[ "$(calls vol-data 6000)" = 1 ] || fail "c) the driver got $(calls vol-data 6000) calls for iops 6000, not 1"
note "c) passed: corvane exited 1 with its message, restarted, iops 6000 applied"

# --- d) metrics through the API server's proxy. ----------------------------
k kustomize "$src/deploy/overlays/metrics" | python3 -c '
import sys, yaml
for doc in yaml.safe_load_all(sys.stdin):
    if doc and doc["kind"] == "Service":
        doc["metadata"]["namespace"] = sys.argv[1]
        doc["spec"]["selector"] = {"app": "disk-csi-controller"}
        print(yaml.safe_dump(doc))' $ns >"$work/service.yaml"
k apply -f "$work/service.yaml" >/dev/null
service=$(python3 -c 'import sys, yaml; d = yaml.safe_load(open(sys.argv[1])); print("%s:%s" % (d["metadata"]["name"], d["spec"]["ports"][0]["port"]))' "$work/service.yaml")
out=$(k get --raw "/api/v1/namespaces/$ns/pods/$leader:8080/proxy/metrics") || fail "d) no metrics from the pod $leader"
grep -q '^# TYPE ' <<<"$out" || fail "d) the pod's metrics: $(head -c 300 <<<"$out")"
wait_for 30 k get --raw "/api/v1/namespaces/$ns/services/$service/proxy/metrics" || fail "d) no metrics from the Service $service"
out=$(k get --raw "/api/v1/namespaces/$ns/services/$service/proxy/metrics")
grep -q '^# TYPE ' <<<"$out" || fail "d) the Service's metrics: $(head -c 300 <<<"$out")"
note "d) passed: metrics of $leader and of $service"

# --- e) kubectl corvane status. ----------------------------------------------
out=$("$build/cmd/kubectl-corvane/kubectl-corvane" -n $ns status 2>&1) || fail "e) kubectl corvane status: $out"
grep -q data <<<"$out" || fail "e) kubectl corvane status does not show the claim: $out"
note "e) passed: $(tr '\n' ' ' <<<"$out" | cut -c1-200)"
echo "$test_name: passed"
