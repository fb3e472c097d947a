/*
 * Each public function hands its descriptor kind's path member to one shared template, so the five
 * differ only in which member is compared as a path.
 */
#include "engine/sources/descriptor_eq.h"

#include "engine/sources/same_path.h"

namespace kld::engine {

namespace {

// Every member but the path byte for byte, the path by its names.
template <class D, class Path>
bool equal_with_path(const D& a, const D& b, Path D::*path) {
  if (!same_path(a.*path, b.*path)) return false;
  // With b's path put into the copy, two spellings that same_path accepts as one path cannot make
  // the whole-struct comparison fail.
  D copy = a;
  copy.*path = b.*path;
  return copy == b;
}

}  // namespace

bool ewf_descriptor_eq(const EwfDescriptor& a, const EwfDescriptor& b) {
  return equal_with_path(a, b, &EwfDescriptor::path);
}
bool vhd_descriptor_eq(const VhdDescriptor& a, const VhdDescriptor& b) {
  return equal_with_path(a, b, &VhdDescriptor::path);
}
bool vhdx_descriptor_eq(const VhdxDescriptor& a, const VhdxDescriptor& b) {
  return equal_with_path(a, b, &VhdxDescriptor::path);
}
bool vmdk_descriptor_eq(const VmdkDescriptor& a, const VmdkDescriptor& b) {
  return equal_with_path(a, b, &VmdkDescriptor::path);
}
bool split_descriptor_eq(const SplitDescriptor& a, const SplitDescriptor& b) {
  return equal_with_path(a, b, &SplitDescriptor::first);
}

}  // namespace kld::engine
