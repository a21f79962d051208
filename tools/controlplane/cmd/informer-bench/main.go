// Command informer-bench loads a cluster with bound PV/PVC pairs and measures
// client-go's shared informers for PVs and PVCs on it: the time until both
// are synced, the memory they hold and the CPU they use, then the same
// process idle. bench/informers/run runs it beside corvane's own watch
// caches on the same data.
//
//	informer-bench load -kubeconfig F -namespace NS -start K -pairs N [-driver D]
//	                    [-annotated-percent P]
//	informer-bench informers -kubeconfig F -expect N [-idle-before S] [-idle-after S]
//	                         [-strip-managed-fields | -same-fields -driver D] [-protobuf | -json]
//	informer-bench streams -kubeconfig F -expect N [-idle-before S] [-idle-after S] [-json] [-no-gzip]
//
// `informers` prints one JSON object: the sync time and three samples of the
// process (before the informers start, right after sync, after the idle
// period), and a fourth after a forced collection that returns free memory to
// the system. client-go's typed clients ask for protobuf for the core kinds
// unless a content type is configured, so that is what the informers read.
// `streams` prints the same object for a client that reads both kinds'
// streamed lists (a watch with sendInitialEvents) up to their end bookmarks
// and keeps nothing: what the server itself needs to hand the objects out, in
// protobuf or (-json) in JSON, which corvane reads.
package main

import (
	"bufio"
	"bytes"
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"io"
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
	kruntime "k8s.io/apimachinery/pkg/runtime"
	"k8s.io/apimachinery/pkg/util/uuid"
	"k8s.io/apimachinery/pkg/watch"
	"k8s.io/client-go/informers"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/rest"
	"k8s.io/client-go/tools/cache"
	"k8s.io/client-go/tools/clientcmd"
	"k8s.io/client-go/util/flowcontrol"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: informer-bench load|informers|streams [flags]")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "load":
		err = load(os.Args[2:])
	case "informers":
		err = measureInformers(os.Args[2:])
	case "streams":
		err = measureStreams(os.Args[2:])
	default:
		err = fmt.Errorf("unknown command %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "informer-bench:", err)
		os.Exit(1)
	}
}

