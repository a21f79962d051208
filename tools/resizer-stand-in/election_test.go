package main

import (
	"context"
	"errors"
	"strconv"
	"testing"
	"time"

	coordinationv1 "k8s.io/api/coordination/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/runtime"
	"k8s.io/apimachinery/pkg/runtime/schema"
	"k8s.io/client-go/kubernetes/fake"
	k8stesting "k8s.io/client-go/testing"
)

// newClient is a fake clientset that checks resourceVersion on Lease
// updates as the API server does: the elector renews from its cached copy,
// and only the conflict tells it that another holder wrote the Lease.
func newClient() *fake.Clientset {
	client := fake.NewClientset()
	leases := schema.GroupVersionResource{Group: "coordination.k8s.io", Version: "v1", Resource: "leases"}
	client.PrependReactor("create", "leases", func(a k8stesting.Action) (bool, runtime.Object, error) {
		a.(k8stesting.CreateAction).GetObject().(*coordinationv1.Lease).ResourceVersion = "1"
		return false, nil, nil
	})
	client.PrependReactor("update", "leases", func(a k8stesting.Action) (bool, runtime.Object, error) {
		lease := a.(k8stesting.UpdateAction).GetObject().(*coordinationv1.Lease)
		stored, err := client.Tracker().Get(leases, lease.Namespace, lease.Name)
		if err != nil {
			return true, nil, err
		}
		current := stored.(*coordinationv1.Lease).ResourceVersion
		if lease.ResourceVersion != current {
			return true, nil, apierrors.NewConflict(leases.GroupResource(), lease.Name, nil)
		}
		n, _ := strconv.Atoi(current)
		lease.ResourceVersion = strconv.Itoa(n + 1)
		return false, nil, nil
	})
	return client
}

// Short settings, so that the tests take well under a second each.
func testElection(client *fake.Clientset, identity string) election {
	return election{
		leases:        client.CoordinationV1(),
		namespace:     "csi",
		leaseName:     "external-resizer-disk-csi-example",
		identity:      identity,
		leaseDuration: time.Second,
		renewDeadline: 500 * time.Millisecond,
		retryPeriod:   50 * time.Millisecond,
	}
}

func getLease(t *testing.T, client *fake.Clientset) *coordinationv1.Lease {
	t.Helper()
	lease, err := client.CoordinationV1().Leases("csi").Get(context.Background(), "external-resizer-disk-csi-example", metav1.GetOptions{})
	if err != nil {
		return nil
	}
	return lease
}

func holder(lease *coordinationv1.Lease) string {
	if lease == nil || lease.Spec.HolderIdentity == nil {
		return ""
	}
	return *lease.Spec.HolderIdentity
}

// waitFor polls cond for at most five seconds.
func waitFor(t *testing.T, what string, cond func() bool) {
	t.Helper()
	deadline := time.Now().Add(5 * time.Second)
	for !cond() {
		if time.Now().After(deadline) {
			t.Fatalf("timed out waiting for %s", what)
		}
		time.Sleep(10 * time.Millisecond)
	}
}

func start(ctx context.Context, e election) <-chan error {
	done := make(chan error, 1)
	go func() { done <- e.run(ctx) }()
	return done
}

func wait(t *testing.T, done <-chan error) error {
	t.Helper()
	select {
	case err := <-done:
		return err
	case <-time.After(5 * time.Second):
		t.Fatal("the election did not end")
		return nil
	}
}

// Stopped (SIGTERM), the leader leaves the Lease as it is: the holder stays
// until the Lease expires, and the election ends without an error.
func TestStoppedLeaderKeepsTheLease(t *testing.T) {
	client := newClient()
	ctx, cancel := context.WithCancel(context.Background())
	done := start(ctx, testElection(client, "pod-a"))
	waitFor(t, "pod-a to hold the Lease", func() bool { return holder(getLease(t, client)) == "pod-a" })
	lease := getLease(t, client)
	if lease.Spec.LeaseDurationSeconds == nil {
		t.Error("no leaseDurationSeconds")
	} else if *lease.Spec.LeaseDurationSeconds != 1 {
		t.Errorf("leaseDurationSeconds = %v, want 1", *lease.Spec.LeaseDurationSeconds)
	}
	cancel()
	if err := wait(t, done); err != nil {
		t.Fatalf("run after cancel = %v, want nil", err)
	}
	if got := holder(getLease(t, client)); got != "pod-a" {
		t.Errorf("holder after stop = %q, want pod-a (the Lease is kept)", got)
	}
}

// A leader whose Lease another holder has taken gives up after the renew
// deadline and reports the loss; a second candidate takes over a Lease whose
// holder has stopped once it expires.
func TestLeadershipMovesAndTheLoserEnds(t *testing.T) {
	client := newClient()
	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()
	doneA := start(ctx, testElection(client, "pod-a"))
	waitFor(t, "pod-a to hold the Lease", func() bool { return holder(getLease(t, client)) == "pod-a" })

	// Another holder writes itself in with a long duration.
	lease := getLease(t, client)
	other, seconds := "pod-b", int32(60)
	now := metav1.NewMicroTime(time.Now())
	lease.Spec.HolderIdentity, lease.Spec.LeaseDurationSeconds = &other, &seconds
	lease.Spec.AcquireTime, lease.Spec.RenewTime = &now, &now
	if _, err := client.CoordinationV1().Leases("csi").Update(ctx, lease, metav1.UpdateOptions{}); err != nil {
		t.Fatal(err)
	}
	if err := wait(t, doneA); !errors.Is(err, errLostLeadership) {
		t.Fatalf("run of the deposed leader = %v, want errLostLeadership", err)
	}

	// pod-b's Lease expires unrenewed: pod-c takes it.
	seconds = 1
	lease = getLease(t, client)
	lease.Spec.LeaseDurationSeconds = &seconds
	if _, err := client.CoordinationV1().Leases("csi").Update(ctx, lease, metav1.UpdateOptions{}); err != nil {
		t.Fatal(err)
	}
	start(ctx, testElection(client, "pod-c"))
	waitFor(t, "pod-c to take the expired Lease", func() bool { return holder(getLease(t, client)) == "pod-c" })
}
