/*
 * Decides which version a session cache carries, how its source identity is described, and whether
 * a cached file name or source path is acceptable. add_cache_row_fact gathers facts row by row;
 * select_cache_version then weighs them together with the scan state and the source. The kind of
 * source, from source_kind_of, settles the version and identity of sessions without USN data.
 * check_cached_source_path stands apart and validates whichever descriptor the spec holds.
 */
#include "engine/cache/cache_format.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "engine/cache/cache_predicates.h"
#include "engine/source_records/descriptor_validation.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/source_open.h"

namespace kld::engine {

namespace {

// One kernel device name: no separator, no dot-name, printable ASCII.
bool is_kernel_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // isalnum is undefined for negative values, which a plain char can hold.
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == ':';
  });
}

// Tries one kind of descriptor. A null descriptor returns success with matched left false, meaning
// "not this kind" and not "valid". In the other cases matched becomes true and the result is
// final. matched is never reset here, so the caller starts it at false.
template <class D>
std::expected<void, std::string> check_kind(
    const SourceSpec& spec,
    std::expected<std::shared_ptr<const D>, DescriptorError> (*of_spec)(const SourceSpec&),
    std::expected<void, DescriptorError> (*validate)(const D&), bool& matched) {
  auto d = of_spec(spec);
  if (!d) {
    matched = true;
    return std::unexpected(d.error().message());
  }
  if (!*d) return {};
  matched = true;
  if (auto v = validate(**d); !v) return std::unexpected(v.error().message());
  return {};
}

}  // namespace

ScanState clone_scan_state(const ScanState& state) { return state; }

SessionCacheHeader clone_session_cache_header(const SessionCacheHeader& header) {
  // The values are given by position, so a change to the struct's fields must be followed here.
  return SessionCacheHeader{clone_scan_state(header.state),
                            header.spec,
                            header.format,
                            header.source,
                            header.mode,
                            header.version};
}

std::expected<void, std::string> check_cache_file_name(std::string_view name) {
  // With no slash among the allowed characters and no leading dot, the name stays a single
  // component and is neither hidden nor "..".
  const bool ok = name.size() >= 8 && name.size() <= 180 && name.ends_with(CACHE_EXTENSION) &&
                  name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
                    const auto u = static_cast<unsigned char>(c);
                    // The range test comes first because isalnum depends on the locale and may
                    // accept bytes above 0x7F.
                    return u < 0x80 && (std::isalnum(u) || c == '-' || c == '.' || c == '_');
                  });
  if (!ok) return std::unexpected(std::string("Invalid cache filename"));
  return {};
}

void add_cache_row_fact(CacheRowFacts& facts, std::string_view label, std::uint64_t base,
                        const zephrin::fs::RecoveryCandidate& candidate,
                        const JournalNameEvidence* journal_name) {
  ++facts.rows;
  if (journal_name) facts.any_journal_name = true;
  if (candidate.evidence.source == zephrin::fs::EvidenceSource::Journal)
    facts.any_journal_source = true;
  // Once one row does not fit, the answer is settled and later rows skip the check.
  if (facts.all_fit_usn_schema && !entry_fits_usn_schema(label, base, candidate, journal_name))
    facts.all_fit_usn_schema = false;
}

bool is_usn_session(const ScanState& state, const CacheRowFacts& facts) {
  // One sign is enough: a scan flagged usn_journal counts even when no row carries journal
  // evidence.
  return state.usn_journal || facts.any_journal_name || facts.any_journal_source;
}

bool has_image_descriptor(const SourceSpec& spec) {
  return spec.virtual_partition || spec.split || spec.vhd || spec.vhdx || spec.vmdk || spec.ewf;
}

std::uint32_t expected_cache_schema(const SourceSpec& spec) {
  switch (source_kind_of(spec)) {
    case SourceKind::VirtualPartition:
      return 9;
    case SourceKind::Ewf:
      return 6;
    case SourceKind::Vmdk:
      return 5;
    case SourceKind::Vhdx:
      return 4;
    case SourceKind::Vhd:
      return 3;
    case SourceKind::Split:
      return 2;
    // Single-file RAW images and devices, which have no descriptor of their own.
    default:
      return 1;
  }
}

// For USN sessions the version depends on whether the source can be reconnected. A completed scan
// of a RAW image with backing, fingerprint and disks, whose rows are within the limit, all fit the
// schema and include a journal name, gets 8. If one of these is absent, say the fingerprint, it
// gets 7.
std::uint32_t select_cache_version(const ScanState& state, const SourceSpec& spec,
                                   const CacheRowFacts& facts) {
  if (!is_usn_session(state, facts)) return expected_cache_schema(spec);
  const bool reconnectable = state.state == "completed" && !has_image_descriptor(spec) &&
                             spec.image && spec.usn_backing && spec.fingerprint && spec.disks &&
                             facts.rows <= USN_RECONNECT_ENTRY_LIMIT && facts.all_fit_usn_schema &&
                             facts.any_journal_name;
  return reconnectable ? 8 : 7;
}

