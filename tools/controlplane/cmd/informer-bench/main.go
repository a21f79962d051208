// Command informer-bench loads a cluster with bound PV/PVC pairs and measures
// client-go's shared informers for PVs and PVCs on it: the time until both
// are synced, the memory they hold and the CPU they use, then the same
// process idle. bench/informers/run runs it beside corvane's own watch
// caches on the same data.
//
//	informer-bench load -kubeconfig F -namespace NS -start K -pairs N [-driver D]
//	informer-bench informers -kubeconfig F -expect N [-idle-before S] [-idle-after S]
//	                         [-strip-managed-fields] [-protobuf]
//
// `informers` prints one JSON object: the sync time and three samples of the
// process (before the informers start, right after sync, after the idle
// period), and a fourth after a forced collection that returns free memory to
// the system.
package main

import (
	"bufio"
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"runtime"
	"runtime/debug"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	"k8s.io/apimachinery/pkg/api/meta"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/util/uuid"
	"k8s.io/client-go/informers"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/rest"
	"k8s.io/client-go/tools/cache"
	"k8s.io/client-go/tools/clientcmd"
	"k8s.io/client-go/util/flowcontrol"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: informer-bench load|informers [flags]")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "load":
		err = load(os.Args[2:])
	case "informers":
		err = measureInformers(os.Args[2:])
	default:
		err = fmt.Errorf("unknown command %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "informer-bench:", err)
		os.Exit(1)
	}
}

func restConfig(kubeconfig string, protobuf bool) (*rest.Config, error) {
	cfg, err := clientcmd.BuildConfigFromFlags("", kubeconfig)
	if err != nil {
		return nil, err
	}
	if protobuf {
		cfg.ContentType = "application/vnd.kubernetes.protobuf"
		cfg.AcceptContentTypes = "application/vnd.kubernetes.protobuf,application/json"
	}
	return cfg, nil
}

// --- load ---

// load creates pairs start..start+pairs-1: the claim naming its volume, the
// volume bound to the claim's uid (as a provisioner leaves it) and both
// statuses Bound, as the PV controller sets them. Many requests run at once, without throttle.
func load(args []string) error {
	fs := flag.NewFlagSet("load", flag.ExitOnError)
	kubeconfig := fs.String("kubeconfig", "", "admin kubeconfig")
	ns := fs.String("namespace", "bench", "namespace of the claims (created if missing)")
	start := fs.Int("start", 0, "index of the first pair")
	pairs := fs.Int("pairs", 1000, "pairs to create")
	driver := fs.String("driver", "disk.csi.example", "CSI driver of the volumes")
	workers := fs.Int("workers", 48, "requests at once")
	fs.Parse(args)

	cfg, err := restConfig(*kubeconfig, true)
	if err != nil {
		return err
	}
	cfg.RateLimiter = flowcontrol.NewFakeAlwaysRateLimiter()
	cfg.Timeout = 60 * time.Second
	cs, err := kubernetes.NewForConfig(cfg)
	if err != nil {
		return err
	}
	ctx := context.Background()
	_, err = cs.CoreV1().Namespaces().Create(ctx, &corev1.Namespace{ObjectMeta: metav1.ObjectMeta{Name: *ns}}, metav1.CreateOptions{})
	if err != nil && !apierrors.IsAlreadyExists(err) {
		return fmt.Errorf("namespace %s: %w", *ns, err)
	}

	began := time.Now()
	next := int64(*start - 1)
	end := int64(*start + *pairs)
	var failed atomic.Value
	var wg sync.WaitGroup
	for w := 0; w < *workers; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for {
				i := atomic.AddInt64(&next, 1)
				if i >= end || failed.Load() != nil {
					return
				}
				if err := createPair(ctx, cs, *ns, *driver, int(i)); err != nil {
					failed.Store(fmt.Errorf("pair %d: %w", i, err))
					return
				}
			}
		}()
	}
	wg.Wait()
	if err, _ := failed.Load().(error); err != nil {
		return err
	}
	fmt.Fprintf(os.Stderr, "informer-bench: %d pairs created in %.1f s\n", *pairs, time.Since(began).Seconds())
	return nil
}

// retry repeats a request the server turned away for load (429, time-outs).
func retry(f func() error) error {
	var err error
	for attempt := 0; attempt < 10; attempt++ {
		if err = f(); err == nil || !(apierrors.IsTooManyRequests(err) || apierrors.IsServerTimeout(err) || apierrors.IsTimeout(err)) {
			return err
		}
		time.Sleep(time.Duration(attempt+1) * 200 * time.Millisecond)
	}
	return err
}

