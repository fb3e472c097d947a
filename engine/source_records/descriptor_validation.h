// The checks an image descriptor must pass whenever it is read, written,
// keyed or used, and the descriptor keys: the kind's prefix, the SHA-256 of
// the descriptor's compact JSON text in lowercase hex, and ":".
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "engine/source_records/descriptor_error.h"
#include "engine/source_records/image_descriptor.h"

namespace kld::engine {

inline constexpr std::uint64_t MIB = 1'048'576;

// A fingerprint has a last-MiB digest exactly when its source is above 1 MiB.
bool last_digest_matches_size(const SourceFingerprint& fp, std::uint64_t size);

std::expected<void, DescriptorError> validate_split_descriptor(const SplitDescriptor& d);
std::expected<void, DescriptorError> validate_ewf_descriptor(const EwfDescriptor& d);
std::expected<void, DescriptorError> validate_vhd_descriptor(const VhdDescriptor& d);
std::expected<void, DescriptorError> validate_vhdx_descriptor(const VhdxDescriptor& d);
std::expected<void, DescriptorError> validate_vmdk_descriptor(const VmdkDescriptor& d);

// Validate, write into memory, hash: "split-v2-", "ewf-v6-", "vhd-v3-",
// "vhdx-v4-", "vmdk-v5-" + 64 hex digits + ":".
std::expected<std::string, DescriptorError> split_descriptor_key(const SplitDescriptor& d);
std::expected<std::string, DescriptorError> ewf_descriptor_key(const EwfDescriptor& d);
std::expected<std::string, DescriptorError> vhd_descriptor_key(const VhdDescriptor& d);
std::expected<std::string, DescriptorError> vhdx_descriptor_key(const VhdxDescriptor& d);
std::expected<std::string, DescriptorError> vmdk_descriptor_key(const VmdkDescriptor& d);

// Read, validate, share: a failed validation is a reading error whose text is
// the validator's message. Null is refused.
std::expected<std::shared_ptr<const SplitDescriptor>, JsonError> deserialize_split_descriptor(
    JsonReader& r);
std::expected<std::shared_ptr<const EwfDescriptor>, JsonError> deserialize_ewf_descriptor(
    JsonReader& r);
std::expected<std::shared_ptr<const VhdDescriptor>, JsonError> deserialize_vhd_descriptor(
    JsonReader& r);
std::expected<std::shared_ptr<const VhdxDescriptor>, JsonError> deserialize_vhdx_descriptor(
    JsonReader& r);
std::expected<std::shared_ptr<const VmdkDescriptor>, JsonError> deserialize_vmdk_descriptor(
    JsonReader& r);

// The key of a JSON text: prefix + SHA-256 hex + ":".
std::string descriptor_key_of_text(std::string_view prefix, std::string_view json);

}  // namespace kld::engine
