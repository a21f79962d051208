// The kinds of objects the simulator serves, with what discovery tells
// clients about them. The table is constant; everything here is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::sim {

struct ResourceType {
  std::string_view name;      // plural, as in URLs: "persistentvolumes"
  std::string_view singular;  // "persistentvolume"
  std::string_view kind;      // "PersistentVolume"
  std::string_view group;     // "" for the core group
  std::string_view version;   // "v1"
  bool namespaced;
  bool has_status;  // a status subresource whose fields only it may change
  std::vector<std::string_view> short_names;

  // "v1" or "coordination.k8s.io/v1".
  std::string ApiVersion() const;
  // "persistentvolumes" or "leases.coordination.k8s.io", as error messages name it.
  std::string QualifiedName() const;
};

const std::vector<ResourceType>& Resources();
// The resource of `group`/`version` named `name`, or nullptr.
const ResourceType* FindResource(std::string_view group, std::string_view version,
                                 std::string_view name);
// The namespaces resource (namespaced objects create their namespace).
const ResourceType& NamespaceResource();

}  // namespace corvane::sim
