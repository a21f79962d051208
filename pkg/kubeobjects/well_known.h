// The texts that nearly every volume, claim and lease carries (keys,
// annotation keys, frequent values), in one table shared by the compact
// forms the caches keep objects in: the packed form writes any of the first
// kPackedWellKnown as one byte, Annotations store a well-known key as its
// index. Both forms live in this process only, so the order may change
// between versions. Constant data; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace corvane::kube {

// Annotations that the volume controller and provisioners put on claims
// and volumes.
inline constexpr std::string_view kAnnDynamicallyProvisioned = "pv.kubernetes.io/provisioned-by";
inline constexpr std::string_view kAnnBindCompleted = "pv.kubernetes.io/bind-completed";
inline constexpr std::string_view kAnnBoundByController = "pv.kubernetes.io/bound-by-controller";
inline constexpr std::string_view kAnnMigratedTo = "pv.kubernetes.io/migrated-to";
inline constexpr std::string_view kAnnStorageProvisioner =
    "volume.kubernetes.io/storage-provisioner";
inline constexpr std::string_view kAnnBetaStorageProvisioner =
    "volume.beta.kubernetes.io/storage-provisioner";
inline constexpr std::string_view kAnnSelectedNode = "volume.kubernetes.io/selected-node";
inline constexpr std::string_view kAnnDeletionSecretName =
    "volume.kubernetes.io/provisioner-deletion-secret-name";
inline constexpr std::string_view kAnnDeletionSecretNamespace =
    "volume.kubernetes.io/provisioner-deletion-secret-namespace";
inline constexpr std::string_view kAnnLastAppliedConfiguration =
    "kubectl.kubernetes.io/last-applied-configuration";

// How many texts at the start of the table the packed form can name.
inline constexpr size_t kPackedWellKnown = 128;

// Every well-known text; an index into it fits in one byte.
std::span<const std::string_view> WellKnownTexts();

// The index of `text` in WellKnownTexts(), or -1 when it is not there.
int WellKnownIndex(std::string_view text);

}  // namespace corvane::kube
