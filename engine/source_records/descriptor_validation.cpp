/*
 * Decides whether a descriptor of one of five image formats is consistent in itself, and derives
 * keys and shared objects from those that are. The four single-file formats run the same stages:
 * common identity and size limits, then format geometry and the least backing size it implies,
 * then path, file name and parent directory. Split RAW has its own sequence, because its backing
 * is an ordered list of segments. The first broken rule ends the check, so the order of the tests
 * decides which message a descriptor with several faults gets. The key and deserialize functions
 * run the matching validator before they hash or share anything.
 */
#include "engine/source_records/descriptor_validation.h"

#include <fmt/format.h>

#include "base/checked.h"
#include "base/digest.h"
#include "base/utf16.h"
#include "engine/json/record_support.h"
#include "zephrin/image/vmdk_descriptor.h"

namespace kld::engine {

namespace {

using EK = DescriptorError::Kind;
using kld::base::checked_add;

constexpr std::uint64_t TIB = 1'099'511'627'776;
constexpr std::uint64_t GIB = 1'073'741'824;
// One cap for E01 chunks, VHDX table entries and VMDK grains. It ties size to unit: 4 TiB of E01
// data needs 1 MiB chunks, and 64 TiB of VMDK data needs 16 MiB grains, since each gives exactly
// 4,194,304.
constexpr std::uint64_t MAX_TABLE_ENTRIES = 4'194'304;

std::unexpected<DescriptorError> fail(EK kind, DescriptorKind of) {
  return std::unexpected(DescriptorError(kind, of));
}

// Adds the remainder's unit after dividing, so a size near the top of the range cannot overflow as
// a + b - 1 could. b must not be zero. ceil_div(513, 512) is 1 + 1 = 2.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// An empty set is a backing in memory, which lies on no disk.
bool disk_count_ok(const DiskSet& d) { return d.size() <= MAX_DESCRIPTOR_DISKS; }

// Folds only the text, so the suffix must be passed in lowercase: ".E01" as suffix would match
// nothing.
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Stage 1 rules every image file descriptor shares.
struct ImageLimits {
  // Sizes are in bytes and both ends of the ranges are allowed.
  std::uint64_t max_size;
  std::uint64_t min_backing;
  std::uint64_t max_backing;
  std::uint64_t backing_multiple;  // 1 when any length will do
};

// Relates the fingerprint, the backing file and its parent directory. File and directory must lie
// on the same volume and the same disks, yet have different, nonzero file ids. A failure gives
// just false, which each caller reports as IdentityOrGeometry, so a backing below min_backing gets
// that text and not the format's capacity message.
bool common_identity_ok(std::uint32_t identity_version, std::uint32_t sector,
                        const SourceFingerprint& fp, const BackingIdentity& backing,
                        const ParentVolume& parent, const ImageLimits& lim) {
  const std::uint64_t s = fp.size;
  const std::uint64_t b = backing.stamp.bytes;
  if (identity_version != 1) return false;
  // The zero test on sector has to come before the modulo, which would otherwise divide by zero.
  // The validators also rely on s being nonzero here: it gives them at least one chunk, block or
  // grain.
  if (s == 0 || sector == 0 || s % sector != 0 || s > lim.max_size) return false;
  if (!last_digest_matches_size(fp, s)) return false;
  if (b < lim.min_backing || b > lim.max_backing || b % lim.backing_multiple != 0) return false;
  const FileIdentity& file = backing.stamp.file;
  const FileIdentity& dir = parent.identity;
  if (file_id_is_zero(file.file_id) || file_id_is_zero(dir.file_id)) return false;
  if (file.file_id == dir.file_id || file.volume_serial != dir.volume_serial) return false;
  return disk_count_ok(backing.stamp.disks) && backing.stamp.disks == parent.disks;
}

enum class NameRule { Ewf, Vhd, Vhdx, Vmdk };

// The least lengths demand one character before the extension: ".e01" has four, so five are
// needed, and ".vhdx" has five, so six. VMDK leaves the whole name to the image library, which is
// stricter about characters.
bool name_rule_ok(NameRule rule, std::string_view name) {
  switch (rule) {
    case NameRule::Ewf:
      return check_path_component(name).has_value() && name.size() >= 5 &&
             ends_with_ascii_ci(name, ".e01");
    case NameRule::Vhd:
      return name.size() >= 5 && ends_with_ascii_ci(name, ".vhd");
    case NameRule::Vhdx:
      return name.size() >= 6 && ends_with_ascii_ci(name, ".vhdx");
    case NameRule::Vmdk:
      return zephrin::image::is_valid_vmdk_extent_name(name);
  }
  return false;
}

// Stages 3 and 4: the canonical path, the file name against the stamp, and
// the parent directory on its volume.
std::expected<void, DescriptorError> check_image_path(DescriptorKind k, NameRule rule,
                                                      const std::string& path,
                                                      const BackingIdentity& backing,
                                                      const ParentVolume& parent) {
  // Path errors keep the path rule's own text, which can mention Split RAW even when an E01 or
  // VHDX path is refused.
  auto c = check_canonical_path(path);
  if (!c) return std::unexpected(DescriptorError::path(c.error()));
  // Joining the components must give back the exact input, so a doubled or trailing slash is
  // refused rather than repaired. The empty test also protects back() below, as "/" has no
  // components.
  if (c->components.empty() || c->joined() != path) return fail(EK::NoncanonicalPath, k);
  const std::string& name = c->components.back();
  if (!kld::base::is_valid_utf8(name)) return fail(EK::InvalidName, k);
  // The comparison with the stamp is case-sensitive although the extension rule is not: "disk.E01"
  // in the path and "disk.e01" in the stamp do not match.
  if (name != backing.stamp.basename || !name_rule_ok(rule, name)) {
    return fail(EK::InvalidBackingFilename, k);
  }
  auto volume = volume_guid_path(parent.directory_guid);
  if (!volume) return std::unexpected(DescriptorError::path(volume.error()));
  if (*volume != parent.volume_guid) return fail(EK::ParentVolumeIdentity, k);
  // Rebuilds the directory from the volume and all components but the last. "/srv/images/disk.E01"
  // gives the volume plus "/srv/images", while a file directly under the root gives the volume
  // plus "/", the one case that ends in a slash.
  std::string directory = *volume + "/";
  for (std::size_t i = 0; i + 1 < c->components.size(); ++i) {
    if (i != 0) directory.push_back('/');
    directory += c->components[i];
  }
  if (directory != parent.directory_guid) return fail(EK::ParentDirectoryIdentity, k);
  return {};
}

// Hashes the text write_json produces for the descriptor, so any change to that output, even to
// its layout, changes the keys. Callers validate first; here only writing can fail.
template <class D>
std::expected<std::string, DescriptorError> key_of(const D& d, std::string_view prefix) {
  auto text = json_text([&](JsonOut& o) { write_json(o, d); });
  if (!text) return std::unexpected(DescriptorError::write(text.error()));
  return descriptor_key_of_text(prefix, *text);
}

// Read, then validated: a refusal is a reading error at the reader's
// position with the validator's text.
template <class D, class Read, class Validate>
std::expected<std::shared_ptr<const D>, JsonError> read_validated(JsonReader& r, Read&& read,
                                                                  Validate&& validate) {
  // A read error passes through unchanged. The object is moved into shared const storage only
  // after it passed, so holders cannot alter it into an invalid one.
  auto d = read(r);
  if (!d) return std::unexpected(d.error());
  if (auto v = validate(*d); !v) return std::unexpected(located_text(r, v.error().message()));
  return std::make_shared<const D>(std::move(*d));
}

}  // namespace

bool last_digest_matches_size(const SourceFingerprint& fp, std::uint64_t size) {
  // Compares two truths, so a missing digest above 1 MiB and a present one at or below it both
  // fail. At exactly 1 MiB the digest must be absent.
  return fp.last_mib_sha256.has_value() == (size > MIB);
}

std::string descriptor_key_of_text(std::string_view prefix, std::string_view json) {
  return std::string(prefix) + kld::base::sha256_hex(json) + ":";
}

std::expected<void, DescriptorError> validate_ewf_descriptor(const EwfDescriptor& d) {
  constexpr auto K = DescriptorKind::Ewf;
  const ImageLimits lim{4 * TIB, 89, 4 * TIB + 64 * GIB, 1};
  if (d.logical_sector_size != 512 ||
      !common_identity_ok(d.identity_version, d.logical_sector_size, d.logical_fingerprint,
                          d.backing, d.parent_volume, lim)) {
    return fail(EK::IdentityOrGeometry, K);
  }
  const std::uint64_t s = d.logical_fingerprint.size;
  const std::uint64_t c = d.chunk_size;
  if (!kld::base::is_power_of_two(c) || c < 32'768 || c > 1'048'576) return fail(EK::EwfChunk, K);
  // 10 MiB in 32 KiB chunks makes 320, so the backing needs at least 320 * 16 + 1501 = 6,621
  // bytes. The cap on chunks is tested before that product is formed.
  const std::uint64_t chunks = ceil_div(s, c);
  if (chunks > MAX_TABLE_ENTRIES || d.variant != "E01 (EnCase/FTK)") return fail(EK::EwfChunk, K);
  if (d.backing.stamp.bytes < chunks * 16 + 1501) return fail(EK::EwfBackingCapacity, K);
  return check_image_path(K, NameRule::Ewf, d.path, d.backing, d.parent_volume);
}

std::expected<void, DescriptorError> validate_vhd_descriptor(const VhdDescriptor& d) {
  constexpr auto K = DescriptorKind::Vhd;
  const ImageLimits lim{2040 * GIB, 1024, ~std::uint64_t{0}, 512};
  if (d.logical_sector_size != 512 ||
      !common_identity_ok(d.identity_version, d.logical_sector_size, d.logical_fingerprint,
                          d.backing, d.parent_volume, lim)) {
    return fail(EK::IdentityOrGeometry, K);
  }
  const std::uint64_t s = d.logical_fingerprint.size;
  const std::uint64_t b = d.backing.stamp.bytes;
  // The optional block size is tested before it is read. Dynamic needs one of two block sizes and
  // 2,560 bytes of backing, whatever the logical size; fixed must have no block size and exactly
  // 512 bytes more than the data. The 2040 GiB limit already applied keeps s + 512 from
  // overflowing.
  const bool dynamic_ok = d.variant == "dynamic" && d.block_size &&
                          (*d.block_size == 2'097'152 || *d.block_size == 524'288) && b >= 2560;
  const bool fixed_ok = d.variant == "fixed" && !d.block_size && b == s + 512;
  if (!dynamic_ok && !fixed_ok) return fail(EK::VhdVariantOrCapacity, K);
  return check_image_path(K, NameRule::Vhd, d.path, d.backing, d.parent_volume);
}

std::expected<void, DescriptorError> validate_vhdx_descriptor(const VhdxDescriptor& d) {
  constexpr auto K = DescriptorKind::Vhdx;
  const ImageLimits lim{64 * TIB, 4 * MIB, ~std::uint64_t{0}, MIB};
  const std::uint32_t ls = d.logical_sector_size;
  const std::uint32_t ps = d.physical_sector_size;
  const bool sectors_ok = (ls == 512 || ls == 4096) && (ps == 512 || ps == 4096) && ps >= ls;
  if (!sectors_ok || !common_identity_ok(d.identity_version, ls, d.logical_fingerprint, d.backing,
                                         d.parent_volume, lim)) {
    return fail(EK::IdentityOrGeometry, K);
  }
  const std::uint64_t s = d.logical_fingerprint.size;
  const std::uint64_t k = d.block_size;
  // These bounds also keep ratio below from becoming zero: 512-byte sectors and 256 MiB blocks
  // still give 16.
  if (!kld::base::is_power_of_two(k) || k < MIB || k > 256 * MIB) return fail(EK::VhdxBlockSize, K);
  const std::uint64_t blocks = ceil_div(s, k);
  const std::uint64_t ratio = std::uint64_t{ls} * 8'388'608 / k;
  // Adds one entry for every full run of ratio blocks that has another block after it. With a
  // ratio of 128, 128 blocks need no extra entry and 129 need one. blocks is at least 1, so the
  // subtraction cannot wrap.
  const std::uint64_t entries = blocks + (blocks - 1) / ratio;
  if (entries > MAX_TABLE_ENTRIES) return fail(EK::VhdxBatBudget, K);
  // Eight bytes per entry, rounded up to whole MiB, plus 3 MiB: the least is therefore 4 MiB, the
  // same as min_backing.
  std::uint64_t minimum = ceil_div(entries * 8, MIB) * MIB + 3 * MIB;
  if (d.variant == "fixed") {
    // blocks * k stays within the 64 TiB size plus one block.
    minimum += blocks * k;
  } else if (d.variant != "dynamic") {
    return fail(EK::VhdxVariant, K);
  }
  if (d.backing.stamp.bytes < minimum) return fail(EK::VhdxBackingCapacity, K);
  return check_image_path(K, NameRule::Vhdx, d.path, d.backing, d.parent_volume);
}

std::expected<void, DescriptorError> validate_vmdk_descriptor(const VmdkDescriptor& d) {
  constexpr auto K = DescriptorKind::Vmdk;
  const ImageLimits lim{64 * TIB, 8192, 2 * TIB, 512};
  if (d.logical_sector_size != 512 ||
      !common_identity_ok(d.identity_version, d.logical_sector_size, d.logical_fingerprint,
                          d.backing, d.parent_volume, lim)) {
    return fail(EK::IdentityOrGeometry, K);
  }
  const std::uint64_t s = d.logical_fingerprint.size;
  const std::uint64_t g = d.grain_size;
  const std::uint64_t b = d.backing.stamp.bytes;
  if (!kld::base::is_power_of_two(g) || g < 8192 || g > 16'777'216) return fail(EK::VmdkGrain, K);
  const std::uint64_t grains = ceil_div(s, g);
  if (grains > MAX_TABLE_ENTRIES || b < g || d.variant != "monolithicSparse") {
    return fail(EK::VmdkGrain, K);
  }
  // Each table covers 512 grains and each directory sector 128 tables. 8 GiB in 8 KiB grains gives
  // 1,048,576 grains, 2,048 tables and 16 sectors; 16 * 512 + 1024 = 9,216 bytes, rounded up to
  // two grains, makes 16,384.
  const std::uint64_t tables = ceil_div(grains, 512);
  const std::uint64_t directory_sectors = ceil_div(tables, 128);
  const std::uint64_t minimum = ceil_div(directory_sectors * 512 + 1024, g) * g;
  if (b < minimum) return fail(EK::VmdkBackingCapacity, K);
  return check_image_path(K, NameRule::Vmdk, d.path, d.backing, d.parent_volume);
}

std::expected<void, DescriptorError> validate_split_descriptor(const SplitDescriptor& d) {
  constexpr auto K = DescriptorKind::Split;
  // The count stops at 999 because segment names carry three digits. Matching backing.size() to a
  // count of at least 2 is what makes front() valid later.
  const bool header_ok =
      d.identity_version == 1 && d.expected_count >= 2 && d.expected_count <= 999 &&
      d.backing.size() == d.expected_count && d.logical_sector_size == 512 && d.logical_size != 0 &&
      d.logical_size % 512 == 0 && (!d.expected_size || *d.expected_size == d.logical_size) &&
      d.logical_fingerprint.size == d.logical_size &&
      last_digest_matches_size(d.logical_fingerprint, d.logical_size) &&
      disk_count_ok(d.physical_disks);
  if (!header_ok) return fail(EK::SplitHeader, K);

  auto c = check_canonical_path(d.first);
  if (!c) return std::unexpected(DescriptorError::path(c.error()));
  // UTF-8 is checked first, so the UTF-16 length is taken only of well-formed text.
  if (!kld::base::is_valid_utf8(d.first) || utf16_units(d.first) > MAX_PATH_UTF16_UNITS ||
      c->components.empty() || c->components.size() > MAX_PATH_COMPONENTS ||
      path_component_too_long(c->components)) {
    return fail(EK::SplitPath, K);
  }
  if (c->joined() != d.first) return fail(EK::NoncanonicalPath, K);
  const std::string& name = c->components.back();
  // The length test leaves at least one character for the stem; a file named just ".001" is
  // refused.
  if (!kld::base::is_valid_utf8(name) || name.size() <= 4 || !name.ends_with(".001")) {
    return fail(EK::SplitFirstSegment, K);
  }
  const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);

  const std::uint64_t first_size = d.backing.front().stamp.bytes;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < d.backing.size(); ++i) {
    const BackingStamp& s = d.backing[i].stamp;
    if (auto pc = check_path_component(s.basename); !pc) {
      return std::unexpected(DescriptorError::path(pc.error()));
    }
    const std::size_t n = i + 1;
    const bool last = n == d.expected_count;
    // Segment n must be named stem plus n in three digits, starting with the file named in first.
    // Every segment but the last must be as long as the first, and the last may be shorter but not
    // longer or empty.
    bool ok = s.basename == fmt::format("{}.{:03d}", stem, n) && s.bytes >= 1 &&
              s.bytes <= first_size && s.bytes % 512 == 0 && (last || s.bytes == first_size) &&
              !file_id_is_zero(s.file.file_id) && disk_count_ok(s.disks);
    // Compares with all earlier segments, so one file cannot stand in two places. With 999
    // segments at most, the nested loop stays small.
    for (std::size_t j = 0; ok && j < i; ++j) ok = d.backing[j].stamp.file != s.file;
    if (!ok) return fail(EK::SplitOrderedBacking, K);
    auto sum = checked_add(total, s.bytes);
    if (!sum) return fail(EK::SplitSizeOverflow, K);
    total = *sum;
  }
  auto disks = union_backing_disks(d.backing);
  // The recorded size and disk set must equal what the segments add up to; a failed union is
  // refused in the same way.
  if (total != d.logical_size || !disks || *disks != d.physical_disks) {
    return fail(EK::SplitSizeOrUnion, K);
  }
  return {};
}

// The key functions validate first, so a refused descriptor yields its validation error and no
// key. The differing prefixes keep keys of different formats apart even if their JSON were the
// same.
std::expected<std::string, DescriptorError> split_descriptor_key(const SplitDescriptor& d) {
  if (auto v = validate_split_descriptor(d); !v) return std::unexpected(v.error());
  return key_of(d, "split-v2-");
}
std::expected<std::string, DescriptorError> ewf_descriptor_key(const EwfDescriptor& d) {
  if (auto v = validate_ewf_descriptor(d); !v) return std::unexpected(v.error());
  return key_of(d, "ewf-v6-");
}
std::expected<std::string, DescriptorError> vhd_descriptor_key(const VhdDescriptor& d) {
  if (auto v = validate_vhd_descriptor(d); !v) return std::unexpected(v.error());
  return key_of(d, "vhd-v3-");
}
std::expected<std::string, DescriptorError> vhdx_descriptor_key(const VhdxDescriptor& d) {
  if (auto v = validate_vhdx_descriptor(d); !v) return std::unexpected(v.error());
  return key_of(d, "vhdx-v4-");
}
std::expected<std::string, DescriptorError> vmdk_descriptor_key(const VmdkDescriptor& d) {
  if (auto v = validate_vmdk_descriptor(d); !v) return std::unexpected(v.error());
  return key_of(d, "vmdk-v5-");
}

std::expected<std::shared_ptr<const SplitDescriptor>, JsonError> deserialize_split_descriptor(
    JsonReader& r) {
  return read_validated<SplitDescriptor>(r, read_split_descriptor, validate_split_descriptor);
}
std::expected<std::shared_ptr<const EwfDescriptor>, JsonError> deserialize_ewf_descriptor(
    JsonReader& r) {
  return read_validated<EwfDescriptor>(r, read_ewf_descriptor, validate_ewf_descriptor);
}
std::expected<std::shared_ptr<const VhdDescriptor>, JsonError> deserialize_vhd_descriptor(
    JsonReader& r) {
  return read_validated<VhdDescriptor>(r, read_vhd_descriptor, validate_vhd_descriptor);
}
std::expected<std::shared_ptr<const VhdxDescriptor>, JsonError> deserialize_vhdx_descriptor(
    JsonReader& r) {
  return read_validated<VhdxDescriptor>(r, read_vhdx_descriptor, validate_vhdx_descriptor);
}
std::expected<std::shared_ptr<const VmdkDescriptor>, JsonError> deserialize_vmdk_descriptor(
    JsonReader& r) {
  return read_validated<VmdkDescriptor>(r, read_vmdk_descriptor, validate_vmdk_descriptor);
}

}  // namespace kld::engine
