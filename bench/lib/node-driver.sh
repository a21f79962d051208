# Sourced by the node benchmarks: a CSI driver's controller Deployment on
# the test node (the sample driver as root with a group-writable socket, the
# resizer stand-in), with corvane added by the Component of deploy/.
#
#   write_driver_install DIR NAMESPACE REPLICAS VERSION [PATCH-FILE...]
#
# writes DIR/kustomization.yaml and what it lists (`kubectl apply -k DIR`);
# each PATCH-FILE, in DIR, is a strategic-merge patch applied after the
# Component. ROOT must name the checkout.
write_driver_install() {
  local dir=$1 ns=$2 replicas=$3 version=$4
  shift 4
  mkdir -p "$dir"
  cat >"$dir/driver.yaml" <<YAML
apiVersion: v1
kind: Namespace
metadata: {name: $ns}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: disk-csi-controller, namespace: $ns}
---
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
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: disk-csi-controller, namespace: $ns}
spec:
  replicas: $replicas
  selector: {matchLabels: {app: disk-csi-controller}}
  template:
    metadata: {labels: {app: disk-csi-controller}}
    spec:
      serviceAccountName: disk-csi-controller
      securityContext: {fsGroup: 65532}
      containers:
        - name: csi-driver
          image: localhost/sample-driver:$version
          args: [--endpoint=/csi/csi.sock, --name=disk.csi.example, --socket-mode=0660, --quiet]
          securityContext: {runAsUser: 0, runAsGroup: 0}
          volumeMounts: [{name: socket-dir, mountPath: /csi}]
        - name: csi-resizer
          image: corvane.test/resizer-stand-in:1
          args: [--csi-address=/csi/csi.sock, --leader-election, "--leader-election-namespace=\$(POD_NAMESPACE)"]
          env:
            - name: POD_NAMESPACE
              valueFrom: {fieldRef: {fieldPath: metadata.namespace}}
          securityContext: {runAsUser: 0, runAsGroup: 0}
          volumeMounts: [{name: socket-dir, mountPath: /csi}]
      volumes:
        - {name: socket-dir, emptyDir: {}}
YAML
  cat >"$dir/corvane-settings.yaml" <<YAML
apiVersion: v1
kind: ConfigMap
metadata:
  name: corvane-settings
  annotations: {config.kubernetes.io/local-config: "true"}
data: {socketVolume: socket-dir, socketMountPath: /csi, csiAddress: /csi/csi.sock}
YAML
  local patches="" p
  for p in "$@"; do patches="$patches{path: $p}, "; done
  cat >"$dir/kustomization.yaml" <<YAML
apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
resources: [driver.yaml, corvane-settings.yaml]
components: [$(python3 -c 'import os, sys; print(os.path.relpath(sys.argv[1], sys.argv[2]))' "$root/deploy/components/corvane" "$dir")]
patches: [${patches%, }]
images:
  - {name: example.com/corvane, newName: localhost/corvane, newTag: "$version"}
YAML
}
