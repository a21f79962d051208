package main

import (
	"context"
	"errors"
	"fmt"
	"strings"
	"time"

	"github.com/container-storage-interface/spec/lib/go/csi"
	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/credentials/insecure"
	"google.golang.org/grpc/status"
	"k8s.io/klog/v2"
)

// socketTarget is the gRPC target of a --csi-address: a path, or a path
// with the "unix://" scheme.
func socketTarget(address string) string {
	return "unix://" + strings.TrimPrefix(address, "unix://")
}

// driverName asks the driver on the socket for its name with CSI Identity
// GetPluginInfo. The driver's container may start after this one, so until
// the socket answers it tries again every retry, each call bounded by
// timeout; it gives up only when ctx ends or the driver answers with an
// error other than "not there yet".
func driverName(ctx context.Context, address string, timeout, retry time.Duration) (string, error) {
	conn, err := grpc.NewClient(socketTarget(address), grpc.WithTransportCredentials(insecure.NewCredentials()))
	if err != nil {
		return "", fmt.Errorf("connecting to %s: %w", address, err)
	}
	defer conn.Close()
	identity := csi.NewIdentityClient(conn)
	for {
		callCtx, cancel := context.WithTimeout(ctx, timeout)
		info, err := identity.GetPluginInfo(callCtx, &csi.GetPluginInfoRequest{}, grpc.WaitForReady(true))
		cancel()
		switch code := status.Code(err); {
		case err == nil:
			if info.GetName() == "" {
				return "", errors.New("the driver reported an empty name")
			}
			return info.GetName(), nil
		case ctx.Err() != nil:
			return "", fmt.Errorf("asking the driver on %s for its name: %w", address, ctx.Err())
		case code == codes.Unavailable || code == codes.DeadlineExceeded:
			klog.InfoS("Still connecting", "address", socketTarget(address))
		default:
			return "", fmt.Errorf("GetPluginInfo on %s: %w", address, err)
		}
		select {
		case <-ctx.Done():
			return "", fmt.Errorf("asking the driver on %s for its name: %w", address, ctx.Err())
		case <-time.After(retry):
		}
	}
}
