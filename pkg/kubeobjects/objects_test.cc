/*
 * Checks how volumes, claims and leases are decoded from JSON, changed through their setters and
 * rendered again. Two forms are covered: the whole form, which writes back everything but
 * managedFields, and the read form, which keeps a small set of fields and drops the rest. Most
 * tests decode a text, perhaps clone and change the object, and compare ToJson with the expected
 * JSON. Where exact text or key order matters the strings are compared directly; elsewhere both
 * sides are parsed first, so order does not count. Error cases run through both forms, since
 * dropping a field must not make decoding more lenient.
 */
#include "pkg/kubeobjects/objects.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>


namespace corvane::kube {
namespace {

using nlohmann::json;

// A volume as a CSI provisioner leaves it, with the server's managedFields.
const char* kPv =
    R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{"annotations":{"pv.kubernetes.io/provisioned-by":"disk.csi.example.com","volume.kubernetes.io/provisioner-deletion-secret-name":""},"creationTimestamp":"2024-03-01T10:20:30Z","finalizers":["kubernetes.io/pv-protection","external-attacher/disk-csi-example-com"],"managedFields":[{"apiVersion":"v1","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{"f:annotations":{".":{}}}},"manager":"csi-provisioner","operation":"Update","time":"2024-03-01T10:20:30Z"}],"name":"pvc-0b5a3f8e-2d6c-4c1e-9a8e-7f1d2c3b4a59","resourceVersion":"123456","uid":"9c7e2b1a-4d3f-4e5a-8b6c-1d2e3f4a5b6c"},"spec":{"accessModes":["ReadWriteOnce"],"capacity":{"storage":"10Gi"},"claimRef":{"apiVersion":"v1","kind":"PersistentVolumeClaim","name":"data-db-0","namespace":"prod","resourceVersion":"123400","uid":"0b5a3f8e-2d6c-4c1e-9a8e-7f1d2c3b4a59"},"csi":{"driver":"disk.csi.example.com","fsType":"ext4","volumeAttributes":{"storage.kubernetes.io/csiProvisionerIdentity":"1709280000000-8081-disk.csi.example.com"},"volumeHandle":"vol-0a1b2c3d4e5f67890"},"nodeAffinity":{"required":{"nodeSelectorTerms":[{"matchExpressions":[{"key":"topology.kubernetes.io/zone","operator":"In","values":["eu-west-1a"]}]}]}},"persistentVolumeReclaimPolicy":"Delete","storageClassName":"fast","volumeMode":"Filesystem"},"status":{"phase":"Bound","lastPhaseTransitionTime":"2024-03-01T10:20:31Z"}})";

// Compact and without managedFields, so the whole form must give back this very text; the
// round-trip test compares it as a string.
const char* kPvc =
    R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"annotations":{"disk.csi.example.com/iops":"4000","pv.kubernetes.io/bind-completed":"yes"},"name":"data-db-0","namespace":"prod","resourceVersion":"7","uid":"0b5a3f8e-2d6c-4c1e-9a8e-7f1d2c3b4a59"},"spec":{"accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"10Gi"}},"storageClassName":"fast","volumeMode":"Filesystem","volumeName":"pvc-0b5a"},"status":{"accessModes":["ReadWriteOnce"],"capacity":{"storage":"10Gi"},"phase":"Bound"}})";

// Builds the expected result of decoding and rendering in the whole form, where managedFields is
// the one thing lost. Erasing a key that is absent does nothing.
json WithoutManagedFields(const char* text) {
  json j = json::parse(text);
  j["metadata"].erase("managedFields");
  return j;
}

TEST(PersistentVolumeTest, DecodesTypedFieldsAndWritesTheRestBack) {
  std::shared_ptr<PersistentVolume> pv;
  ASSERT_FALSE(PersistentVolume::FromJson(kPv, &pv));
  EXPECT_EQ(pv->Name(), "pvc-0b5a3f8e-2d6c-4c1e-9a8e-7f1d2c3b4a59");
  // Volumes belong to no namespace; the absent field reads as an empty string, as does the absent
  // volumeAttributesClassName below.
  EXPECT_EQ(pv->Namespace(), "");
  EXPECT_EQ(pv->Uid(), "9c7e2b1a-4d3f-4e5a-8b6c-1d2e3f4a5b6c");
  EXPECT_EQ(pv->ResourceVersion(), "123456");
  EXPECT_EQ(pv->Annotations().at("pv.kubernetes.io/provisioned-by"), "disk.csi.example.com");
  // ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(pv->Csi().has_value());
  EXPECT_EQ(pv->Csi()->driver, "disk.csi.example.com");
  EXPECT_EQ(pv->Csi()->volumeHandle, "vol-0a1b2c3d4e5f67890");
  EXPECT_EQ(pv->VolumeAttributesClassName(), "");

  std::string out = pv->ToJson();
  EXPECT_EQ(out.find("managedFields"), std::string::npos);
  // Compared as parsed JSON because the input text still holds managedFields and so cannot match
  // byte for byte.
  EXPECT_EQ(json::parse(out), WithoutManagedFields(kPv));
}

TEST(PersistentVolumeTest, KeepsTheServersOrderAndExactText) {
  // Compact input without managedFields comes back byte for byte, including
  // number texts, escapes and texts that look like UUIDs or times but are not.
  const char* text =
      R"({"kind":"PersistentVolume","metadata":{"name":"pv-1","uid":"ABCDEF00-0000-0000-0000-000000000000","labels":{"t":"2024-02-30T00:00:00Z","u":"héllo \"q\" \\ \n\u0001"}},"spec":{"n":1.50,"e":-2E+10,"b":true,"f":false,"z":null,"a":[],"o":{}}})";
  // Each odd value would change if it were normalised: the uid is in upper case, February 30 is no
  // date, and 1.50 or -2E+10 would come out differently after a trip through a number type. The
  // empty array, the empty object and the null must survive too.
  std::shared_ptr<PersistentVolume> pv;
  ASSERT_FALSE(PersistentVolume::FromJson(text, &pv));
  // A string comparison on purpose: parsing both sides would hide a changed number text or a
  // changed key order.
  EXPECT_EQ(pv->ToJson(), text);
  EXPECT_FALSE(pv->Csi().has_value());
}

// Changes a clone in each way the setters offer, then checks the clone against an edited copy of
// the expected JSON and the original against the unedited one.
TEST(PersistentVolumeTest, CopyReflectsChangesAndLeavesTheOriginal) {
  std::shared_ptr<PersistentVolume> pv;
  ASSERT_FALSE(PersistentVolume::FromJson(kPv, &pv));
  auto copy = pv->Clone();
  copy->MutableAnnotations().Set("disk.csi.example.com/iops", "4000");
  copy->MutableAnnotations().Erase("pv.kubernetes.io/provisioned-by");
  // The view carries only driver and handle. The fsType and volumeAttributes of the decoded source
  // must survive, as the expected JSON below changes nothing in csi but volumeHandle.
  copy->SetCsi(CSIView{copy->Csi()->driver, "vol-new"});
  copy->SetVolumeAttributesClassName("gold");

  json want = WithoutManagedFields(kPv);
  want["metadata"]["annotations"]["disk.csi.example.com/iops"] = "4000";
  want["metadata"]["annotations"].erase("pv.kubernetes.io/provisioned-by");
  want["spec"]["csi"]["volumeHandle"] = "vol-new";
  want["spec"]["volumeAttributesClassName"] = "gold";
  EXPECT_EQ(json::parse(copy->ToJson()), want);
  // The original must still render as decoded, including the annotation erased from the clone.
  EXPECT_EQ(json::parse(pv->ToJson()), WithoutManagedFields(kPv));

  // Clearing the source removes the whole csi object, with the fields the view does not carry,
  // while the class name set earlier stays in spec.
  copy->SetCsi(std::nullopt);
  want["spec"].erase("csi");
  EXPECT_EQ(json::parse(copy->ToJson()), want);
}

// Setters have to create the parents they need: this input has neither annotations nor a spec, and
// both must appear in the output.
TEST(PersistentVolumeTest, AddsFieldsTheOriginalLacked) {
  std::shared_ptr<PersistentVolume> pv;
  ASSERT_FALSE(PersistentVolume::FromJson(R"({"metadata":{"name":"pv-1"}})", &pv));
  pv->MutableAnnotations().Set("a/b", "c");
  pv->SetCsi(CSIView{"d", "h"});
  EXPECT_EQ(json::parse(pv->ToJson()),
            json::parse(R"({"metadata":{"name":"pv-1","annotations":{"a/b":"c"}},
                            "spec":{"csi":{"driver":"d","volumeHandle":"h"}}})"));

  // A volume source without a handle gains none.
  ASSERT_FALSE(PersistentVolume::FromJson(
      R"({"metadata":{"name":"pv-3"},"spec":{"csi":{"driver":"d"}}})", &pv));
  // The missing handle must stay missing, not be written as an empty string.
  EXPECT_EQ(json::parse(pv->ToJson()),
            json::parse(R"({"metadata":{"name":"pv-3"},"spec":{"csi":{"driver":"d"}}})"));

  PersistentVolume bare;  // built in code, never decoded
  bare.SetName("pv-2");
  // An object without decoded text behind it renders only what was set: no empty spec, annotations
  // or namespace.
  EXPECT_EQ(json::parse(bare.ToJson()), json::parse(R"({"metadata":{"name":"pv-2"}})"));
}

TEST(PersistentVolumeClaimTest, DecodesAndRoundTrips) {
  std::shared_ptr<PersistentVolumeClaim> pvc;
  ASSERT_FALSE(PersistentVolumeClaim::FromJson(kPvc, &pvc));
  EXPECT_EQ(pvc->Namespace(), "prod");
  EXPECT_EQ(pvc->Name(), "data-db-0");
  EXPECT_EQ(pvc->VolumeName(), "pvc-0b5a");
  EXPECT_EQ(pvc->Phase(), "Bound");
  EXPECT_EQ(pvc->Annotations().size(), 2u);
  // Compared as text, so key order and formatting count as well as values.
  EXPECT_EQ(pvc->ToJson(), kPvc);
  auto copy = pvc->Clone();
  copy->SetPhase("Lost");
  // The phase is replaced in the decoded status, not only in the typed field that Phase() returns.
  EXPECT_EQ(json::parse(copy->ToJson())["status"]["phase"], "Lost");
}

// A missing key, an explicit null and a missing spec all have to read as no holder, which is
// distinct from a holder with an empty name.
TEST(LeaseTest, HolderIdentityAbsentNullOrSet) {
  struct {
    const char* json;
    std::optional<std::string> holder;
  } cases[] = {
      {R"({"metadata":{"name":"l","namespace":"ns"},"spec":{"holderIdentity":"pod-a","leaseDurationSeconds":15}})",
       "pod-a"},
      {R"({"metadata":{"name":"l","namespace":"ns"},"spec":{"leaseDurationSeconds":15}})",
       std::nullopt},
      {R"({"metadata":{"name":"l","namespace":"ns"},"spec":{"holderIdentity":null}})",
       std::nullopt},
      {R"({"metadata":{"name":"l","namespace":"ns"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::shared_ptr<Lease> lease;
    ASSERT_FALSE(Lease::FromJson(c.json, &lease));
    EXPECT_EQ(lease->HolderIdentity(), c.holder);
    EXPECT_EQ(lease->Namespace(), "ns");
    EXPECT_EQ(lease->Name(), "l");
  }
  std::shared_ptr<Lease> lease;
  ASSERT_FALSE(Lease::FromJson(R"({"metadata":{"name":"l"}})", &lease));
  // The decoded lease has no spec, so setting the holder has to add one.
  lease->SetHolderIdentity("me");
  EXPECT_EQ(json::parse(lease->ToJson()),
            json::parse(R"({"metadata":{"name":"l"},"spec":{"holderIdentity":"me"}})"));
}

TEST(ObjectsTest, BadInputGivesClearErrors) {
  // The malformed cases cover empty input, a missing brace, text or a second object after the
  // first, and 01, which JSON forbids for its leading zero. The others are valid JSON with the
  // wrong shape, and their messages must name the field at fault.
  struct {
    const char* json;
    const char* want;  // part of the message
  } cases[] = {
      {"", "malformed JSON"},
      {"[1,2]", "not an object"},
      {R"({"metadata":{"name":"a"})", "malformed JSON"},
      {R"({"metadata":{"name":"a"}} x)", "malformed JSON"},
      {R"({"metadata":{"name":"a"}} {})", "malformed JSON"},
      {R"({"kind":"PersistentVolume"})", "no metadata.name"},
      {R"({"metadata":{"name":"a","annotations":{"k":1}}})", "metadata.annotations"},
      {R"({"metadata":{"name":7}})", "metadata.name"},
      {R"({"metadata":{"name":"a"},"spec":{"csi":"x"}})", "spec.csi is not an object"},
      {R"({"metadata":{"name":"a"},"spec":{"n":01}})", "malformed JSON"},
      // managedFields is skipped unparsed: a stray bracket there must not
      // end the metadata early.
      {R"({"metadata":{"managedFields":[{"m":1}}},"metadata":{"name":"b"}})", "malformed JSON"},
  };
  // The read form reads everything it drops as strictly as the whole form.
  const DecodeOptions whole, read{.readForm = true, .annotationPrefix = "p/"};
  for (const auto& c : cases) {
    // Spec field n, for example, is one the read form drops, yet its bad number must still fail
    // there.
    for (const auto* options : {&whole, &read}) {
      SCOPED_TRACE(std::string(c.json) + (options->readForm ? " (read form)" : ""));
      std::shared_ptr<PersistentVolume> pv;
      base::Error err = PersistentVolume::FromJson(c.json, *options, &pv);
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
      // The kind must be named too, so that a logged error tells which decoder refused the input.
      EXPECT_NE(err.message().find("PersistentVolume"), std::string::npos) << err.message();
    }
  }
  std::shared_ptr<PersistentVolume> pv;
  // In-tree sources are among the fields the read form keeps for the translation, so one that is
  // not an object is an error there.
  EXPECT_TRUE(PersistentVolume::FromJson(
      R"({"metadata":{"name":"a"},"spec":{"gcePersistentDisk":"x"}})", read, &pv));
}

// The read form keeps what the controller, the modifier and the Lease
// follower read, and renders exactly that.
// The texts of an object share one block whose offsets widen past 64 KiB;
// a copy's changes go to a block of its own.
TEST(ObjectsTest, LongTextsAndChangedCopies) {
  // 70000 characters are more than the 65536 of 64 KiB, so texts placed after the handle in a
  // shared block need offsets wider than 16 bits.
  const std::string handle(70000, 'h');
  const std::string text = R"({"metadata":{"name":"pv-long","resourceVersion":"3"},"spec":{"csi":{"driver":"d","volumeHandle":")" +
                           handle + R"("}}})";
  // The input holds only fields that the read form also keeps, in the order it writes them, so
  // both forms must return the same text.
  for (const DecodeOptions& options : {DecodeOptions{}, DecodeOptions{.readForm = true}}) {
    std::shared_ptr<PersistentVolume> pv;
    ASSERT_FALSE(PersistentVolume::FromJson(text, options, &pv));
    EXPECT_EQ(pv->Name(), "pv-long");
    EXPECT_EQ(pv->ResourceVersion(), "3");
    ASSERT_TRUE(pv->Csi());
    EXPECT_EQ(pv->Csi()->driver, "d");
    EXPECT_EQ(pv->Csi()->volumeHandle, handle);
    EXPECT_EQ(pv->ToJson(), text);

    auto copy = pv->Clone();
    copy->SetResourceVersion("4");
    // Replaces the long handle with a short one while the driver is taken from the clone itself;
    // the name, which was not touched, must still read correctly afterwards.
    copy->SetCsi(CSIView{copy->Csi()->driver, "short"});
    EXPECT_EQ(copy->Name(), "pv-long");
    EXPECT_EQ(copy->ResourceVersion(), "4");
    EXPECT_EQ(copy->Csi()->volumeHandle, "short");
    EXPECT_EQ(pv->ResourceVersion(), "3");
    // The long handle must still be intact in the original after the clone has replaced its own.
    EXPECT_EQ(pv->ToJson(), text);
  }
}

