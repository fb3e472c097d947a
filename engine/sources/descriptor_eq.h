// Equality of two image descriptors of one kind: every member equal, the
// path compared as a path (name by name, letter case significant), the
// backing with its whole stamp and sampled digest, the parent volume with
// all four members, the fingerprint with whether a last digest is present.
#pragma once

#include "engine/source_records/image_descriptor.h"

namespace kld::engine {

bool ewf_descriptor_eq(const EwfDescriptor& a, const EwfDescriptor& b);
bool vhd_descriptor_eq(const VhdDescriptor& a, const VhdDescriptor& b);
bool vhdx_descriptor_eq(const VhdxDescriptor& a, const VhdxDescriptor& b);
bool vmdk_descriptor_eq(const VmdkDescriptor& a, const VmdkDescriptor& b);
// The first segment's path as a path; the segments' identities in order.
bool split_descriptor_eq(const SplitDescriptor& a, const SplitDescriptor& b);

// One name for the five, for code that is generic over the kind.
inline bool descriptor_eq(const EwfDescriptor& a, const EwfDescriptor& b) {
  return ewf_descriptor_eq(a, b);
}
inline bool descriptor_eq(const VhdDescriptor& a, const VhdDescriptor& b) {
  return vhd_descriptor_eq(a, b);
}
inline bool descriptor_eq(const VhdxDescriptor& a, const VhdxDescriptor& b) {
  return vhdx_descriptor_eq(a, b);
}
inline bool descriptor_eq(const VmdkDescriptor& a, const VmdkDescriptor& b) {
  return vmdk_descriptor_eq(a, b);
}
inline bool descriptor_eq(const SplitDescriptor& a, const SplitDescriptor& b) {
  return split_descriptor_eq(a, b);
}

}  // namespace kld::engine
