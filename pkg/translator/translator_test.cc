/*
 * Checks the in-tree translation through two tables of JSON volume sources, one of sources that
 * translate and one of sources that are refused. Each row goes through PvWithSource, which decodes
 * it into a PersistentVolume, and then into TranslateInTreePVToCSI. The rows that translate run
 * twice, once per decode form, against the same expected driver and handle. The refused rows
 * compare the whole error text and check that no volume comes out. A separate test checks the
 * lookup of driver names.
 */
#include "pkg/translator/translator.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::translator {
namespace {

using nlohmann::json;

// Builds the volume by way of JSON text, so a test exercises the real decoder and can pick its
// options. `source` is placed in the spec under the key `field`. A volume that does not decode
// throws, because gtest's ASSERT macros cannot be used in a function that returns a value; gtest
// reports the exception as a failure of the running test.
std::shared_ptr<kube::PersistentVolume> PvWithSource(const std::string& field, json source,
                                                        json labels = json::object(),
                                                        json annotations = json::object(),
                                                        const kube::DecodeOptions& options = {}) {
  // Each inner list is a pair that starts with a string, which is what makes nlohmann::json build
  // objects here and not arrays.
  json j = {{"apiVersion", "v1"},
            {"kind", "PersistentVolume"},
            {"metadata", {{"name", "pv-1"}}},
            {"spec", {{"capacity", {{"storage", "1Gi"}}}, {field, source}}}};
  // A row's {} arrives as a null json, and empty() holds for null as well as for an empty object,
  // so the key is left out and never written as null.
  if (!labels.empty()) j["metadata"]["labels"] = labels;
  if (!annotations.empty()) j["metadata"]["annotations"] = annotations;
  std::shared_ptr<kube::PersistentVolume> pv;
  base::Error err = kube::PersistentVolume::FromJson(j.dump(), options, &pv);
  if (err) throw std::runtime_error(err.message());
  return pv;
}

TEST(TranslatorTest, DriverTable) {
  for (const char* name :
       {"ebs.csi.aws.com", "pd.csi.storage.gke.io", "disk.csi.azure.com", "file.csi.azure.com",
        "cinder.csi.openstack.org", "csi.vsphere.vmware.com", "pxd.portworx.com"}) {
    EXPECT_TRUE(IsMigratedCSIDriverByName(name)) << name;
  }
  // The match is exact: another case, a trailing space or the in-tree plugin's own name is not a
  // migrated driver.
  for (const char* name :
       {"", "disk.csi.example", "EBS.CSI.AWS.COM", "ebs.csi.aws.com ", "kubernetes.io/aws-ebs"}) {
    EXPECT_FALSE(IsMigratedCSIDriverByName(name)) << name;
  }
}

// The handle is derived from the source and, for some kinds, from labels or annotations. The zone
// label us-central1-a__us-central1-c lists two zones of one region and gives regions/us-central1,
// while a single zone gives zones/<zone>. For Azure files, azure-storage-account-acct1-secret
// yields the account acct1, whereas mysecret, which lacks that pattern, is used whole; a missing
// secret namespace becomes default and a missing resource group leaves its part empty.
TEST(TranslatorTest, HandlesPerSource) {
  struct {
    const char* name;
    std::string field;
    json source, labels, annotations;
    std::string driver, handle;
  } cases[] = {
      {"ebs bare id",
       "awsElasticBlockStore",
       {{"volumeID", "vol-0abc"}},
       {},
       {},
       "ebs.csi.aws.com",
       "vol-0abc"},
      {"ebs url",
       "awsElasticBlockStore",
       {{"volumeID", "aws://us-east-1a/vol-0abc"}},
       {},
       {},
       "ebs.csi.aws.com",
       "vol-0abc"},
      {"ebs url without zone",
       "awsElasticBlockStore",
       {{"volumeID", "aws:///vol-0abc"}},
       {},
       {},
       "ebs.csi.aws.com",
       "vol-0abc"},
      {"gce zonal",
       "gcePersistentDisk",
       {{"pdName", "disk-1"}, {"partition", 1}},
       {{"topology.kubernetes.io/zone", "us-central1-a"}},
       {},
       "pd.csi.storage.gke.io",
       "projects/UNSPECIFIED/zones/us-central1-a/disks/disk-1"},
      {"gce beta label first",
       "gcePersistentDisk",
       {{"pdName", "disk-1"}},
       {{"failure-domain.beta.kubernetes.io/zone", "europe-west1-b"},
        {"topology.kubernetes.io/zone", "x-y-z"}},
       {},
       "pd.csi.storage.gke.io",
       "projects/UNSPECIFIED/zones/europe-west1-b/disks/disk-1"},
      {"gce regional",
       "gcePersistentDisk",
       {{"pdName", "disk-1"}},
       {{"topology.kubernetes.io/zone", "us-central1-a__us-central1-c"}},
       {},
       "pd.csi.storage.gke.io",
       "projects/UNSPECIFIED/regions/us-central1/disks/disk-1"},
      {"gce without zone",
       "gcePersistentDisk",
       {{"pdName", "disk-1"}},
       {},
       {},
       "pd.csi.storage.gke.io",
       "projects/UNSPECIFIED/zones/UNSPECIFIED/disks/disk-1"},
      {"azure disk",
       "azureDisk",
       {{"diskName", "d1"},
        {"diskURI", "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Compute/disks/d1"}},
       {},
       {},
       "disk.csi.azure.com",
       "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Compute/disks/d1"},
      {"azure file",
       "azureFile",
       {{"secretName", "azure-storage-account-acct1-secret"},
        {"shareName", "share1"},
        {"secretNamespace", "ns1"}},
       {},
       {{"kubernetes.io/azure-file-resource-group", "rg1"}},
       "file.csi.azure.com",
       "rg1#acct1#share1##ns1"},
      {"azure file other secret",
       "azureFile",
       {{"secretName", "mysecret"}, {"shareName", "share1"}},
       {},
       {},
       "file.csi.azure.com",
       "#mysecret#share1##default"},
      {"cinder",
       "cinder",
       {{"volumeID", "8a2f-11"}},
       {},
       {},
       "cinder.csi.openstack.org",
       "8a2f-11"},
      {"vsphere",
       "vsphereVolume",
       {{"volumePath", "[ds1] kubevols/v.vmdk"}},
       {},
       {},
       "csi.vsphere.vmware.com",
       "[ds1] kubevols/v.vmdk"},
      {"portworx", "portworxVolume", {{"volumeID", "px-1"}}, {}, {}, "pxd.portworx.com", "px-1"},
  };
  // The caches keep volumes in the read form, which must keep all that the
  // translation reads.
  const kube::DecodeOptions whole, read{.readForm = true, .annotationPrefix = "pd.csi/"};
  for (const auto& c : cases) {
    // A field dropped by the read form would show as a wrong handle or an error in the second
    // pass. The first Azure file row also needs its resource group annotation to survive, though
    // the annotation does not start with the prefix given in the options.
    for (const auto* options : {&whole, &read}) {
      SCOPED_TRACE(std::string(c.name) + (options->readForm ? " (read form)" : ""));
      auto pv = PvWithSource(c.field, c.source, c.labels, c.annotations, *options);
      // Taken before the call, to be compared with the volume's JSON afterwards.
      const std::string before = pv->ToJson();
      std::shared_ptr<kube::PersistentVolume> out;
      base::Error err = TranslateInTreePVToCSI(*pv, &out);
      // An ASSERT ends the whole test, not just this row; it is needed because the lines below
      // dereference `out` and then its CSI source.
      ASSERT_TRUE(err.ok()) << err.message();
      ASSERT_TRUE(out->Csi().has_value());
      EXPECT_EQ(out->Csi()->driver, c.driver);
      EXPECT_EQ(out->Csi()->volumeHandle, c.handle);
      EXPECT_EQ(out->Name(), "pv-1");
      // The in-tree source must be gone, not merely joined by the CSI one.
      EXPECT_FALSE(json::parse(out->ToJson())["spec"].contains(c.field));
      EXPECT_EQ(pv->ToJson(), before);  // the input is only read
    }
  }
}

// An absent field is reported like an empty one: the Azure file row has no shareName at all and
// still expects "is empty".
TEST(TranslatorTest, Failures) {
  struct {
    const char* name;
    std::string field;
    json source, labels;
    std::string error;
  } cases[] = {
      {"no supported source",
       "nfs",
       {{"server", "s"}, {"path", "/x"}},
       {},
       "no CSI translation for the volume source of persistent volume pv-1"},
      {"ebs bad url",
       "awsElasticBlockStore",
       {{"volumeID", "aws://zone/disk-1"}},
       {},
       "invalid format for AWS volume (aws://zone/disk-1)"},
      {"ebs empty id",
       "awsElasticBlockStore",
       {{"volumeID", ""}},
       {},
       "awsElasticBlockStore.volumeID is empty"},
      {"gce zones in two regions",
       "gcePersistentDisk",
       {{"pdName", "d"}},
       {{"topology.kubernetes.io/zone", "us-central1-a__europe-west1-b"}},
       R"(failed to get region from zones: zones "us-central1-a" and "europe-west1-b" are in different regions)"},
      {"azure file without share",
       "azureFile",
       {{"secretName", "s"}},
       {},
       "azureFile.shareName is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pv = PvWithSource(c.field, c.source, c.labels);
    std::shared_ptr<kube::PersistentVolume> out;
    // Every row expects a non-empty text, so a translation that wrongly succeeds fails here too.
    EXPECT_EQ(TranslateInTreePVToCSI(*pv, &out).message(), c.error);
    // A failed call must leave the output pointer as it was, here null.
    EXPECT_EQ(out, nullptr);
  }
}

}  // namespace
}  // namespace corvane::translator
