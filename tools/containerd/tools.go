//go:build tools

// Package containerd pins the container runtime of the test node: containerd,
// its runc shim and ctr are built from this module with `go build`.
package containerd

import (
	_ "github.com/containerd/containerd/v2/cmd/containerd"
	_ "github.com/containerd/containerd/v2/cmd/containerd-shim-runc-v2"
	_ "github.com/containerd/containerd/v2/cmd/ctr"
)
