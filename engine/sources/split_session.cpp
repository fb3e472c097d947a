/*
 * Turns an inventoried set of segments into a SplitSession by digesting, joining and
 * fingerprinting them, and holds the outcome against a stored descriptor. Registration and opening
 * both end in derive_session: map_split_backing_set hands it a set taken earlier, while
 * open_split_raw_source takes the inventory itself just before and compares the derived descriptor
 * afterwards. reverify_split_backing stops after the inventory and the metadata comparison.
 * Failures travel as plain strings, and cancel checks sit between the costly steps. The set's held
 * directories move into the session and live as long as it does.
 */
#include "engine/sources/split_session.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf16.h"
#include "engine/paths/path_join.h"
#include "engine/source_records/descriptor_validation.h"
#include "engine/sources/descriptor_eq.h"
#include "engine/sources/handle_identity.h"
#include "engine/sources/same_path.h"
#include "engine/sources/split_digests.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/image/image.h"

namespace kld::engine {

namespace {

using zephrin::block::check_verification_cancel;
using zephrin::image::ImageFormat;

// Covers a set without held directories, a changed disk set and a segment whose stamp differs.
constexpr std::string_view SPLIT_TOPOLOGY_CHANGED =
    "Split RAW backing identity or topology changed during verification";
// Covers both a listing that fails and one that returns other names, so the listing's own error
// text is dropped.
constexpr std::string_view SPLIT_NAMESPACE_CHANGED =
    "Split RAW backing namespace changed during verification";

std::unexpected<std::string> error(std::string_view text) {
  return std::unexpected(std::string(text));
}

SourceResult<void> cancel_text(const CancelHook* cancel) {
  return check_verification_cancel(cancel);
}

// Sorts and drops duplicates so that a reservation compares by content: {2, 1} and {1, 2, 2} both
// become {1, 2}. The comparison in map_split_backing_set relies on set.disks already having this
// form.
DiskSet as_set(DiskSet disks) {
  std::sort(disks.begin(), disks.end());
  disks.erase(std::unique(disks.begin(), disks.end()), disks.end());
  return disks;
}

// The set is the one the descriptor recorded, by metadata.
bool set_matches(const SplitSegmentSet& set, const SplitDescriptor& d) {
  // The equal sizes checked here let the loop below index d.backing by the position of the stamp.
  if (!same_path(set.first_path, d.first) || set.total_size != d.logical_size ||
      set.disks != d.physical_disks || set.stamps.size() != d.backing.size())
    return false;
  // Stamps are compared by position, and the digests stored beside them are left out, since the
  // inventory has none to offer.
  for (std::size_t i = 0; i < set.stamps.size(); ++i)
    if (set.stamps[i] != d.backing[i].stamp) return false;
  return true;
}

// Keeps the order of the stamps; recheck_split_backing takes the front name as the first segment
// and compares its listings with the whole list.
std::vector<std::string> names_of(const SplitSegmentSet& set) {
  std::vector<std::string> names;
  names.reserve(set.stamps.size());
  for (const BackingStamp& s : set.stamps) names.push_back(s.basename);
  return names;
}

// Reads the segments and derives the descriptor of what is there: sampled
// digests, the joined reader, the container sniff and the fingerprint, the
// folder rechecked after, and before unless `fresh` (the set's own inventory
// has just listed, opened, listed again and verified its folder, so a recheck
// at once would repeat it).
SourceResult<std::shared_ptr<const SplitSession>> derive_session(SplitSegmentSet set,
                                                                 const CancelHook* cancel,
                                                                 const DiskTopology& topology,
                                                                 bool fresh) {
  // For "/set/r.img.001" the slash is at 4 and the name is "r.img.001". A path without a slash, or
  // with nothing after the last one, is refused before substr.
  const std::size_t slash = set.first_path.rfind('/');
  if (slash == std::string::npos || set.first_path.size() == slash + 1)
    return error("Missing Split RAW parent");
  const std::string first_name = set.first_path.substr(slash + 1);
  if (!kld::base::is_valid_utf8(first_name)) return error("Missing Split RAW name");
  const std::vector<std::string> names = names_of(set);
  if (!fresh) {
    if (auto r = recheck_split_backing(set, names, cancel, topology); !r)
      return std::unexpected(r.error());
  }
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  auto sampled = compute_segment_digests(set.segments, cancel);
  if (!sampled) return std::unexpected(sampled.error().message());
  std::vector<BackingIdentity> backing;
  backing.reserve(set.segments.size());
  // Pairs stamp and digest by index, so stamps, segments and digests must all run in the same
  // order.
  for (std::size_t i = 0; i < set.segments.size(); ++i)
    backing.push_back(BackingIdentity{set.stamps[i], (*sampled)[i]});
  auto joined = zephrin::image::new_split_raw_source(set.segments);
  if (!joined) return std::unexpected(joined.error().message());
  // The joined length must equal the inventory's total: segments of 8192, 8192 and 4096 bytes have
  // to give 20480.
  if ((*joined)->len() != set.total_size) return error("Split RAW logical geometry mismatch");
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  auto kind = zephrin::image::detect_image_format(**joined);
  if (!kind) return std::unexpected(kind.error().message());
  // An empty result, where no format was recognised, passes like Raw. Detection runs on the joined
  // reader, so a container that was cut into segments is still recognised.
  if (*kind && **kind != ImageFormat::Raw && **kind != ImageFormat::SplitRaw)
    return std::unexpected(fmt::format("Unsupported container in Split RAW source: {}",
                                       zephrin::image::image_format_name(**kind)));
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  auto fp = zephrin::block::source_fingerprint(**joined);
  if (!fp) return std::unexpected(fp.error().message());
  // Comes after the last read, so a folder or segment found changed since the inventory discards
  // the digests and the fingerprint instead of recording them.
  if (auto r = recheck_split_backing(set, names, cancel, topology); !r)
    return std::unexpected(r.error());
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  // Filled from the set and the bytes just read, never from a stored descriptor; otherwise the
  // equality check in open_split_raw_source would prove nothing.
  SplitDescriptor d;
  d.identity_version = 1;
  d.first = set.first_path;
  d.expected_count = set.count;
  d.expected_size = set.expected_size;
  d.logical_size = set.total_size;
  d.logical_sector_size = 512;
  d.backing = std::move(backing);
  d.logical_fingerprint = *fp;
  d.physical_disks = set.disks;
  // The same validation meets a stored descriptor on open and reverify, so a session is not handed
  // out with a descriptor they would refuse.
  if (auto v = validate_split_descriptor(d); !v) return std::unexpected(v.error().message());
  // The directories are moved only now because the recheck above still works through them.
  return std::make_shared<const SplitSession>(std::move(d), std::move(*joined),
                                              std::move(set.directories));
}

}  // namespace

SplitSession::SplitSession(SplitDescriptor descriptor,
                           std::shared_ptr<const zephrin::image::SplitRawSource> reader,
                           std::vector<HeldDirectory> directories)
    : descriptor_(std::move(descriptor)),
      reader_(std::move(reader)),
      directories_(std::move(directories)) {}

std::string SplitSession::description() const { return reader_->description(); }

// Keeps the control's decision but replaces its error text with SPLIT_STOPPED. Hooks passed
// without this wrapper, as in registration, keep their own text.
std::expected<void, std::string> SplitStopCheck::check_verification_cancel() const {
  if (auto c = control_.check_verification_cancel(); !c) return error(SPLIT_STOPPED);
  return {};
}

// Works from the held directory outwards: volume and disks, names, each segment's stamp, names
// again, then the directory itself. The first difference ends it.
SourceResult<void> recheck_split_backing(const SplitSegmentSet& set,
                                         const std::vector<std::string>& names,
                                         const CancelHook* cancel, const DiskTopology& topology) {
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  // Must precede back(), which is undefined on an empty vector.
  if (set.directories.empty()) return error(SPLIT_TOPOLOGY_CHANGED);
  const HeldDirectory& last = set.directories.back();
  auto fresh = parent_directory_topology(last, set.directory_path, topology);
  if (!fresh) return std::unexpected(fresh.error().message());
  if (auto s = same_parent_volume(set.parent, *fresh); !s)
    return std::unexpected(s.error().message());
  if (fresh->disks != set.disks) return error(SPLIT_TOPOLOGY_CHANGED);
  // An empty list gives an empty name here, since front() needs at least one element.
  const std::string first_name = names.empty() ? std::string() : names.front();
  auto listed = list_split_raw_segments(last, first_name, set.count, nullptr);
  if (!listed || !string_lists_equal(*listed, names)) return error(SPLIT_NAMESPACE_CHANGED);
  // Shares volume lookups among the segments of this one pass; a new object per call keeps an
  // earlier recheck's answers out.
  const SegmentPassTopology pass(topology);
  for (const BackingStamp& expected : set.stamps) {
    if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
    // Opening by name beneath the held directory and comparing stamps notices another file put
    // under an expected name.
    auto again = open_backing_under_parent(last, join_path(set.directory_path, expected.basename),
                                           expected.basename, *fresh, /*e01=*/false, pass);
    if (!again) return std::unexpected(again.error().message());
    if (again->stamp != expected) return error(SPLIT_TOPOLOGY_CHANGED);
  }
  // Listed again because a name may have appeared or gone while the loop was opening segments,
  // which the first listing could not show.
  listed = list_split_raw_segments(last, first_name, set.count, nullptr);
  if (!listed || !string_lists_equal(*listed, names)) return error(SPLIT_NAMESPACE_CHANGED);
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  if (auto v = verify_parent_directory(*fresh, last, set.directory_path, topology); !v)
    return std::unexpected(v.error().message());
  return cancel_text(cancel);
}

SourceResult<std::shared_ptr<const SplitSession>> map_split_backing_set(
    SplitSegmentSet set, const DiskSet& reserved, const CancelHook* cancel,
    const DiskTopology& topology) {
  // Nothing is reserved only for segments in memory, which lie on no disk.
  if (as_set(reserved) != set.disks)
    return error("Split RAW physical disk reservation does not cover the exact backing set");
  // The caller took this inventory at some earlier time, so the folder is also rechecked before
  // reading starts.
  return derive_session(std::move(set), cancel, topology, /*fresh=*/false);
}

SourceResult<std::shared_ptr<const SplitSession>> open_split_raw_source(
    const SplitDescriptor& d, const CancelHook* control, const DiskTopology& topology) {
  // Holds the wrapper on the stack, and cancel points into it. It must outlive each call below;
  // the session does not keep it.
  std::optional<SplitStopCheck> stop;
  if (control != nullptr) stop.emplace(*control);
  const CancelHook* cancel = stop ? &*stop : nullptr;
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  if (auto v = validate_split_descriptor(d); !v) return std::unexpected(v.error().message());
  auto set = check_split_raw_segments(d.first, d.expected_count, d.expected_size, cancel, topology);
  if (!set) return std::unexpected(set.error());
  // Compares metadata before any digest is computed, so a visibly changed set fails without its
  // segments being read through.
  if (!set_matches(*set, d)) return error(SPLIT_IDENTITY_CHANGED);
  auto session = derive_session(std::move(*set), cancel, topology, /*fresh=*/true);
  if (!session) return session;
  // Catches sampled bytes altered under unchanged metadata, which set_matches lets pass.
  if (!split_descriptor_eq((*session)->descriptor(), d)) return error(SPLIT_IDENTITY_CHANGED);
  return session;
}

// Takes the same first steps as open_split_raw_source but returns the set in place of a session,
// so content changed under intact stamps goes unnoticed here.
SourceResult<SplitSegmentSet> reverify_split_backing(const SplitDescriptor& d,
                                                     const CancelHook* cancel,
                                                     const DiskTopology& topology) {
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  if (auto v = validate_split_descriptor(d); !v) return std::unexpected(v.error().message());
  auto set = check_split_raw_segments(d.first, d.expected_count, d.expected_size, cancel, topology);
  if (!set) return set;
  if (!set_matches(*set, d)) return error(SPLIT_IDENTITY_CHANGED);
  return set;
}

}  // namespace kld::engine