std::string cache_identity_description(std::uint32_t version, const SourceSpec& spec) {
  // Versions 2 to 9 fix the text by themselves; version 1 falls through to what the spec can
  // prove, strongest evidence first.
  switch (version) {
    case 2:
      return "ordered Split RAW backing identities and sampled digests";
    case 3:
      return "VHD backing identity, sampled digests and complete mapping digest";
    case 4:
      return "VHDX backing identity, sampled digests and complete mapping digest";
    case 5:
      return "VMDK backing identity, sampled digests and complete mapping digest";
    case 6:
      return "E01 backing identity, sampled digests and complete metadata mapping digest";
    case 7:
      return "USN historical archive (metadata only on reopen)";
    case 8:
      return "USN verified-reconnect format (live source and journal revalidation required)";
    case 9:
      return "Virtual partition: backing, range, boot and repair identity";
    default:
      break;
  }
  if (spec.fingerprint) return "first/last MiB identity";
  if (spec.sampled_identity) return "aligned interior samples (last region unavailable)";
  return "metadata only: source identity unavailable";
}

// Goes by the spec alone, unlike the description: a RAW image with a fingerprint yields
// Fingerprint here even when its session is stored as version 7 or 8.
CacheIdentityKind cache_identity_kind(const SourceSpec& spec) {
  switch (source_kind_of(spec)) {
    case SourceKind::VirtualPartition:
      return CacheIdentityKind::VirtualBacking;
    case SourceKind::Ewf:
      return CacheIdentityKind::EwfBacking;
    case SourceKind::Vmdk:
      return CacheIdentityKind::VmdkBacking;
    case SourceKind::Vhdx:
      return CacheIdentityKind::VhdxBacking;
    case SourceKind::Vhd:
      return CacheIdentityKind::VhdBacking;
    case SourceKind::Split:
      return CacheIdentityKind::SplitBacking;
    default:
      break;
  }
  if (spec.fingerprint) return CacheIdentityKind::Fingerprint;
  if (spec.sampled_identity) return CacheIdentityKind::InteriorSamples;
  return CacheIdentityKind::Unavailable;
}

bool is_partition_kernel_name(std::string_view name) {
  const std::string sys = "/sys/class/block/" + std::string(name);
  // When the device is present, sysfs decides and the spelling of the name is ignored.
  if (::access(sys.c_str(), F_OK) == 0) return ::access((sys + "/partition").c_str(), F_OK) == 0;
  // Absent device: "sda1", "vdb2", "xvda3" end in digits after letters;
  // "nvme0n1p2", "mmcblk0p1", "loop0p1" put a 'p' between two numbers.
  const auto last_non_digit = name.find_last_not_of("0123456789");
  // Without trailing digits, as in "sda", or with nothing but digits, it is no partition.
  if (last_non_digit == std::string_view::npos || last_non_digit + 1 == name.size()) return false;
  const std::string_view head = name.substr(0, last_non_digit + 1);
  // For "nvme0n1p2" the head is "nvme0n1p", with a 1 before the p. For "loop0" the head is "loop",
  // whose p follows a letter, so a whole loop device is not taken for a partition.
  if (head.ends_with('p') && head.size() >= 2 &&
      std::isdigit(static_cast<unsigned char>(head[head.size() - 2])))
    return true;
  // "sda1" leaves "a" after the prefix and matches; "sr0" and "nvme0n1" match no prefix and end as
  // whole devices.
  for (std::string_view disk : {"sd", "vd", "hd", "xvd"}) {
    if (head.starts_with(disk) && head.size() > disk.size() &&
        std::all_of(head.begin() + static_cast<std::ptrdiff_t>(disk.size()), head.end(),
                    [](char c) { return c >= 'a' && c <= 'z'; }))
      return true;
  }
  return false;
}

std::expected<void, std::string> check_cached_source_path(const SourceSpec& spec) {
  if (spec.virtual_partition) {
    if (auto c = check_virtual_descriptor(*spec.virtual_partition, spec); !c)
      return std::unexpected(c.error().message());
    return {};
  }
  // The first kind that matches returns its own result, good or bad, so the image and device rules
  // further down apply just to specs without a descriptor.
  bool matched = false;
  if (auto c = check_kind(spec, ewf_descriptor_of_spec, validate_ewf_descriptor, matched); matched)
    return c;
  if (auto c = check_kind(spec, vmdk_descriptor_of_spec, validate_vmdk_descriptor, matched);
      matched)
    return c;
  if (auto c = check_kind(spec, vhdx_descriptor_of_spec, validate_vhdx_descriptor, matched);
      matched)
    return c;
  if (auto c = check_kind(spec, vhd_descriptor_of_spec, validate_vhd_descriptor, matched); matched)
    return c;
  if (auto c = check_kind(spec, split_descriptor_of_spec, validate_split_descriptor, matched);
      matched)
    return c;
  if (spec.image) {
    if (!has_raw_image_extension(spec.path))
      return std::unexpected(
          std::string("Invalid cached image path (single-file RAW required by schema 1)"));
    return {};
  }
  constexpr std::string_view DEV = "/dev/";
  const std::string_view path = spec.path;
  // The name is checked before it is used to build a sysfs path. The volume flag must agree with
  // the name: "/dev/sda1" needs it set, "/dev/sda" needs it clear, and "/dev/mapper/x" fails for
  // its slash.
  if (!path.starts_with(DEV) || !is_kernel_name(path.substr(DEV.size())) ||
      is_partition_kernel_name(path.substr(DEV.size())) != spec.volume)
    return std::unexpected(std::string("Invalid cached device path"));
  return {};
}

bool backing_identity_eq(const BackingIdentity& a, const BackingIdentity& b) {
  // Both must agree: an equal stamp does not make up for different sampled content, nor the
  // reverse.
  return a.stamp == b.stamp && a.sampled_sha256 == b.sampled_sha256;
}

bool journal_scope_eq(const JournalScope& a, const JournalScope& b) { return a == b; }

}  // namespace kld::engine
