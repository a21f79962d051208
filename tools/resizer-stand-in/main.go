// resizer-stand-in does what the external-resizer sidecar does for
// leadership, and nothing else, so that tests run corvane beside a Lease
// written the way production writes it: it asks the driver on --csi-address
// for its name (CSI Identity GetPluginInfo), then, with --leader-election,
// takes part in client-go's leader election on the Lease
// external-resizer-<driver name> in its namespace, as the pod's host name,
// with the pod's own ServiceAccount token. It keeps the Lease when it is
// stopped (the Lease expires after its duration) and exits with status 1
// when it loses leadership. It resizes nothing.
package main

import (
	"context"
	"flag"
	"fmt"
	"os"
	"os/signal"
	"strings"
	"syscall"
	"time"

	coordinationv1 "k8s.io/api/coordination/v1"
	corev1 "k8s.io/api/core/v1"
	"k8s.io/apimachinery/pkg/runtime"
	coordinationclient "k8s.io/client-go/kubernetes/typed/coordination/v1"
	typedcorev1 "k8s.io/client-go/kubernetes/typed/core/v1"
	"k8s.io/client-go/rest"
	"k8s.io/client-go/tools/clientcmd"
	"k8s.io/client-go/tools/record"
	"k8s.io/klog/v2"
)

// The pod's namespace, where the kubelet puts it beside the token.
const inClusterNamespaceFile = "/var/run/secrets/kubernetes.io/serviceaccount/namespace"

type options struct {
	csiAddress     string
	kubeconfig     string
	leaderElection bool
	namespace      string
	leaseDuration  time.Duration
	renewDeadline  time.Duration
	retryPeriod    time.Duration
	timeout        time.Duration
}

// parseFlags reads the sidecar's flags. Those about resizing are accepted
// so that a Deployment written for the sidecar runs unchanged, and ignored.
func parseFlags(args []string) (options, error) {
	var o options
	fs := flag.NewFlagSet("resizer-stand-in", flag.ContinueOnError)
	klog.InitFlags(fs) // --v and the other logging flags
	fs.StringVar(&o.csiAddress, "csi-address", "/run/csi/socket", "the CSI driver's Unix socket")
	fs.StringVar(&o.kubeconfig, "kubeconfig", "", "a kubeconfig file (default: the pod's in-cluster configuration)")
	fs.BoolVar(&o.leaderElection, "leader-election", false, "take part in leader election")
	fs.StringVar(&o.namespace, "leader-election-namespace", "", "the Lease's namespace (default: the pod's)")
	fs.DurationVar(&o.leaseDuration, "leader-election-lease-duration", 15*time.Second, "how long a Lease holds without renewal")
	fs.DurationVar(&o.renewDeadline, "leader-election-renew-deadline", 10*time.Second, "how long the leader tries to renew before it gives up")
	fs.DurationVar(&o.retryPeriod, "leader-election-retry-period", 5*time.Second, "the time between tries to acquire or renew")
	fs.DurationVar(&o.timeout, "timeout", 10*time.Second, "the bound of each call to the driver")
	fs.Bool("handle-volume-inuse-error", true, "ignored")
	fs.String("http-endpoint", "", "ignored")
	fs.String("metrics-address", "", "ignored")
	fs.String("metrics-path", "/metrics", "ignored")
	fs.Int("workers", 10, "ignored")
	if err := fs.Parse(args); err != nil {
		return o, err
	}
	if fs.NArg() > 0 {
		return o, fmt.Errorf("unexpected arguments: %s", strings.Join(fs.Args(), " "))
	}
	return o, nil
}

func clientConfig(kubeconfig string) (*rest.Config, error) {
	if kubeconfig != "" {
		return clientcmd.BuildConfigFromFlags("", kubeconfig)
	}
	return rest.InClusterConfig()
}

func namespaceOf(o options) (string, error) {
	if o.namespace != "" {
		return o.namespace, nil
	}
	b, err := os.ReadFile(inClusterNamespaceFile)
	if err != nil {
		return "", fmt.Errorf("no --leader-election-namespace and no pod namespace: %w", err)
	}
	return strings.TrimSpace(string(b)), nil
}

func fail(msg string, err error) {
	klog.ErrorS(err, msg)
	klog.FlushAndExit(klog.ExitFlushTimeout, 1)
}

func main() {
	o, err := parseFlags(os.Args[1:])
	if err != nil {
		os.Exit(2) // the flag package has said why
	}
	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGTERM, os.Interrupt)
	defer stop()

	driver, err := driverName(ctx, o.csiAddress, o.timeout, time.Second)
	if err != nil {
		if ctx.Err() != nil {
			return
		}
		fail("Failed to learn the driver's name", err)
	}
	klog.InfoS("CSI driver name", "driver", driver)
	if !o.leaderElection {
		klog.InfoS("Leader election is off; nothing to do until stopped")
		<-ctx.Done()
		return
	}

	config, err := clientConfig(o.kubeconfig)
	if err != nil {
		fail("Failed to configure the API client", err)
	}
	config.UserAgent = "resizer-stand-in"
	// Only the two API groups it writes: the whole clientset would make the
	// program several times larger.
	leases, err := coordinationclient.NewForConfig(config)
	if err != nil {
		fail("Failed to create the API client", err)
	}
	core, err := typedcorev1.NewForConfig(config)
	if err != nil {
		fail("Failed to create the API client", err)
	}
	namespace, err := namespaceOf(o)
	if err != nil {
		fail("Failed to find the Lease's namespace", err)
	}
	identity, err := os.Hostname()
	if err != nil {
		fail("Failed to read the host name", err)
	}
	name := leaseName(driver)

	// The elector's events are about the Lease.
	scheme := runtime.NewScheme()
	if err := coordinationv1.AddToScheme(scheme); err != nil {
		fail("Failed to build the event scheme", err)
	}
	broadcaster := record.NewBroadcaster()
	broadcaster.StartRecordingToSink(&typedcorev1.EventSinkImpl{Interface: core.Events(namespace)})
	recorder := broadcaster.NewRecorder(scheme, corev1.EventSource{Component: name + "/" + identity})

	klog.InfoS("Taking part in leader election", "lease", klog.KRef(namespace, name), "identity", identity)
	err = election{
		leases:        leases,
		namespace:     namespace,
		leaseName:     name,
		identity:      identity,
		leaseDuration: o.leaseDuration,
		renewDeadline: o.renewDeadline,
		retryPeriod:   o.retryPeriod,
		recorder:      recorder,
	}.run(ctx)
	if err != nil {
		fail("Lost leadership, exiting", err)
	}
	klog.InfoS("Stopping; the Lease keeps this holder until it expires", "lease", klog.KRef(namespace, name))
	klog.Flush()
}
