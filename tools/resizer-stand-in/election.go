package main

import (
	"context"
	"errors"
	"time"

	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	coordinationclient "k8s.io/client-go/kubernetes/typed/coordination/v1"
	"k8s.io/client-go/tools/leaderelection"
	"k8s.io/client-go/tools/leaderelection/resourcelock"
	"k8s.io/klog/v2"
)

// errLostLeadership: this process led and another holder has the Lease now
// (or it could not renew it within the renew deadline).
var errLostLeadership = errors.New("stopped leading")

// election is the external-resizer's leader election: client-go's elector
// on a Lease, the code production runs.
type election struct {
	leases        coordinationclient.LeasesGetter
	namespace     string
	leaseName     string
	identity      string
	leaseDuration time.Duration
	renewDeadline time.Duration
	retryPeriod   time.Duration
	// Records the elector's events on the Lease ("became leader"); nil
	// records none.
	recorder resourcelock.EventRecorder
}

// run takes part in the election until ctx ends (nil) or leadership is lost
// (errLostLeadership). The Lease is never released: when ctx ends it keeps
// this holder until it expires, so that a stopped leader hands over only
// after the lease duration, as the sidecar does.
func (e election) run(ctx context.Context) error {
	lock := &resourcelock.LeaseLock{
		LeaseMeta: metav1.ObjectMeta{Name: e.leaseName, Namespace: e.namespace},
		Client:    e.leases,
		LockConfig: resourcelock.ResourceLockConfig{
			Identity:      e.identity,
			EventRecorder: e.recorder,
		},
	}
	elector, err := leaderelection.NewLeaderElector(leaderelection.LeaderElectionConfig{
		Lock:            lock,
		Name:            e.leaseName,
		LeaseDuration:   e.leaseDuration,
		RenewDeadline:   e.renewDeadline,
		RetryPeriod:     e.retryPeriod,
		ReleaseOnCancel: false,
		Callbacks: leaderelection.LeaderCallbacks{
			OnStartedLeading: func(context.Context) {
				klog.InfoS("Became leader", "lease", klog.KRef(e.namespace, e.leaseName), "identity", e.identity)
			},
			OnStoppedLeading: func() {},
			OnNewLeader: func(identity string) {
				klog.InfoS("New leader detected", "lease", klog.KRef(e.namespace, e.leaseName), "leader", identity)
			},
		},
	})
	if err != nil {
		return err
	}
	// Run returns when ctx ends or, once leading, when renewing fails.
	elector.Run(ctx)
	if ctx.Err() != nil {
		return nil
	}
	return errLostLeadership
}
