// Agreement of a SourceSpec with the descriptor it carries, the
// descriptor identity key of a SourceSpec, and the binding of its disk set.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/source_records/descriptor_error.h"
#include "engine/source_records/source_spec.h"

namespace kld::engine {

// The SourceSpec's descriptor of that kind when the SourceSpec agrees with it (the only
// image descriptor; an image, not a volume; the same path; len, disks and
// fingerprint equal to the descriptor's; no modified time, samples or
// fingerprint error), none without one, or "{K} source identity changed".
std::expected<std::shared_ptr<const SplitDescriptor>, DescriptorError> split_descriptor_of_spec(
    const SourceSpec& spec);
std::expected<std::shared_ptr<const EwfDescriptor>, DescriptorError> ewf_descriptor_of_spec(
    const SourceSpec& spec);
std::expected<std::shared_ptr<const VhdDescriptor>, DescriptorError> vhd_descriptor_of_spec(
    const SourceSpec& spec);
std::expected<std::shared_ptr<const VhdxDescriptor>, DescriptorError> vhdx_descriptor_of_spec(
    const SourceSpec& spec);
std::expected<std::shared_ptr<const VmdkDescriptor>, DescriptorError> vmdk_descriptor_of_spec(
    const SourceSpec& spec);

// The view's own invariants, then the SourceSpec: a single-file RAW image volume
// whose path, length, disks and fingerprint are the descriptor's.
std::expected<void, DescriptorError> check_virtual_descriptor(const VirtualDescriptor& d,
                                                              const SourceSpec& spec);

// None for a source without descriptor; else the key of its first
// descriptor in the order virtual partition, E01, VMDK, VHDX, VHD, Split RAW.
std::expected<std::optional<std::string>, DescriptorError> source_descriptor_json(
    const SourceSpec& spec);

// Sets "disks" from a freshly computed set, or keeps an equal one; a
// different stored one is "Source physical disk identity changed". (Unknown
// disks are an error before this; an empty set is a source in memory, which
// lies on no disk.)
std::expected<SourceSpec, DescriptorError> bind_source_disks(SourceSpec spec, DiskSet disks);

}  // namespace kld::engine