// restConfig builds the client's configuration; `jsonContent` has it ask for JSON
// (client-go's typed clients ask for protobuf for the core kinds unless told
// otherwise), `protobuf` configures protobuf explicitly.
func restConfig(kubeconfig string, protobuf, jsonContent bool) (*rest.Config, error) {
	cfg, err := clientcmd.BuildConfigFromFlags("", kubeconfig)
	if err != nil {
		return nil, err
	}
	if protobuf {
		cfg.ContentType = "application/vnd.kubernetes.protobuf"
		cfg.AcceptContentTypes = "application/vnd.kubernetes.protobuf,application/json"
	}
	if jsonContent {
		cfg.ContentType = "application/json"
		cfg.AcceptContentTypes = "application/json"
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
	annotated := fs.Int("annotated-percent", 0, "share of pairs whose claim and volume carry two annotations under the driver's prefix")
	fs.Parse(args)

	cfg, err := restConfig(*kubeconfig, true, false)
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
				if err := createPair(ctx, cs, *ns, *driver, int(i), annotatedPair(int(i), *annotated)); err != nil {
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

// annotatedPair spreads the annotated pairs evenly: pair i is one of them
// when the running count of percent/100 steps up at i.
func annotatedPair(i, percent int) bool {
	return (i+1)*percent/100 != i*percent/100
}

// driverAnnotations are two requests under the driver's prefix, as a user
// leaves them on a claim and corvane records them on its volume.
func driverAnnotations(driver string) map[string]string {
	return map[string]string{driver + "/iops": "4000", driver + "/throughput": "250"}
}

func createPair(ctx context.Context, cs kubernetes.Interface, ns, driver string, i int, annotated bool) error {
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
	if annotated {
		for k, v := range driverAnnotations(driver) {
			claim.Annotations[k] = v
		}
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
	if annotated {
		for k, v := range driverAnnotations(driver) {
			pv.Annotations[k] = v
		}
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

// underPrefix is the part of `annotations` whose keys lie under the driver's
// prefix ("<driver>/"); nil when none does, so most objects keep no map.
func underPrefix(annotations map[string]string, prefix string) map[string]string {
	var kept map[string]string
	for k, v := range annotations {
		if strings.HasPrefix(k, prefix) {
			if kept == nil {
				kept = map[string]string{}
			}
			kept[k] = v
		}
	}
	return kept
}

// keepCorvaneFields is a transform that keeps of each object what corvane's
// caches keep, in client-go's own types. A claim: its key (namespace, name),
// uid, resourceVersion, phase, volume name, volume-attributes-class name and
// its annotations under the driver's prefix. A volume: its name,
// resourceVersion, CSI driver and volume handle, volume-attributes-class
// name, its annotations under the prefix and any in-tree source (the
// modifier translates those to their CSI form).
func keepCorvaneFields(driver string) cache.TransformFunc {
	prefix := driver + "/"
	return func(obj any) (any, error) {
		switch o := obj.(type) {
		case *corev1.PersistentVolumeClaim:
			return &corev1.PersistentVolumeClaim{
				ObjectMeta: metav1.ObjectMeta{
					Name: o.Name, Namespace: o.Namespace, UID: o.UID, ResourceVersion: o.ResourceVersion,
					Annotations: underPrefix(o.Annotations, prefix),
				},
				Spec: corev1.PersistentVolumeClaimSpec{
					VolumeName:                o.Spec.VolumeName,
					VolumeAttributesClassName: o.Spec.VolumeAttributesClassName,
				},
				Status: corev1.PersistentVolumeClaimStatus{Phase: o.Status.Phase},
			}, nil
		case *corev1.PersistentVolume:
			src := o.Spec.PersistentVolumeSource
			kept := corev1.PersistentVolumeSource{
				AWSElasticBlockStore: src.AWSElasticBlockStore, GCEPersistentDisk: src.GCEPersistentDisk,
				AzureDisk: src.AzureDisk, AzureFile: src.AzureFile, Cinder: src.Cinder,
				VsphereVolume: src.VsphereVolume, PortworxVolume: src.PortworxVolume,
			}
			if src.CSI != nil {
				kept.CSI = &corev1.CSIPersistentVolumeSource{Driver: src.CSI.Driver, VolumeHandle: src.CSI.VolumeHandle}
			}
			return &corev1.PersistentVolume{
				ObjectMeta: metav1.ObjectMeta{
					Name: o.Name, ResourceVersion: o.ResourceVersion,
					Annotations: underPrefix(o.Annotations, prefix),
				},
				Spec: corev1.PersistentVolumeSpec{
					PersistentVolumeSource:    kept,
					VolumeAttributesClassName: o.Spec.VolumeAttributesClassName,
				},
			}, nil
		}
		// Tombstones and anything else pass unchanged.
		return obj, nil
	}
}

func measureInformers(args []string) error {
	fs := flag.NewFlagSet("informers", flag.ExitOnError)
	kubeconfig := fs.String("kubeconfig", "", "kubeconfig")
	expect := fs.Int("expect", 0, "objects of each kind the caches must hold once synced")
	idleBefore := fs.Duration("idle-before", 2*time.Second, "wait before the informers start")
	idleAfter := fs.Duration("idle-after", 60*time.Second, "idle period after sync")
	strip := fs.Bool("strip-managed-fields", false, "drop managedFields before caching, as controllers often do")
	protobuf := fs.Bool("protobuf", false, "configure protobuf explicitly (what the typed clients ask for anyway)")
	jsonContent := fs.Bool("json", false, "ask for JSON, as corvane does")
	same := fs.Bool("same-fields", false, "keep only the fields corvane's caches keep")
	driver := fs.String("driver", "disk.csi.example", "CSI driver whose annotation prefix -same-fields keeps")
	fs.Parse(args)
	if *strip && *same {
		return fmt.Errorf("-strip-managed-fields and -same-fields exclude each other")
	}

	if *protobuf && *jsonContent {
		return fmt.Errorf("-protobuf and -json exclude each other")
	}
	cfg, err := restConfig(*kubeconfig, *protobuf, *jsonContent)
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
	if *same {
		opts = append(opts, informers.WithTransform(keepCorvaneFields(*driver)))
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

// --- streams ---

// openStream opens a streamed list of `resource`: a watch with
// sendInitialEvents, in protobuf (as client-go's typed clients ask for core
// kinds) or JSON (as corvane asks).
func openStream(ctx context.Context, cs kubernetes.Interface, resource string, protobuf bool) (io.ReadCloser, error) {
	req := cs.CoreV1().RESTClient().Get().AbsPath("/api/v1", resource).
		Param("watch", "true").Param("sendInitialEvents", "true").
		Param("resourceVersionMatch", "NotOlderThan").Param("allowWatchBookmarks", "true")
	if protobuf {
		req = req.SetHeader("Accept", "application/vnd.kubernetes.protobuf;stream=watch")
	} else {
		req = req.SetHeader("Accept", "application/json")
	}
	body, err := req.Stream(ctx)
	if err != nil {
		return nil, fmt.Errorf("watch %s: %w", resource, err)
	}
	return body, nil
}

// protobufMagic begins every object the server writes in protobuf.
var protobufMagic = []byte("k8s\x00")

// unwrap returns the bytes inside the envelope of a protobuf-encoded object.
func unwrap(b []byte) ([]byte, error) {
	if !bytes.HasPrefix(b, protobufMagic) {
		return nil, fmt.Errorf("not a protobuf-encoded object")
	}
	var u kruntime.Unknown
	if err := u.Unmarshal(b[len(protobufMagic):]); err != nil {
		return nil, err
	}
	return u.Raw, nil
}

// readStreamProtobuf reads a protobuf watch stream (frames of a 4-byte
// length and the event) up to the end bookmark: each event's type is
// decoded, and a bookmark's object metadata.
func readStreamProtobuf(body io.Reader, resource string) (int, error) {
	r := bufio.NewReaderSize(body, 1<<20)
	var frame []byte
	objects := 0
	for {
		var size [4]byte
		if _, err := io.ReadFull(r, size[:]); err != nil {
			return objects, fmt.Errorf("%s: stream ended after %d objects before its end bookmark: %w", resource, objects, err)
		}
		n := int(size[0])<<24 | int(size[1])<<16 | int(size[2])<<8 | int(size[3])
		if cap(frame) < n {
			frame = make([]byte, n)
		}
		frame = frame[:n]
		if _, err := io.ReadFull(r, frame); err != nil {
			return objects, fmt.Errorf("%s: stream ended within an event: %w", resource, err)
		}
		// The event itself is written bare; the object inside it in its envelope.
		var ev metav1.WatchEvent
		if err := ev.Unmarshal(frame); err != nil {
			return objects, fmt.Errorf("%s: event: %w", resource, err)
		}
		if ev.Type != string(watch.Bookmark) {
			objects++
			continue
		}
		inner, err := unwrap(ev.Object.Raw)
		if err != nil {
			return objects, fmt.Errorf("%s: bookmark: %w", resource, err)
		}
		// Field 1 of every kind is its ObjectMeta, as in PartialObjectMetadata.
		var meta metav1.PartialObjectMetadata
		if err := meta.Unmarshal(inner); err != nil {
			return objects, fmt.Errorf("%s: bookmark: %w", resource, err)
		}
		if meta.Annotations[metav1.InitialEventsAnnotationKey] == "true" {
			return objects, nil
		}
	}
}

// readStream reads the streamed list of `resource` up to the bookmark that
// ends the initial events, keeping nothing, and returns the objects it
// carried.
func readStream(ctx context.Context, cs kubernetes.Interface, resource string, protobuf bool) (int, error) {
	body, err := openStream(ctx, cs, resource, protobuf)
	if err != nil {
		return 0, err
	}
	defer body.Close()
	if protobuf {
		return readStreamProtobuf(body, resource)
	}
	return readStreamJSON(body, resource)
}

// readStreamJSON reads a JSON watch stream (one event per line) up to the
// end bookmark; only bookmark lines are decoded.
func readStreamJSON(body io.Reader, resource string) (int, error) {
	r := bufio.NewReaderSize(body, 1<<20)
	objects := 0
	bookmark := []byte(`"type":"BOOKMARK"`)
	for {
		line, err := r.ReadSlice('\n')
		if err == bufio.ErrBufferFull {
			// A line longer than the buffer: an object, read on to its end.
			for err == bufio.ErrBufferFull {
				_, err = r.ReadSlice('\n')
			}
			objects++
			continue
		}
		if err != nil {
			return objects, fmt.Errorf("%s: stream ended after %d objects before its end bookmark: %w", resource, objects, err)
		}
		if !bytes.Contains(line[:min(len(line), 32)], bookmark) {
			objects++
			continue
		}
		var ev struct {
			Object struct {
				Metadata metav1.ObjectMeta `json:"metadata"`
			} `json:"object"`
		}
		if err := json.Unmarshal(line, &ev); err != nil {
			return objects, fmt.Errorf("%s: bookmark: %w", resource, err)
		}
		if ev.Object.Metadata.Annotations[metav1.InitialEventsAnnotationKey] == "true" {
			return objects, nil
		}
	}
}

// measureStreams reads the streamed lists of PVs and PVCs at once and keeps
// nothing: the floor that the server's own work sets for any cache.
func measureStreams(args []string) error {
	fs := flag.NewFlagSet("streams", flag.ExitOnError)
	kubeconfig := fs.String("kubeconfig", "", "kubeconfig")
	expect := fs.Int("expect", 0, "objects of each kind the streams must carry")
	idleBefore := fs.Duration("idle-before", 2*time.Second, "wait before the streams open")
	idleAfter := fs.Duration("idle-after", 5*time.Second, "idle period after both streams ended their initial events")
	jsonStreams := fs.Bool("json", false, "ask for JSON (as corvane does) instead of protobuf (as client-go does)")
	plain := fs.Bool("no-gzip", false, "do not offer gzip (the server compresses large answers and streams when offered)")
	fs.Parse(args)

	cfg, err := restConfig(*kubeconfig, false, false)
	if err != nil {
		return err
	}
	cfg.DisableCompression = *plain
	cs, err := kubernetes.NewForConfig(cfg)
	if err != nil {
		return err
	}
	time.Sleep(*idleBefore)
	before := takeSample()
	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()
	began := time.Now()
	resources := []string{"persistentvolumes", "persistentvolumeclaims"}
	counts := make([]int, len(resources))
	errs := make([]error, len(resources))
	var wg sync.WaitGroup
	for i, res := range resources {
		wg.Add(1)
		go func() {
			defer wg.Done()
			counts[i], errs[i] = readStream(ctx, cs, res, !*jsonStreams)
		}()
	}
	wg.Wait()
	syncSeconds := time.Since(began).Seconds()
	synced := takeSample()
	for i, res := range resources {
		if errs[i] != nil {
			return errs[i]
		}
		if *expect > 0 && counts[i] != *expect {
			return fmt.Errorf("the stream of %s carried %d objects, want %d", res, counts[i], *expect)
		}
	}
	time.Sleep(*idleAfter)
	idle := takeSample()
	runtime.GC()
	debug.FreeOSMemory()
	trimmed := takeSample()

	out := map[string]any{
		"objects": 2 * *expect, "sync_seconds": syncSeconds,
		"before": before, "synced": synced, "idle": idle, "trimmed": trimmed,
		"idle_seconds": idleAfter.Seconds(),
	}
	return json.NewEncoder(os.Stdout).Encode(out)
}
