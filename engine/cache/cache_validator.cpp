/*
 * Decides whether a saved session may be loaded, first from its header and then entry by entry, so
 * that entries can be checked as they are read. begin_cache_validation checks the schema, source
 * and checkpoint and returns a CacheValidator holding what the entry checks need, such as the
 * logical length and the checkpoint's scope. validate_session_cache is then called once per entry
 * and gathers IDs, counts and journal state in that validator. finish_cache_validation must come
 * last, because an empty cache, an undecided duplicate ID or a version 8 session without journal
 * evidence shows only at the end. Refusals are returned as text.
 */
#include "engine/cache/cache_validator.h"

#include <fmt/format.h>

#include <limits>
#include <new>

#include "base/decimal.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/scan_mode.h"
#include "engine/scan/scan_settings.h"
#include "engine/source_records/descriptor_validation.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/source_open.h"
#include "engine/usn/usn_record.h"

namespace kld::engine {

namespace {

using zephrin::fs::CarvedObject;
using zephrin::fs::EvidenceSource;
using zephrin::fs::FileSystemKind;
using zephrin::fs::NtfsObject;

constexpr std::string_view SCHEMA_TEXT =
    "Unsupported session cache format or version; source descriptor does not match schema";
constexpr std::string_view USN_TEXT = "Invalid USN historical archive identity or bounds";
constexpr std::string_view PLAN_COVERAGE_TEXT = "Invalid container checkpoint plan or coverage";
constexpr std::string_view VOLUME_IDENTITY_TEXT =
    "Invalid VHDX/VMDK/E01 session logical volume or directory identity";
constexpr std::string_view DUPLICATE_TEXT = "Invalid scan cache: duplicate candidate IDs";
constexpr std::string_view ID_MEMORY_TEXT =
    "Not enough available memory to validate the scan cache";
// An NTFS file reference has 48 bits for the record number and 16 for the sequence, so valid
// record numbers lie below 2^48.
constexpr std::uint64_t RECORD_LIMIT = std::uint64_t{1} << 48;
// Applied separately to journal-only entries and to the other entries with journal evidence at a
// base.
constexpr std::uint64_t JOURNAL_EVIDENCE_PER_BASE = 8192;

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool is_carved(const zephrin::fs::RecoveryCandidate& c) {
  return std::holds_alternative<CarvedObject>(c.filesystem_object);
}

bool is_quick_group(ScanModeCode code) {
  return code == ScanModeCode::Quick || code == ScanModeCode::QuickCheck;
}

// Uppercase digits are refused, so a digest has one accepted spelling.
bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "Partition N" with N >= 1 written canonically.
bool is_partition_label(std::string_view label) {
  constexpr std::string_view PREFIX = "Partition ";
  if (!label.starts_with(PREFIX)) return false;
  const std::string_view number = label.substr(PREFIX.size());
  const auto n = kld::base::parse_u64_decimal(number);
  if (!n || *n == 0 || *n > std::numeric_limits<std::uint32_t>::max()) return false;
  // Formatting the number again and comparing rejects other spellings of it, such as "Partition
  // 01", where 1 would be written back as "Partition 1".
  return fmt::format("Partition {}", *n) == label;
}

// Compares ID, image flag, kind and total; name and filesystem may differ. Without same_kind the
// kind must be "image", whatever the header says.
bool source_matches(const Source& s, const Source& header, bool same_kind) {
  return s.id == header.id && s.image && (same_kind ? s.kind == header.kind : s.kind == "image") &&
         s.total == header.total;
}

// Versions 7 and 8 both need a quick-mode image of known, nonzero length with no checkpoint and no
// operation in progress. Version 8 also needs what identifies the source again: a nonzero backing
// file ID, a fingerprint and disks, on a completed scan of an image without a container
// descriptor.
std::expected<void, std::string> usn_header_rules(const SessionCacheHeader& h,
                                                  std::optional<std::uint64_t> length,
                                                  ScanModeCode mode) {
  const ScanState& st = h.state;
  const SourceSpec& spec = h.spec;
  if (!length || *length == 0 || !spec.image || !h.source.image || h.source.kind != "image" ||
      h.source.total != std::to_string(*length) || !is_quick_group(mode) || st.mode != h.mode ||
      st.checkpoint || !st.operation.empty())
    return refuse(USN_TEXT);
  if (st.source && !source_matches(*st.source, h.source, false)) return refuse(USN_TEXT);
  if (h.version == 8) {
    if (!spec.usn_backing || file_id_is_zero(spec.usn_backing->file_id) ||
        has_image_descriptor(spec) || !spec.fingerprint || !spec.disks || spec.disks->empty() ||
        st.state != "completed")
      return refuse(USN_TEXT);
  }
  return {};
}

// The descriptor prefix of a key: the kind's beginning, 64 hex digits, ':'.
std::expected<void, std::string> checkpoint_rules(const SessionCacheHeader& h,
                                                  const std::string& prefix,
                                                  std::optional<std::uint64_t> length,
                                                  ScanModeCode mode, bool volume_identity,
                                                  std::optional<std::string>& plan_scope) {
  const DeepCheckpoint& cp = *h.state.checkpoint;
  const auto bytes = kld::base::parse_u64_decimal(cp.bytes);
  if (!bytes) return refuse("Invalid advanced image checkpoint bytes");
  const auto total = kld::base::parse_u64_decimal(cp.total);
  if (!total) return refuse("Invalid advanced image checkpoint total");
  constexpr std::string_view BOUNDS =
      "Invalid advanced image session checkpoint identity or bounds";
  // The order bytes <= total <= length is established here and the coverage rules below build on
  // it. The window count starts at 1, so next_window equal to windows is still valid.
  if (is_quick_group(mode) || !cp.plan_id.starts_with(prefix) || cp.plan_id.size() > 512 ||
      cp.next_window < 1 || cp.next_window > cp.windows || !length || cp.covered_until > *length ||
      cp.hits_used > CACHE_ENTRY_LIMIT || *bytes > *total || *total > *length)
    return refuse(BOUNDS);
  if (!volume_identity) return {};
  const std::string_view rest = std::string_view(cp.plan_id).substr(prefix.size());
  // The scope itself contains a colon, so the split is at the last one: "Partition 1:1048576:"
  // followed by the digest gives the scope "Partition 1:1048576".
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return refuse("Invalid container checkpoint plan");
  const std::string_view scope = rest.substr(0, colon);
  const std::string_view digest = rest.substr(colon + 1);
  // The byte counts must be written canonically, and the last window must be reached exactly when
  // all bytes are covered. With 4 windows and a total of 1000, next_window 4 needs bytes 1000, and
  // next_window 3 with bytes 1000 is refused.
  if (*bytes == 0 || std::to_string(*bytes) != cp.bytes || std::to_string(*total) != cp.total ||
      cp.windows > *total || cp.next_window > *bytes ||
      (cp.next_window == cp.windows) != (*bytes == *total) || !is_lower_hex64(digest))
    return refuse(PLAN_COVERAGE_TEXT);
  // Kept for the entry checks, which hold each entry's label and base against it.
  plan_scope = std::string(scope);
  return {};
}

// Accepts an entry without an LZNT1 layout unless it records a read error for one. With a layout,
// the digest must not be all zero and the rest of the evidence has to fit a compressed, complete,
// nonresident NTFS file of nonzero size.
bool lznt1_ok(const zephrin::fs::RecoveryCandidate& c, bool directory) {
  const auto& x = c.evidence.extents;
  if (x.lznt1_read_error && !x.lznt1_layout) return false;
  if (!x.lznt1_layout) return true;
  bool zero = true;
  for (auto b : *x.lznt1_layout) zero = zero && b == 0;
  // The cluster counts are either both absent or both present and equal; one alone is refused.
  const bool clusters =
      (!x.total_clusters && !x.expected_clusters) ||
      (x.total_clusters && x.expected_clusters && *x.total_clusters == *x.expected_clusters);
  return !zero && x.compressed && x.complete && !x.encrypted && !x.unsupported_encoding &&
         !x.resident && !x.layout_contiguous && !directory &&
         c.filesystem == FileSystemKind::Ntfs &&
         std::holds_alternative<NtfsObject>(c.filesystem_object) && c.logical_size &&
         *c.logical_size != 0 && clusters;
}

// The lowest record differs by use: 16 keeps out the records NTFS reserves for its own metadata
// files, while a parent may be as low as 1 because the root directory is record 5.
bool file_ref_ok(const FileReference& r, std::uint64_t min_record) {
  return r.record >= min_record && r.record < RECORD_LIMIT && r.sequence != 0;
}

// Takes an absolute path with backslashes whose last part equals the entry's name. For
// "\docs\a.txt" the parts are "docs" and "a.txt", and the name must be "a.txt".
bool is_portable_path(const std::string& path, const std::string& name) {
  if (!path.starts_with('\\')) return false;
  // UTF-16 units: one per code point below U+10000, two above.
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    // Continuation bytes belong to a character already counted at its lead byte. A lead byte of
    // 0xF0 or more starts a four-byte sequence, which takes a surrogate pair in UTF-16.
    if ((b & 0xC0) == 0x80) continue;
    units += b >= 0xF0 ? 2 : 1;
  }
  if (units > 4096) return false;
  std::string_view rest = std::string_view(path).substr(1);
  std::size_t parts = 0;
  std::string_view last;
  for (;;) {
    const auto cut = rest.find('\\');
    last = rest.substr(0, cut);
    // The limit of 65 parts includes the file name, which leaves 64 directories.
    if (++parts > 65 || !is_portable_file_name(last)) return false;
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return last == name;
}

// Checks place and label first, then the journal evidence by itself, then its agreement with the
// candidate, and last its agreement with earlier entries. `bases` and `objects` live in the
// validator and are changed only once the entry has passed the rest.
std::expected<void, std::string> usn_entry_rules(CacheValidator& v, const SessionCacheHeader& h,
                                                 std::optional<std::uint64_t> length,
                                                 std::uint64_t count, const CacheEntryView& e,
                                                 bool& journal_seen, auto& bases, auto& objects) {
  const auto& c = e.candidate;
  if (h.version == 8) {
    if (count > USN_RECONNECT_ENTRY_LIMIT || e.base != 0 || e.label != "Volume" ||
        c.filesystem != FileSystemKind::Ntfs)
      return refuse(USN_TEXT);
    // finish_cache_validation refuses a version 8 session in which no entry has set this.
    if (e.journal_name) journal_seen = true;
  }
  if (!length || *length == 0) return refuse(USN_TEXT);
  if (e.base == 0) {
    if (e.label != "Volume" && e.label != "RAW source") return refuse(USN_TEXT);
  } else if (e.base % 512 != 0 || !is_partition_label(e.label)) {
    return refuse(USN_TEXT);
  }
  if (e.label != "Volume" && e.base >= *length) return refuse(USN_TEXT);
  if (is_carved(c)) return refuse(USN_TEXT);
  const bool journal_source = c.evidence.source == EvidenceSource::Journal;
  if (!e.journal_name) {
    // A candidate that comes from the journal has to bring its journal evidence; other candidates
    // may go without.
    if (journal_source) return refuse(USN_TEXT);
    return {};
  }
  const JournalNameEvidence& j = *e.journal_name;
  if (!j.scope) return refuse(USN_TEXT);
  const JournalScope& s = *j.scope;
  // The journal's generation may be missing in version 7 alone. When present, its lowest valid USN
  // must not lie after the start of the coverage.
  if (s.generation) {
    const auto& g = *s.generation;
    if (g.maximum_size == 0 || g.allocation_delta < 1 || g.allocation_delta > g.maximum_size ||
        g.journal_id == 0 || g.lowest_valid_usn % 8 != 0 || g.lowest_valid_usn > s.coverage_start)
      return refuse(USN_TEXT);
  } else if (h.version != 7) {
    return refuse(USN_TEXT);
  }
  const auto* ntfs = std::get_if<NtfsObject>(&c.filesystem_object);
  // A deleted record may carry the evidence the journal recorded under its
  // previous sequence, as the scan attached it.
  const auto held_by_record = [&] {
    const std::uint16_t now = ntfs->sequence;
    return j.reference.sequence == now ||
           (now != 0 && j.reference.sequence == previous_record_sequence(now));
  };
  // The evidence must name the candidate's own record, and the candidate must be a deleted file
  // rather than a named stream.
  if (!ntfs || ntfs->stream || ntfs->record != j.reference.record || !held_by_record() ||
      c.filesystem != FileSystemKind::Ntfs || !c.deleted || !file_ref_ok(j.reference, 16))
    return refuse(USN_TEXT);
  if (!file_ref_ok(j.parent, 1) || s.root.record != 5 || s.root.sequence == 0 ||
      !file_ref_ok(s.journal, 16))
    return refuse(USN_TEXT);
  // The size is held against the length first, so the subtraction can't wrap. With a length of 4
  // MiB and a 3 MiB volume, a base of up to 1 MiB passes.
  if (s.volume_size == 0 || s.volume_size > *length || e.base > *length - s.volume_size ||
      (e.label == "Volume" && s.volume_size != *length))
    return refuse(USN_TEXT);
  constexpr std::uint64_t COVERAGE_SPAN = 64 * MIB;
  // The start has to be page-aligned and below the end before the span is taken, since the values
  // are unsigned.
  if (s.coverage_start % 4096 != 0 || s.coverage_start >= s.coverage_end ||
      s.coverage_end - s.coverage_start > COVERAGE_SPAN ||
      s.coverage_end >= (std::uint64_t{1} << 63) || !is_lower_hex64(s.retained_sha256))
    return refuse(USN_TEXT);
  // The event must leave at least 64 bytes before the end of the coverage: with an end of 8192,
  // 8128 passes and 8136 does not. Of the reason bits 0x10000, 0x1000, 0x200 and 0x100, 0x200
  // alone may be set; 0x80000200 passes and 0x300 does not.
  if (j.event_usn % 8 != 0 || j.event_usn < s.coverage_start || j.event_usn > s.coverage_end ||
      s.coverage_end - j.event_usn < 64 || j.event_filetime == 0 || (j.reason & 0x11300) != 0x200)
    return refuse(USN_TEXT);
  if (!is_portable_file_name(j.name)) return refuse(USN_TEXT);
  if (j.historical_path && !is_portable_path(*j.historical_path, j.name)) return refuse(USN_TEXT);
  if (c.original_name && *c.original_name != j.name) return refuse(USN_TEXT);
  if (!journal_source) {
    if (!c.evidence.metadata.valid_record || e.directory != j.directory) return refuse(USN_TEXT);
    // The two paths are compared just when the candidate's own path is certain and both are
    // present.
    if (!c.path_uncertain && c.original_path && j.historical_path &&
        *c.original_path != *j.historical_path)
      return refuse(USN_TEXT);
  } else if (!c.path_uncertain || e.directory || c.logical_size || c.original_path ||
             !c.original_name || !c.evidence.metadata_only || e.photo) {
    return refuse(USN_TEXT);
  }
  // The first entry with evidence at a base fixes the label and journal scope for that base, and
  // later ones must repeat both.
  auto [it, fresh] = bases.try_emplace(e.base, UsnBaseRecord{std::string(e.label), s, 0, 0});
  if (!fresh && (it->second.label != e.label || !journal_scope_eq(it->second.scope, s)))
    return refuse(USN_TEXT);
  // The key uses the sequence from the journal reference, not the record's present one, so one
  // journal reference can support one entry per base.
  if (!objects.emplace(e.base, j.reference.record, j.reference.sequence).second)
    return refuse(USN_TEXT);
  auto& counter = journal_source ? it->second.journal_only : it->second.other;
  if (++counter > JOURNAL_EVIDENCE_PER_BASE) return refuse(USN_TEXT);
  (void)v;
  return {};
}

}  // namespace

// The view holds pointers into `entry` for its photo and journal name, so the entry must outlive
// it.
CacheEntryView entry_view(const Entry& entry) {
  return CacheEntryView{entry.candidate,
                        entry.label,
                        entry.base,
                        entry.photo ? &*entry.photo : nullptr,
                        entry.journal_name ? &*entry.journal_name : nullptr,
                        entry.directory};
}

std::expected<CacheValidator, std::string> begin_cache_validation(
    const SessionCacheHeader& header) {
  const SourceSpec& spec = header.spec;
  const ScanState& st = header.state;
  const std::uint32_t v = header.version;
  const std::uint32_t expected = expected_cache_schema(spec);
  const bool usn = v == 7 || v == 8;
  // The version must be the one the spec calls for or a USN version, and the two USN flags in the
  // state must say the same as the version. A virtual partition is tied to version 9, which also
  // keeps it out of the USN versions.
  if (header.format != CACHE_FORMAT_TEXT || !(v == expected || usn) || st.usn_journal != usn ||
      st.usn_reconnectable != (v == 8) || (spec.usn_backing && !usn) ||
      (spec.virtual_partition && v != 9))
    return refuse(SCHEMA_TEXT);
  auto mode = parse_scan_mode(header.mode);
  if (!mode) return std::unexpected(mode.error());
  if (auto c = check_cached_source_path(spec); !c) return std::unexpected(c.error());
  const auto length = source_logical_length(spec);
  if (usn) {
    if (auto u = usn_header_rules(header, length, mode->code); !u)
      return std::unexpected(u.error());
  }
  auto prefix = source_descriptor_json(spec);
  if (!prefix) return std::unexpected(prefix.error().message());

  CacheValidator validator(header);
  // A spec without a descriptor key is a plain source: it skips the container checks here, and its
  // entries skip those in validate_session_cache.
  validator.container_ = prefix->has_value();
  // The two flags differ for VHD, whose carved files are held within the length but whose labels
  // and checkpoint scope are not checked.
  validator.carved_bound_ =
      spec.vhd || spec.vhdx || spec.vmdk || spec.ewf || spec.virtual_partition;
  validator.volume_identity_ = spec.vhdx || spec.vmdk || spec.ewf || spec.virtual_partition;
  validator.logical_length_ = length;
  if (!prefix->has_value()) {
    // A checkpoint of a container scan must not be taken up by a session whose spec describes no
    // container.
    if (st.checkpoint && is_container_checkpoint_prefix(st.checkpoint->plan_id))
      return refuse("Advanced image checkpoint requires matching session schema");
    return validator;
  }
  const Source& src = header.source;
  if (!src.image || src.kind != "image" || !length || src.total != std::to_string(*length) ||
      st.mode != header.mode || (st.source && !source_matches(*st.source, src, true)))
    return refuse("Invalid advanced image session source metadata");
  // Formats and performance profile are tested by putting them into default settings and parsing
  // those, so the cache accepts what a scan would.
  ScanSettings settings = default_scan_settings();
  settings.formats = st.formats;
  settings.performance_profile = st.performance_profile;
  if (auto p = parse_scan_settings(settings); !p) return std::unexpected(p.error());
  if (!st.checkpoint) return validator;
  // The key's beginning, hex digest and ':' (the descriptor's identity).
  const std::string& key = **prefix;
  if (auto c = checkpoint_rules(header, key, length, mode->code, validator.volume_identity_,
                                validator.plan_scope_);
      !c)
    return std::unexpected(c.error());
  return validator;
}

// The ID set may hold suspected repeats it has not yet decided on. Settling them gives no refusal
// when all prove unique, the duplicate text for a real repeat and the memory text when settling
// runs out of memory.
std::optional<std::string> earlier_duplicate_refusal(CacheValidator& v) {
  if (!v.seen_ids_.has_suspects()) return std::nullopt;
  switch (v.seen_ids_.settle()) {
    case CandidateIdSet::Settled::Unique:
      return std::nullopt;
    case CandidateIdSet::Settled::Repeated:
      return std::string(DUPLICATE_TEXT);
    case CandidateIdSet::Settled::Exhausted:
      break;
  }
  return std::string(ID_MEMORY_TEXT);
}

// Counts the entry and registers its ID before the other checks. Plain sources finish after the
// LZNT1, USN and live-file rules; container sources go on to scope, label and offset. After a
// refusal the validator keeps what it has already recorded.
std::expected<void, std::string> validate_session_cache(CacheValidator& v,
                                                        const CacheEntryView& e) {
  // A lambda shares the friend's access.
  auto checked = [&]() -> std::expected<void, std::string> {
    const SessionCacheHeader& h = *v.header_;
    const auto& c = e.candidate;
    if (v.count_ + 1 > CACHE_ENTRY_LIMIT) return refuse("Cache candidate count exceeds limit");
    ++v.count_;
    switch (v.seen_ids_.add(c.id)) {
      case CandidateIdSet::Added::Fresh:
        break;
      case CandidateIdSet::Added::Repeated:
        return refuse(DUPLICATE_TEXT);
      case CandidateIdSet::Added::Exhausted:
        return refuse(ID_MEMORY_TEXT);
    }
    if (!lznt1_ok(c, e.directory)) return refuse("Invalid NTFS LZNT1 evidence in scan cache");
    const bool usn = h.version == 7 || h.version == 8;
    if (!usn) {
      if (c.evidence.source == EvidenceSource::Journal || e.journal_name)
        return refuse("Legacy cache cannot contain USN evidence");
    } else {
      // The maps of bases and objects grow with the entries, so running out of memory becomes a
      // refusal here instead of an exception.
      try {
        if (auto u = usn_entry_rules(v, h, v.logical_length_, v.count_, e, v.journal_evidence_seen_,
                                     v.usn_bases_, v.usn_objects_);
            !u)
          return u;
      } catch (const std::bad_alloc&) {
        return refuse(ID_MEMORY_TEXT);
      }
    }
    // Files that still exist belong in a cache just for a virtual partition that includes them,
    // and then need a certain path and must not be directories.
    if (!c.deleted && !is_carved(c)) {
      if (!virtual_partition_includes_live(h.spec) || e.directory || c.path_uncertain ||
          !c.original_path)
        return refuse("Live file cache entry requires explicit virtual partition scope");
    }
    if (!v.container_) return {};
    auto virt = virtual_descriptor_of_spec(h.spec);
    if (!virt) return std::unexpected(virt.error());
    if (*virt && (e.base != 0 || e.label != "Volume" || c.filesystem != (*virt)->view.filesystem))
      return refuse("Invalid virtual partition session candidate scope");
    if (v.volume_identity_) {
      // Partition bases are multiples of the sector size, which a VHDX may set itself: base 1536
      // fits 512-byte sectors but is refused with 4096-byte ones.
      std::uint64_t sector = 512;
      auto vhdx = vhdx_descriptor_of_spec(h.spec);
      if (!vhdx) return std::unexpected(vhdx.error().message());
      if (*vhdx) sector = (*vhdx)->logical_sector_size;
      const bool label_ok =
          e.base == 0 ? (e.label == "Volume" || e.label == "RAW source")
                      : (sector != 0 && e.base % sector == 0 && is_partition_label(e.label));
      if (!label_ok || (e.directory && is_carved(c))) return refuse(VOLUME_IDENTITY_TEXT);
      // A checkpoint covers one volume, so when there is one every entry must lie in it.
      if (v.plan_scope_ && fmt::format("{}:{}", e.label, e.base) != *v.plan_scope_)
        return refuse(PLAN_COVERAGE_TEXT);
    }
    constexpr std::string_view OFFSET_TEXT = "Invalid advanced image session candidate offset";
    const auto length = v.logical_length_;
    if (!length || e.base >= *length) return refuse(OFFSET_TEXT);
    const auto* carved = std::get_if<CarvedObject>(&c.filesystem_object);
    if (!carved) return {};
    // The base is below the length at this point, so nothing wraps, and the sum formed below stays
    // within the length. With length 1000 and base 600, offsets up to 399 pass.
    if (carved->offset > *length - e.base - 1) return refuse(OFFSET_TEXT);
    if (!v.carved_bound_) return {};
    const std::uint64_t start = e.base + carved->offset;
    std::uint64_t end_limit = h.spec.len.value_or(0);
    if (*virt) end_limit = (*virt)->view.length;
    // Testing the size against the limit first keeps the subtraction from wrapping. With a limit
    // of 1000 and a size of 300, the start may be at most 700.
    if (!c.logical_size || *c.logical_size == 0 || *c.logical_size > end_limit ||
        start > end_limit - *c.logical_size)
      return refuse("Invalid container session carved extent");
    return {};
  }();
  // A duplicate refusal would read the same whichever repeat caused it, so it needs no second
  // look.
  if (checked || checked.error() == DUPLICATE_TEXT) return checked;
  // A repeat among the entries before was the first fault.
  if (auto earlier = earlier_duplicate_refusal(v)) return std::unexpected(std::move(*earlier));
  return checked;
}

// An undecided repeat must be settled here, as no later entry will force it. On success the result
// is the number of entries validated.
std::expected<std::uint64_t, std::string> finish_cache_validation(CacheValidator v) {
  if (v.count_ == 0) return refuse("Unsupported or empty scan cache");
  if (auto earlier = earlier_duplicate_refusal(v)) return std::unexpected(std::move(*earlier));
  if (v.header_->version == 8 && !v.journal_evidence_seen_) return refuse(USN_TEXT);
  return v.count_;
}

}  // namespace kld::engine