func createPair(ctx context.Context, cs kubernetes.Interface, ns, driver string, i int) error {
	claimName := fmt.Sprintf("data-%d", i)
	size := resource.MustParse("10Gi")
	fsMode := corev1.PersistentVolumeFilesystem
	class := "fast-ssd"
	// The volume's name is known before the claim exists, so the claim is
	// created with it and needs no update of its spec.
	pvName := "pvc-" + string(uuid.NewUUID())
	claim := &corev1.PersistentVolumeClaim{
		ObjectMeta: metav1.ObjectMeta{
			Name:      claimName,
			Namespace: ns,
			Labels:    map[string]string{"app.kubernetes.io/name": "db", "app.kubernetes.io/instance": fmt.Sprintf("db-%d", i/10)},
			Annotations: map[string]string{
				"pv.kubernetes.io/bind-completed":               "yes",
				"pv.kubernetes.io/bound-by-controller":          "yes",
				"volume.beta.kubernetes.io/storage-provisioner": driver,
				"volume.kubernetes.io/storage-provisioner":      driver,
				"volume.kubernetes.io/selected-node":            fmt.Sprintf("node-%d", i%100),
			},
		},
		Spec: corev1.PersistentVolumeClaimSpec{
			AccessModes:      []corev1.PersistentVolumeAccessMode{corev1.ReadWriteOnce},
			Resources:        corev1.VolumeResourceRequirements{Requests: corev1.ResourceList{corev1.ResourceStorage: size}},
			StorageClassName: &class,
			VolumeMode:       &fsMode,
			VolumeName:       pvName,
		},
	}
	var err error
	var stored *corev1.PersistentVolumeClaim
	if err = retry(func() error {
		stored, err = cs.CoreV1().PersistentVolumeClaims(ns).Create(ctx, claim, metav1.CreateOptions{})
		return err
	}); err != nil {
		return err
	}
	pv := &corev1.PersistentVolume{
		ObjectMeta: metav1.ObjectMeta{
			Name:   pvName,
			Labels: map[string]string{"topology.kubernetes.io/zone": "eu-west-1a"},
			Annotations: map[string]string{
				"pv.kubernetes.io/provisioned-by":                            driver,
				"pv.kubernetes.io/bound-by-controller":                       "yes",
				"volume.kubernetes.io/provisioner-deletion-secret-name":      "",
				"volume.kubernetes.io/provisioner-deletion-secret-namespace": "",
			},
			Finalizers: []string{"external-provisioner.volume.kubernetes.io/finalizer", "external-attacher/" + strings.ReplaceAll(driver, ".", "-")},
		},
		Spec: corev1.PersistentVolumeSpec{
			AccessModes: []corev1.PersistentVolumeAccessMode{corev1.ReadWriteOnce},
			Capacity:    corev1.ResourceList{corev1.ResourceStorage: size},
			ClaimRef: &corev1.ObjectReference{
				APIVersion: "v1", Kind: "PersistentVolumeClaim", Namespace: ns, Name: claimName,
				UID: stored.UID, ResourceVersion: stored.ResourceVersion,
			},
			PersistentVolumeSource: corev1.PersistentVolumeSource{CSI: &corev1.CSIPersistentVolumeSource{
				Driver:       driver,
				VolumeHandle: fmt.Sprintf("vol-%08x-%d", i*2654435761%(1<<32), i),
				FSType:       "ext4",
				VolumeAttributes: map[string]string{
					"storage.kubernetes.io/csiProvisionerIdentity": "1709280000000-8081-" + driver,
					"type": "gp3",
				},
			}},
			NodeAffinity: &corev1.VolumeNodeAffinity{Required: &corev1.NodeSelector{NodeSelectorTerms: []corev1.NodeSelectorTerm{{
				MatchExpressions: []corev1.NodeSelectorRequirement{{Key: "topology.kubernetes.io/zone", Operator: corev1.NodeSelectorOpIn, Values: []string{"eu-west-1a"}}},
			}}}},
			PersistentVolumeReclaimPolicy: corev1.PersistentVolumeReclaimDelete,
			StorageClassName:              class,
			VolumeMode:                    &fsMode,
		},
	}
	var storedPV *corev1.PersistentVolume
	if err = retry(func() error {
		storedPV, err = cs.CoreV1().PersistentVolumes().Create(ctx, pv, metav1.CreateOptions{})
		return err
	}); err != nil {
		return err
	}
	storedPV.Status.Phase = corev1.VolumeBound
	if err = retry(func() error {
		_, err = cs.CoreV1().PersistentVolumes().UpdateStatus(ctx, storedPV, metav1.UpdateOptions{})
		return err
	}); err != nil {
		return err
	}
	stored.Spec.VolumeName = pvName
	if err = retry(func() error {
		stored, err = cs.CoreV1().PersistentVolumeClaims(ns).Update(ctx, stored, metav1.UpdateOptions{})
		return err
	}); err != nil {
		return err
	}
	stored.Status = corev1.PersistentVolumeClaimStatus{
		Phase:       corev1.ClaimBound,
		AccessModes: []corev1.PersistentVolumeAccessMode{corev1.ReadWriteOnce},
		Capacity:    corev1.ResourceList{corev1.ResourceStorage: size},
	}
	return retry(func() error {
		_, err = cs.CoreV1().PersistentVolumeClaims(ns).UpdateStatus(ctx, stored, metav1.UpdateOptions{})
		return err
	})
}

