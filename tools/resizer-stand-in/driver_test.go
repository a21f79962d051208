package main

import (
	"context"
	"net"
	"path/filepath"
	"strings"
	"testing"
	"time"

	"github.com/container-storage-interface/spec/lib/go/csi"
	"google.golang.org/grpc"
)

type identityServer struct {
	csi.UnimplementedIdentityServer
	name string
}

func (s identityServer) GetPluginInfo(context.Context, *csi.GetPluginInfoRequest) (*csi.GetPluginInfoResponse, error) {
	return &csi.GetPluginInfoResponse{Name: s.name, VendorVersion: "v1"}, nil
}

// serve starts an Identity server on a Unix socket at path after delay.
func serve(t *testing.T, path, name string, delay time.Duration) {
	t.Helper()
	server := grpc.NewServer()
	csi.RegisterIdentityServer(server, identityServer{name: name})
	started := make(chan struct{})
	go func() {
		defer close(started)
		time.Sleep(delay)
		l, err := net.Listen("unix", path)
		if err != nil {
			t.Errorf("listen: %v", err)
			return
		}
		go server.Serve(l)
	}()
	t.Cleanup(func() {
		<-started
		server.Stop()
	})
}

func TestDriverNameWaitsForTheDriver(t *testing.T) {
	path := filepath.Join(t.TempDir(), "csi.sock")
	// The driver's container starts after this one: its socket appears late.
	serve(t, path, "disk.csi.example", 300*time.Millisecond)
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	got, err := driverName(ctx, "unix://"+path, 100*time.Millisecond, 20*time.Millisecond)
	if err != nil || got != "disk.csi.example" {
		t.Fatalf("driverName = %q, %v; want disk.csi.example", got, err)
	}
}

func TestDriverNameErrors(t *testing.T) {
	path := filepath.Join(t.TempDir(), "csi.sock")
	serve(t, path, "", 0)
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	if _, err := driverName(ctx, path, time.Second, 20*time.Millisecond); err == nil ||
		!strings.Contains(err.Error(), "empty name") {
		t.Errorf("driverName with an empty name: err = %v, want one about the empty name", err)
	}

	// No driver at all: it tries until its context ends, then says so.
	ctx, cancel = context.WithTimeout(context.Background(), 300*time.Millisecond)
	defer cancel()
	missing := filepath.Join(t.TempDir(), "none.sock")
	if _, err := driverName(ctx, missing, 50*time.Millisecond, 20*time.Millisecond); err == nil ||
		!strings.Contains(err.Error(), missing) {
		t.Errorf("driverName without a driver: err = %v, want one naming the socket", err)
	}
}
