#include "pkg/kubeobjects/well_known.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::kube {
namespace {

// Every text is found at its own index (a text listed twice would not be),
// and the annotations that provisioning and binding write are in the table,
// so that they take one byte in Annotations.
TEST(WellKnownTest, IndexesReadBackAndHoldTheProvisioningAnnotations) {
  const auto texts = WellKnownTexts();
  ASSERT_GE(texts.size(), kPackedWellKnown);
  ASSERT_LE(texts.size(), 256u);
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(std::string(texts[i]));
    EXPECT_EQ(WellKnownIndex(texts[i]), int(i));
  }
  for (std::string_view key :
       {kAnnDynamicallyProvisioned, kAnnBindCompleted, kAnnBoundByController, kAnnMigratedTo,
        kAnnStorageProvisioner, kAnnBetaStorageProvisioner, kAnnSelectedNode,
        kAnnDeletionSecretName, kAnnDeletionSecretNamespace, kAnnLastAppliedConfiguration}) {
    SCOPED_TRACE(std::string(key));
    EXPECT_GE(WellKnownIndex(key), 0);
  }
  EXPECT_EQ(WellKnownIndex("pv.kubernetes.io/provisioned-byz"), -1);
  EXPECT_EQ(WellKnownIndex(""), -1);
}

}  // namespace
}  // namespace corvane::kube
