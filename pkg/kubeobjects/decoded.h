// What the readers of the typed objects share (objects.cc reads JSON,
// objects_protobuf.cc protobuf): the fields found before an object is built,
// the in-tree sources the read form keeps, and the step that builds the
// object, so that both encodings give the same object. Internal to
// pkg/kubeobjects.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/kubeobjects/annotations.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::kube::internal {

constexpr int kMaxTexts = 8;

// The volume sources of the in-tree plugins that CSI drivers replaced: the
// ones the modifier's in-tree translation knows.
constexpr std::string_view kInTreeSources[] = {
    "awsElasticBlockStore", "gcePersistentDisk", "azureDisk",      "azureFile",
    "cinder",               "vsphereVolume",     "portworxVolume",
};
// The labels and annotations that translation reads besides the source.
constexpr std::string_view kInTreeLabels[] = {"failure-domain.beta.kubernetes.io/zone",
                                              "topology.kubernetes.io/zone"};
constexpr std::string_view kInTreeAnnotation = "kubernetes.io/azure-file-resource-group";

// What decoding found, before the object is built. Kept per thread, so that
// decoding leaves no freed blocks between the kept ones.
struct decoded {
  std::string texts[kMaxTexts];  // by the kind's text ids
  uint8_t flags = 0;             // of the kind
  // The read form: those under the prefix and, on a volume, the resource
  // group of an in-tree source (dropped when it has none).
  Annotations annotations;
  // Of the read form of a volume: its in-tree source (one of kInTreeSources)
  // as JSON, and its labels as a JSON object (those of kInTreeLabels are
  // read from it).
  std::string_view inTreeSource;
  std::string inTreeJson;
  std::string labelsJson;

  void Clear() {
    for (auto& t : texts) Reset(&t);
    flags = 0;
    annotations = Annotations();
    inTreeSource = {};
    Reset(&inTreeJson);
    Reset(&labelsJson);
  }
  // Empties `s`; a large one must not pin its size in every thread.
  static void Reset(std::string* s) {
    if (s->capacity() > 4096) {
      std::string().swap(*s);
    } else {
      s->clear();
    }
  }
};

// The thread's own, cleared.
decoded& ThreadDecoded();

// Builds the object in the read form from what was found (taking its
// annotations).
base::Error FinishReadForm(decoded* found, std::shared_ptr<PersistentVolume>* out);
base::Error FinishReadForm(decoded* found, std::shared_ptr<PersistentVolumeClaim>* out);

}  // namespace corvane::kube::internal