// --- informers ---

// sample is what the process holds and has used at one moment.
type sample struct {
	RSS     int64   `json:"rss"`     // bytes resident
	Private int64   `json:"private"` // bytes resident and not shared (Private_Clean + Private_Dirty)
	CPU     float64 `json:"cpu"`     // user + system seconds since the start
}

func takeSample() sample {
	var s sample
	f, err := os.Open("/proc/self/smaps_rollup")
	if err == nil {
		sc := bufio.NewScanner(f)
		for sc.Scan() {
			fields := strings.Fields(sc.Text())
			if len(fields) < 2 {
				continue
			}
			kb, _ := strconv.ParseInt(fields[1], 10, 64)
			switch fields[0] {
			case "Rss:":
				s.RSS = kb * 1024
			case "Private_Clean:", "Private_Dirty:":
				s.Private += kb * 1024
			}
		}
		f.Close()
	}
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	s.CPU = float64(ru.Utime.Nano()+ru.Stime.Nano()) / 1e9
	return s
}

// stripManagedFields is the transform many controllers install: the cache
// keeps no managedFields, which a controller never reads.
func stripManagedFields(obj any) (any, error) {
	if m, err := meta.Accessor(obj); err == nil {
		m.SetManagedFields(nil)
	}
	return obj, nil
}

func measureInformers(args []string) error {
	fs := flag.NewFlagSet("informers", flag.ExitOnError)
	kubeconfig := fs.String("kubeconfig", "", "kubeconfig")
	expect := fs.Int("expect", 0, "objects of each kind the caches must hold once synced")
	idleBefore := fs.Duration("idle-before", 2*time.Second, "wait before the informers start")
	idleAfter := fs.Duration("idle-after", 60*time.Second, "idle period after sync")
	strip := fs.Bool("strip-managed-fields", false, "drop managedFields before caching, as controllers often do")
	protobuf := fs.Bool("protobuf", false, "ask for protobuf instead of JSON")
	fs.Parse(args)

	cfg, err := restConfig(*kubeconfig, *protobuf)
	if err != nil {
		return err
	}
	cs, err := kubernetes.NewForConfig(cfg)
	if err != nil {
		return err
	}
	var opts []informers.SharedInformerOption
	if *strip {
		opts = append(opts, informers.WithTransform(stripManagedFields))
	}
	factory := informers.NewSharedInformerFactoryWithOptions(cs, 0, opts...)
	pvs := factory.Core().V1().PersistentVolumes().Informer()
	pvcs := factory.Core().V1().PersistentVolumeClaims().Informer()

	time.Sleep(*idleBefore)
	before := takeSample()
	stop := make(chan struct{})
	began := time.Now()
	factory.Start(stop)
	if !cache.WaitForCacheSync(stop, pvs.HasSynced, pvcs.HasSynced) {
		return fmt.Errorf("caches did not sync")
	}
	syncSeconds := time.Since(began).Seconds()
	synced := takeSample()
	if n, m := len(pvs.GetStore().ListKeys()), len(pvcs.GetStore().ListKeys()); *expect > 0 && (n != *expect || m != *expect) {
		return fmt.Errorf("caches hold %d PVs and %d PVCs, want %d of each", n, m, *expect)
	}
	time.Sleep(*idleAfter)
	idle := takeSample()
	runtime.GC()
	debug.FreeOSMemory()
	trimmed := takeSample()
	close(stop)

	out := map[string]any{
		"objects": 2 * *expect, "sync_seconds": syncSeconds,
		"before": before, "synced": synced, "idle": idle, "trimmed": trimmed,
		"idle_seconds": idleAfter.Seconds(),
	}
	return json.NewEncoder(os.Stdout).Encode(out)
}