// Compares the read form's exact output for each kind. The uid is kept for claims but not for
// volumes or leases, and annotations under the prefix are kept for volumes and claims but not for
// leases.
TEST(ObjectsTest, ReadFormKeepsOnlyWhatIsRead) {
  const DecodeOptions read{.readForm = true, .annotationPrefix = "disk.csi.example.com/"};
  // Adds one annotation under the driver's prefix and one that merely resembles it. The prefix
  // ends in a slash, so disk.csi.example.com.evil/iops does not match and has to go. The zone
  // label on this CSI volume is expected to go as well.
  const std::string pvWithDriverAnnotations = [] {
    json pv = json::parse(kPv);
    pv["metadata"]["annotations"]["disk.csi.example.com/iops"] = "4000";
    pv["metadata"]["annotations"]["disk.csi.example.com.evil/iops"] = "1";
    pv["metadata"]["labels"] = {{"topology.kubernetes.io/zone", "eu-west-1a"}};
    pv["spec"]["volumeAttributesClassName"] = "gold";
    return pv.dump();
  }();
  // An in-tree volume: its source, the zone labels and the resource group
  // stay for the translation; the rest goes.
  const char* kInTree =
      R"({"metadata":{"name":"pv-gce","uid":"u","resourceVersion":"9","annotations":{"kubernetes.io/azure-file-resource-group":"rg","pv.kubernetes.io/provisioned-by":"kubernetes.io/gce-pd"},"labels":{"failure-domain.beta.kubernetes.io/zone":"us-central1-a__us-central1-b","app":"db"}},"spec":{"capacity":{"storage":"1Gi"},"gcePersistentDisk":{"pdName":"disk-1","fsType":"ext4"},"claimRef":{"name":"c"}},"status":{"phase":"Bound"}})";
  // The kind is a string because FromJson is a static function of each class; the loop picks the
  // class from it. The claim case without an annotation prefix expects no annotations at all,
  // although its input has some.
  struct {
    std::string_view kind;
    std::string json;
    DecodeOptions options;
    const char* want;
  } cases[] = {
      {"PersistentVolume", kPv, read,
       R"({"metadata":{"name":"pvc-0b5a3f8e-2d6c-4c1e-9a8e-7f1d2c3b4a59","resourceVersion":"123456"},"spec":{"csi":{"driver":"disk.csi.example.com","volumeHandle":"vol-0a1b2c3d4e5f67890"}}})"},
      {"PersistentVolume", pvWithDriverAnnotations, read,
       R"({"metadata":{"name":"pvc-0b5a3f8e-2d6c-4c1e-9a8e-7f1d2c3b4a59","resourceVersion":"123456","annotations":{"disk.csi.example.com/iops":"4000"}},"spec":{"csi":{"driver":"disk.csi.example.com","volumeHandle":"vol-0a1b2c3d4e5f67890"},"volumeAttributesClassName":"gold"}})"},
      {"PersistentVolume", kInTree, read,
       R"({"metadata":{"labels":{"failure-domain.beta.kubernetes.io/zone":"us-central1-a__us-central1-b"},"name":"pv-gce","resourceVersion":"9","annotations":{"kubernetes.io/azure-file-resource-group":"rg"}},"spec":{"gcePersistentDisk":{"pdName":"disk-1","fsType":"ext4"}}})"},
      {"PersistentVolumeClaim", kPvc, read,
       R"({"metadata":{"name":"data-db-0","namespace":"prod","uid":"0b5a3f8e-2d6c-4c1e-9a8e-7f1d2c3b4a59","resourceVersion":"7","annotations":{"disk.csi.example.com/iops":"4000"}},"spec":{"volumeName":"pvc-0b5a"},"status":{"phase":"Bound"}})"},
      // The resource group is a volume's, never kept of a claim.
      {"PersistentVolumeClaim",
       R"({"metadata":{"name":"c","namespace":"prod","resourceVersion":"7","annotations":{"kubernetes.io/azure-file-resource-group":"rg","disk.csi.example.com/iops":"4000"}}})",
       read,
       R"({"metadata":{"name":"c","namespace":"prod","resourceVersion":"7","annotations":{"disk.csi.example.com/iops":"4000"}}})"},
      {"PersistentVolumeClaim", kPvc, DecodeOptions{.readForm = true},
       R"({"metadata":{"name":"data-db-0","namespace":"prod","uid":"0b5a3f8e-2d6c-4c1e-9a8e-7f1d2c3b4a59","resourceVersion":"7"},"spec":{"volumeName":"pvc-0b5a"},"status":{"phase":"Bound"}})"},
      {"Lease",
       R"({"metadata":{"name":"l","namespace":"ns","uid":"u","resourceVersion":"5","annotations":{"disk.csi.example.com/x":"y"}},"spec":{"holderIdentity":"pod-a","leaseDurationSeconds":15,"renewTime":"2024-03-01T10:20:31.000000Z"}})",
       read, R"({"metadata":{"name":"l","namespace":"ns","resourceVersion":"5"},"spec":{"holderIdentity":"pod-a"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string got;
    if (c.kind == "PersistentVolume") {
      std::shared_ptr<PersistentVolume> obj;
      ASSERT_FALSE(PersistentVolume::FromJson(c.json, c.options, &obj));
      got = obj->ToJson();
    } else if (c.kind == "PersistentVolumeClaim") {
      std::shared_ptr<PersistentVolumeClaim> obj;
      ASSERT_FALSE(PersistentVolumeClaim::FromJson(c.json, c.options, &obj));
      got = obj->ToJson();
    } else {
      std::shared_ptr<Lease> obj;
      ASSERT_FALSE(Lease::FromJson(c.json, c.options, &obj));
      got = obj->ToJson();
    }
    // A string comparison, which also pins the order of keys. The read form writes its own order,
    // not the input's: kPv has annotations before the name, but the expected text has them after
    // resourceVersion.
    EXPECT_EQ(got, c.want);
  }
}

// The marker stands in for an object whose deletion was not seen directly: it carries the key and,
// if known, the last state. Without a state it must render obj as null and report no metadata, so
// callers have to check Meta() before using it.
TEST(ObjectsTest, DeletedMarkerRendersKeyAndLastState) {
  std::shared_ptr<PersistentVolumeClaim> pvc;
  ASSERT_FALSE(PersistentVolumeClaim::FromJson(kPvc, &pvc));
  DeletedFinalStateUnknown withObj("prod/data-db-0", pvc);
  DeletedFinalStateUnknown bare("prod/x", nullptr);
  // The last state is rendered in full as nested JSON, not as a quoted string.
  EXPECT_EQ(json::parse(withObj.ToJson())["obj"], json::parse(kPvc));
  EXPECT_EQ(bare.ToJson(), R"({"key":"prod/x","obj":null})");
  EXPECT_FALSE(bare.Meta().has_value());
}

}  // namespace
}  // namespace corvane::kube
