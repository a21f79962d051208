/*
 * Rewrites a persistent volume that uses an in-tree source into its CSI form, working on a JSON
 * copy so that the caller's object is only read. A single table ties each in-tree spec field to
 * its CSI driver and to the function that builds the volume handle. The translation picks the
 * first row whose field is present, runs that function, swaps the source for a "csi" entry and
 * parses the result back into a volume. The driver-name check reads the same table, so a new row
 * serves both. There is no state that changes.
 */
#include "pkg/translator/translator.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/format.h"

namespace corvane::translator {

namespace {

using nlohmann::json;

// Labels that carry a PV's zone (the newer one first); several zones of a
// regional disk are joined by "__".
constexpr std::string_view kZoneLabel = "topology.kubernetes.io/zone";
constexpr std::string_view kBetaZoneLabel = "failure-domain.beta.kubernetes.io/zone";
constexpr std::string_view kMultiZoneDelimiter = "__";
constexpr std::string_view kUnspecified = "UNSPECIFIED";
// Where an Azure File PV names the resource group of its storage account.
constexpr std::string_view kAzureFileResourceGroupAnnotation =
    "kubernetes.io/azure-file-resource-group";

// One in-tree source: its field in the PV spec, the CSI driver that replaced
// it, and how the volume handle is made from the source (and the whole PV).
struct Rule {
  std::string_view sourceField;
  std::string_view driver;
  // Receives the whole PV as well as the source, because some handles depend on metadata: the zone
  // labels for GCE and the resource group annotation for Azure File.
  base::Error (*handle)(const json& source, const json& pv, std::string* handle);
};

// The source's required text field `field`, or an error naming it.
base::Error requiredText(const json& source, std::string_view sourceField, std::string_view field,
                         std::string* out) {
  auto it = source.find(std::string(field));
  // A missing field, one that is not a string and an empty one all give the same error, such as
  // "azureDisk.diskURI is empty", and leave *out untouched.
  if (it == source.end() || !it->is_string() || it->get<std::string>().empty()) {
    return base::Errorf("%s.%s is empty", sourceField, field);
  }
  *out = it->get<std::string>();
  return {};
}

// Every failed lookup gives "", so a caller cannot tell an absent entry from an empty one. `map`
// is "labels" or "annotations".
std::string labelOrAnnotation(const json& pv, std::string_view map, std::string_view key) {
  auto meta = pv.find("metadata");
  if (meta == pv.end() || !meta->is_object()) return "";
  auto m = meta->find(std::string(map));
  if (m == meta->end() || !m->is_object()) return "";
  auto v = m->find(std::string(key));
  return v != m->end() && v->is_string() ? v->get<std::string>() : "";
}

// "a__b" split at "__" gives "a" and "b"; an empty text gives one empty part, never an empty list.
// `sep` must not be empty, or the search would stop advancing and the loop would not end.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.emplace_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + sep.size();
  }
}

// AWS EBS: a bare "vol-..." id, or "aws://<zone>/vol-..." whose last part is
// the id.
base::Error ebsHandle(const json& source, const json&, std::string* handle) {
  std::string id;
  if (base::Error err = requiredText(source, "awsElasticBlockStore", "volumeID", &id)) return err;
  constexpr std::string_view kScheme = "aws://";
  // Text without the scheme becomes the handle as it stands; the "vol-" check further down applies
  // to the URL form only.
  if (id.rfind(kScheme, 0) != 0) {
    *handle = id;
    return {};
  }
  std::string_view rest = std::string_view(id).substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.rfind("vol-", 0) != 0 || path.find('/') != std::string_view::npos) {
    return base::Errorf("invalid format for AWS volume (%s)", id);
  }
  *handle = std::string(path);
  return {};
}

// The region of GCE zones ("us-central1-a" -> "us-central1"); all zones
// must lie in one region.
base::Error gceRegion(const std::vector<std::string>& zones, std::string* region) {
  region->clear();
  for (const auto& zone : zones) {
    size_t dash = zone.rfind('-');
    // A dash at index 0 is refused because the region would be empty, and an empty *region is how
    // the loop knows it has not found one yet. A stray delimiter, as in "us-central1-a__", yields
    // an empty zone and fails here too.
    if (dash == std::string::npos || dash == 0) return base::Errorf("invalid GCE zone %q", zone);
    std::string r = zone.substr(0, dash);
    if (region->empty()) {
      *region = r;
    } else if (*region != r) {
      return base::Errorf("zones %q and %q are in different regions", zones.front(), zone);
    }
  }
  return {};
}

// GCE PD: "projects/UNSPECIFIED/zones/<zone>/disks/<pdName>", or the regional
// form when the zone label names several zones.
base::Error gcePdHandle(const json& source, const json& pv, std::string* handle) {
  std::string pdName;
  if (base::Error err = requiredText(source, "gcePersistentDisk", "pdName", &pdName)) return err;
  // The beta label wins when both are set; the other is read only if this one is missing or empty.
  std::string zones = labelOrAnnotation(pv, "labels", kBetaZoneLabel);
  if (zones.empty()) zones = labelOrAnnotation(pv, "labels", kZoneLabel);
  std::vector<std::string> list = split(zones, kMultiZoneDelimiter);
  // Must be tested before the list size: splitting an empty text still gives one part, which would
  // put an empty zone in the handle.
  if (zones.empty()) {
    *handle = base::Sprintf("projects/%s/zones/%s/disks/%s", kUnspecified, kUnspecified, pdName);
  } else if (list.size() == 1) {
    *handle = base::Sprintf("projects/%s/zones/%s/disks/%s", kUnspecified, list[0], pdName);
  } else {
    // Zones "us-central1-a__us-central1-b" with pdName "d" give
    // "projects/UNSPECIFIED/regions/us-central1/disks/d".
    std::string region;
    if (base::Error err = gceRegion(list, &region)) {
      return base::Errorf("failed to get region from zones: %w", err);
    }
    *handle = base::Sprintf("projects/%s/regions/%s/disks/%s", kUnspecified, region, pdName);
  }
  return {};
}

