// The checks an image descriptor must pass whenever it is read, written,
// keyed or used, and the descriptor keys: the kind's prefix, the SHA-256 of
// the descriptor's compact JSON text in lowercase hex, and ":".
#pragma once

#include <expected>
#include <string>

#include "engine/records/descriptor_error.h"
#include "engine/records/image_descriptor.h"

namespace kld::engine {

inline constexpr std::uint64_t MIB = 1'048'576;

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

// The key of a JSON text: prefix + SHA-256 hex + ":".
std::string descriptor_key_of_text(std::string_view prefix, std::string_view json);

}  // namespace kld::engine