base::Error azureDiskHandle(const json& source, const json&, std::string* handle) {
  return requiredText(source, "azureDisk", "diskURI", handle);
}

// Azure File: "<resource group>#<account>#<share>#<disk>#<secret namespace>",
// the account taken from a secret named "azure-storage-account-<account>-secret"
// (else the secret name itself), the resource group from the PV's annotation.
base::Error azureFileHandle(const json& source, const json& pv, std::string* handle) {
  std::string secretName, shareName;
  if (base::Error err = requiredText(source, "azureFile", "secretName", &secretName)) return err;
  if (base::Error err = requiredText(source, "azureFile", "shareName", &shareName)) return err;
  constexpr std::string_view kPrefix = "azure-storage-account-", kSuffix = "-secret";
  std::string account = secretName;
  // The name must be longer than prefix and suffix together (22 + 7), so the account is never
  // empty. "azure-storage-account-foo-secret" gives "foo", while "azure-storage-account-secret",
  // where both would share a dash, is used whole.
  if (secretName.size() > kPrefix.size() + kSuffix.size() && secretName.rfind(kPrefix, 0) == 0 &&
      secretName.compare(secretName.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    account =
        secretName.substr(kPrefix.size(), secretName.size() - kPrefix.size() - kSuffix.size());
  }
  std::string secretNamespace = "default";
  // A string that is present replaces the default even when it is empty.
  if (auto it = source.find("secretNamespace"); it != source.end() && it->is_string()) {
    secretNamespace = it->get<std::string>();
  }
  // Without the annotation the handle starts with "#". The disk part is always empty, so account
  // "foo" and share "s" give "#foo#s##default".
  const std::string resourceGroup =
      labelOrAnnotation(pv, "annotations", kAzureFileResourceGroupAnnotation);
  *handle = base::Sprintf("%s#%s#%s#%s#%s", resourceGroup, account, shareName, "", secretNamespace);
  return {};
}

base::Error cinderHandle(const json& source, const json&, std::string* handle) {
  return requiredText(source, "cinder", "volumeID", handle);
}

base::Error vsphereHandle(const json& source, const json&, std::string* handle) {
  return requiredText(source, "vsphereVolume", "volumePath", handle);
}

base::Error portworxHandle(const json& source, const json&, std::string* handle) {
  return requiredText(source, "portworxVolume", "volumeID", handle);
}

// Row order decides which source is used if a spec holds several. Keep the 7 in step with the
// rows: with fewer rows, the spare entry would have an empty driver name and a null handle
// function.
constexpr std::array<Rule, 7> kRules{{
    {"awsElasticBlockStore", "ebs.csi.aws.com", ebsHandle},
    {"gcePersistentDisk", "pd.csi.storage.gke.io", gcePdHandle},
    {"azureDisk", "disk.csi.azure.com", azureDiskHandle},
    {"azureFile", "file.csi.azure.com", azureFileHandle},
    {"cinder", "cinder.csi.openstack.org", cinderHandle},
    {"vsphereVolume", "csi.vsphere.vmware.com", vsphereHandle},
    {"portworxVolume", "pxd.portworx.com", portworxHandle},
}};

}  // namespace

bool IsMigratedCSIDriverByName(std::string_view driverName) {
  for (const Rule& rule : kRules) {
    if (rule.driver == driverName) return true;
  }
  return false;
}

base::Error TranslateInTreePVToCSI(const kube::PersistentVolume& pv,
                                   std::shared_ptr<kube::PersistentVolume>* out) {
  // With exceptions off, malformed text gives a discarded value, which the next check turns into
  // an error.
  json doc = json::parse(pv.ToJson(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Errorf("persistent volume %s cannot be read", pv.Name());
  }
  auto spec = doc.find("spec");
  if (spec == doc.end() || !spec->is_object()) {
    return base::Errorf("persistent volume %s has no spec", pv.Name());
  }
  for (const Rule& rule : kRules) {
    auto source = spec->find(std::string(rule.sourceField));
    if (source == spec->end() || !source->is_object()) continue;
    std::string handle;
    // Must run before the erase below, which destroys the object that `source` points to.
    if (base::Error err = rule.handle(*source, doc, &handle)) return err;
    // The copy carries the CSI source in place of the in-tree one.
    spec->erase(source);
    (*spec)["csi"] = json{{"driver", rule.driver}, {"volumeHandle", handle}};
    std::shared_ptr<kube::PersistentVolume> translated;
    // *out is assigned only after this succeeds, so on any error the caller's pointer keeps its
    // old value.
    if (base::Error err = kube::PersistentVolume::FromJson(doc.dump(), &translated)) {
      return base::Errorf("cannot build the CSI form of persistent volume %s: %w", pv.Name(),
                          err);
    }
    *out = std::move(translated);
    return {};
  }
  // A PV that already has a CSI source also ends here, since "csi" is not a field in the table.
  return base::Errorf("no CSI translation for the volume source of persistent volume %s",
                      pv.Name());
}

}  // namespace corvane::translator
