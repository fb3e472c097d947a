/*
 * Reads ZIP structures from either end: find_zip_end_record() searches backwards for the end
 * record, while ZipRecordWalker::next() goes forward from signature to signature. For a local
 * entry next() relies on local() to work out where the record ends, and local() falls back to
 * find_descriptor_end() when the header gives no size. The walker carries its position, record
 * count, kept names and an ended flag between calls. Many offset sums saturate, so a huge declared
 * size gives a far end instead of wrapping to a small one. zip_central_entries() and zip_package()
 * work on data already in memory.
 */
#include "zephrin/format/zip.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/checked.h"
#include "base/utf16.h"
#include "zephrin/format/search.h"

namespace zephrin::format {

namespace {

using kld::base::ByteReader;
using kld::base::checked_add;
using kld::base::fixed;
using kld::base::saturating_add;

// In a 32-bit size field, all ones says that the real value is in the ZIP64 extra field.
constexpr std::uint32_t SIZE_IN_EXTRA = 0xFFFFFFFF;
constexpr std::uint16_t ZIP64_EXTRA_ID = 1;

// The compressed size of a ZIP64 entry from its extended-information field;
// a field too short for it leaves the size unknown (all ones).
std::uint64_t zip64_compressed_size(Bytes extra, std::uint64_t size, bool uncompressed_in_extra,
                                    bool compressed_in_extra) {
  std::size_t at = 0;
  // Each extra field is a 2-byte id, a 2-byte data length and the data. Running out of bytes ends
  // the loop and keeps the size passed in.
  while (auto field = fixed<4>(extra, at)) {
    const std::uint16_t id = field->le16<0>();
    const std::uint16_t data_size = field->le16<2>();
    // The four header bytes were just read, so the subtraction cannot wrap.
    if (data_size > extra.size() - at - 4) break;
    if (id == ZIP64_EXTRA_ID) {
      // Only whole 8-byte values count: a data size of 20 leaves 16 usable bytes.
      std::size_t usable = data_size & ~std::size_t{7};
      std::size_t place = at + 4;
      // The uncompressed size is stored first, and only if its header field was all ones. With
      // both sizes present the compressed one therefore starts at at + 12, otherwise at at + 4.
      if (uncompressed_in_extra) {
        if (usable == 0) return size;
        usable -= 8;
        place += 8;
      }
      if (compressed_in_extra) {
        std::optional<kld::base::Fixed<8>> value;
        if (usable >= 8) value = fixed<8>(extra, place);
        size = value ? value->le64<0>() : SIZE_IN_EXTRA;
      }
      return size;
    }
    at += 4 + std::size_t{data_size};
  }
  return size;
}

}  // namespace

// The from() functions here do not check the signature; callers compare it before they convert.
ZipLocalHeader ZipLocalHeader::from(kld::base::Fixed<ZIP_LOCAL_HEADER_LEN> b) {
  ZipLocalHeader h;
  h.flags = b.le16<6>();
  h.method = b.le16<8>();
  h.crc32 = b.le32<14>();
  h.compressed_size = b.le32<18>();
  h.uncompressed_size = b.le32<22>();
  h.name_len = b.le16<26>();
  h.extra_len = b.le16<28>();
  return h;
}

std::uint64_t ZipLocalHeader::data_offset(std::uint64_t offset) const {
  // Uses the lengths of the local header itself, since the central directory's extra field may
  // have another length. A header at 0 with an 8-byte name and no extra field puts the data at 38.
  return saturating_add(offset, ZIP_LOCAL_HEADER_LEN + name_len + extra_len);
}

ZipCentralHeader ZipCentralHeader::from(kld::base::Fixed<ZIP_CENTRAL_HEADER_LEN> b) {
  ZipCentralHeader h;
  h.method = b.le16<10>();
  h.crc32 = b.le32<16>();
  h.compressed_size = b.le32<20>();
  h.uncompressed_size = b.le32<24>();
  h.lengths = ZipCentralLengths::from(b);
  h.start_disk = b.le16<34>();
  h.local_header_offset = b.le32<42>();
  return h;
}

ZipEndRecord ZipEndRecord::from(kld::base::Fixed<ZIP_END_RECORD_LEN> b, std::uint64_t offset) {
  ZipEndRecord e;
  // The absolute position in the window, passed in because the record does not store it.
  e.offset = offset;
  e.disk = b.le16<4>();
  e.directory_disk = b.le16<6>();
  e.disk_entries = b.le16<8>();
  e.total_entries = b.le16<10>();
  e.directory_size = b.le32<12>();
  e.directory_offset = b.le32<16>();
  e.comment_len = b.le16<20>();
  return e;
}

std::uint64_t ZipCentralLengths::record_len() const {
  return ZIP_CENTRAL_HEADER_LEN + name_len + extra_len + comment_len;
}

WindowResult<std::optional<ZipEndRecord>> find_zip_end_record(Window& window,
                                                              std::uint64_t search_len) {
  const std::uint64_t len = window.end();
  const std::uint64_t tail_len = std::min(len, search_len);
  // Also keeps the two subtractions below from wrapping. Content too short for an end record is an
  // ordinary "none found", not an error.
  if (len < ZIP_END_RECORD_LEN || tail_len < ZIP_END_RECORD_LEN) return std::nullopt;
  const std::uint64_t tail_start = len - tail_len;
  // The tail is fetched in one read, so search_len must be a length the window accepts. Covering
  // the longest possible comment takes 22 + 65535 bytes.
  auto tail = window.read(tail_start, tail_len);
  if (!tail) return std::unexpected(tail.error());
  const Bytes t = *tail;
  // The comment must end exactly at the end of the content.
  for (std::size_t pos = t.size() - ZIP_END_RECORD_LEN + 1; pos-- > 0;) {
    // The scan runs backwards, so the match nearest the end wins. This one-byte test skips most
    // positions before a record is formed.
    if (t[pos] != 0x50) continue;
    auto record = fixed<ZIP_END_RECORD_LEN>(t, pos);
    if (!record || record->le32<0>() != ZIP_END_RECORD) continue;
    // In a 30-byte tail a record at 0 must declare a comment of 8 bytes. This rejects signatures
    // that occur by chance, and also an archive followed by other bytes.
    if (record->le16<20>() != t.size() - pos - ZIP_END_RECORD_LEN) continue;
    return ZipEndRecord::from(*record, tail_start + pos);
  }
  return std::nullopt;
}

// Expects d to begin at the first directory header. A wrong signature discards the whole result,
// whereas running out of bytes returns the entries gathered so far, so an empty d gives an empty
// list. A tail shorter than a header is not checked for a signature.
std::optional<std::vector<ZipCentralEntry>> zip_central_entries(Bytes d) {
  std::vector<ZipCentralEntry> entries;
  std::size_t pos = 0;
  while (auto head = fixed<ZIP_CENTRAL_HEADER_LEN>(d, pos)) {
    if (head->le32<0>() != ZIP_CENTRAL_HEADER) return std::nullopt;
    const auto h = ZipCentralHeader::from(*head);
    const auto& lengths = h.lengths;
    ZipCentralEntry e;
    e.method = h.method;
    e.crc32 = h.crc32;
    e.compressed_size = h.compressed_size;
    e.local_header_offset = h.local_header_offset;
    // An entry whose name runs past d is still kept, without its name.
    if (auto name = kld::base::sub(d, pos + ZIP_CENTRAL_HEADER_LEN, lengths.name_len)) {
      e.name = kld::base::utf8_lossy(
          std::string_view(reinterpret_cast<const char*>(name->data()), name->size()));
    }
    entries.push_back(std::move(e));
    const std::uint64_t step = lengths.record_len();
    // The entry stays in the list even if its variable part is cut off. Otherwise the step is at
    // least the fixed header length, so the loop moves forward.
    if (step > d.size() - pos) break;
    pos += static_cast<std::size_t>(step);
  }
  return entries;
}

WindowResult<std::optional<ZipLocalHeader>> zip_local_header_at(Window& window,
                                                                std::uint64_t offset) {
  auto end = checked_add(offset, ZIP_LOCAL_HEADER_LEN);
  // Checked before reading so that an offset too near the end, or one that overflows, means "no
  // header here". Errors are left for reads that fail.
  if (!end || *end > window.end()) return std::nullopt;
  auto head = read_fixed<ZIP_LOCAL_HEADER_LEN>(window, offset);
  if (!head) return std::unexpected(head.error());
  if (head->le32<0>() != ZIP_LOCAL_HEADER) return std::nullopt;
  return ZipLocalHeader::from(*head);
}

// A name that is empty, too long or over the count limit is skipped without a read and without
// failing the walk. Local headers pass unique as false and may repeat a name; central headers pass
// true, so the directory does not list the same files again.
WindowResult<void> ZipRecordWalker::keep_name(std::uint64_t at, std::uint16_t len, bool unique) {
  if (len < 1 || len > limits_.max_name_bytes || names_.size() >= limits_.max_names) return {};
  auto bytes = window_.read(at, len);
  if (!bytes) return std::unexpected(bytes.error());
  std::string name = kld::base::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!unique || std::find(names_.begin(), names_.end(), name) == names_.end())
    names_.push_back(std::move(name));
  return {};
}

WindowResult<void> ZipRecordWalker::local(ZipRecord& record) {
  const std::uint64_t a = record.offset;
  auto fixed_part = read_fixed<ZIP_LOCAL_HEADER_LEN>(window_, a);
  if (!fixed_part) return std::unexpected(fixed_part.error());
  // Copied out of the view now, because the name and extra reads below may invalidate it.
  const ZipLocalHeader h = ZipLocalHeader::from(*fixed_part);
  if (auto kept = keep_name(a + ZIP_LOCAL_HEADER_LEN, h.name_len, false); !kept) return kept;
  std::uint64_t size = h.compressed_size;
  // The uncompressed size matters here too, because its presence shifts the compressed one. If
  // only the uncompressed field is all ones, size keeps its 32-bit value.
  if (h.compressed_size == SIZE_IN_EXTRA || h.uncompressed_size == SIZE_IN_EXTRA) {
    auto extra = window_.read(a + ZIP_LOCAL_HEADER_LEN + h.name_len, h.extra_len);
    if (!extra) return std::unexpected(extra.error());
    size = zip64_compressed_size(*extra, size, h.uncompressed_size == SIZE_IN_EXTRA,
                                 h.compressed_size == SIZE_IN_EXTRA);
  }
  const std::uint64_t r = h.data_offset(a);
  const std::uint64_t next = saturating_add(r, size);
  record.kind = ZipRecord::Kind::Local;
  if (!h.sizes_follow()) {
    record.end = next;
  } else if (size != 0) {
    // The sizes were declared anyway: the descriptor, with or without its
    // signature, follows the data.
    record.end = next;
    if (saturating_add(next, std::uint64_t{4}) <= limit_end_) {
      auto follow = read_fixed<4>(window_, next);
      if (!follow) return std::unexpected(follow.error());
      const std::uint32_t sig = follow->le32<0>();
      // For data ending at 1000, a signed descriptor puts the end at 1016. A known record
      // signature there means no descriptor, so the end stays 1000. Any other four bytes are taken
      // as the CRC of an unsigned descriptor, which ends at 1012.
      if (sig == ZIP_DESCRIPTOR) {
        record.end = saturating_add(next, std::uint64_t{16});
      } else if (sig != ZIP_CENTRAL_HEADER && sig != ZIP_LOCAL_HEADER && sig != ZIP_END_RECORD &&
                 sig != ZIP64_END_RECORD) {
        record.end = saturating_add(next, std::uint64_t{12});
      }
    }
  } else {
    // No size is known, so the data is searched for the header that follows it.
    auto found = find_descriptor_end(r);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      record.kind = ZipRecord::Kind::LostDescriptor;
      // The end is only the data start, as the true length is unknown. next() ends the walk on
      // this kind.
      record.end = r;
      return {};
    }
    record.descriptor_searched = true;
    record.end = **found;
  }
  return {};
}

// An empty result means the walk is over. An error leaves position_ at the record that failed,
// although that record has already been counted.
WindowResult<std::optional<ZipRecord>> ZipRecordWalker::next() {
  if (ended_ || records_ >= limits_.max_records ||
      saturating_add(position_, std::uint64_t{4}) > limit_end_)
    return std::nullopt;
  const std::uint64_t a = position_;
  auto sig = read_fixed<4>(window_, a);
  if (!sig) return std::unexpected(sig.error());
  ++records_;
  ZipRecord record;
  record.offset = a;
  record.signature = sig->le32<0>();
  switch (record.signature) {
    case ZIP_LOCAL_HEADER:
      if (auto done = local(record); !done) return std::unexpected(done.error());
      if (record.kind == ZipRecord::Kind::LostDescriptor) ended_ = true;
      break;
    case ZIP_CENTRAL_HEADER: {
      // Up to the comment length; the name at 46 is read only when kept.
      auto head = read_fixed<34>(window_, a);
      if (!head) return std::unexpected(head.error());
      const auto lengths = ZipCentralLengths::from(*head);
      if (auto kept = keep_name(a + ZIP_CENTRAL_HEADER_LEN, lengths.name_len, true); !kept)
        return std::unexpected(kept.error());
      record.kind = ZipRecord::Kind::Central;
      record.end = saturating_add(a, lengths.record_len());
      break;
    }
    case ZIP64_END_RECORD: {
      auto size = read_fixed<8>(window_, a + 4);
      if (!size) return std::unexpected(size.error());
      record.kind = ZipRecord::Kind::Zip64End;
      // The stored size leaves out the signature and the size field itself, 12 bytes together: a
      // stored 44 makes a record of 56.
      record.end = saturating_add(a, saturating_add(std::uint64_t{12}, size->le64<0>()));
      break;
    }
    case ZIP64_END_LOCATOR:
      record.kind = ZipRecord::Kind::Zip64Locator;
      record.end = saturating_add(a, std::uint64_t{20});
      break;
    case ZIP_DESCRIPTOR:
      // A descriptor can turn up on its own when local() placed the entry's end right after the
      // data, as it does if the flags announce no descriptor.
      record.kind = ZipRecord::Kind::Descriptor;
      record.end = saturating_add(a, std::uint64_t{16});
      break;
    case ZIP_END_RECORD: {
      auto comment = read_fixed<2>(window_, a + 20);
      if (!comment) return std::unexpected(comment.error());
      const std::uint16_t k = comment->le16<0>();
      // A comment cut off by the end of the bytes is a structure running
      // past them, not an archive that ends beyond them.
      const std::uint64_t end = a + ZIP_END_RECORD_LEN + k;
      if (end > window_.end())
        return std::unexpected(WindowError::end(a + ZIP_END_RECORD_LEN, k, window_.end()));
      record.kind = ZipRecord::Kind::End;
      record.end = end;
      ended_ = true;
      break;
    }
    default:
      // Still returned as a record, of zero length, so the caller learns where the known
      // structures stop.
      record.kind = ZipRecord::Kind::Unknown;
      record.end = a;
      ended_ = true;
      break;
  }
  if (!ended_) position_ = record.end;
  return record;
}

// The next record after an entry whose sizes follow its data: the first
// local or central header at h where a descriptor (with or without its
// signature) ends exactly, its compressed size leading from the data start
// r to h. Searched in pieces with one stop poll each; the look-back of at
// most 16 bytes never reaches before r.
WindowResult<std::optional<std::uint64_t>> ZipRecordWalker::find_descriptor_end(std::uint64_t r) {
  // Pieces may extend to region_end although a match must start before limit_end_, so a signature
  // that crosses the limit can still be read whole.
  const std::uint64_t region_end = window_.end();
  std::uint64_t p = r;
  std::uint64_t candidates = 0;
  const std::uint64_t max = limits_.max_descriptor_candidates;
  while (p < limit_end_ && candidates < max) {
    if (window_.stop_requested()) return std::unexpected(WindowError::stopped());
    // Backs up so that a descriptor in front of a header at p lies in the same piece. With r at
    // 1000 and 256-byte pieces, the first covers 1000 to 1256, p becomes 1255 and the next base is
    // 1239.
    const std::uint64_t base = std::max(r, p >= 16 ? p - 16 : 0);
    const std::uint64_t want = std::min(region_end - base, window_.max_read());
    auto got = window_.read(base, want);
    if (!got) return std::unexpected(got.error());
    const Bytes view = *got;
    ByteReader at(view);
    const std::uint64_t view_end = base + view.size();
    // PK pairs must lie wholly before the limit end.
    const std::uint64_t search_end = std::min(view_end, limit_end_);
    std::uint64_t h = p;
    bool refill = false;
    while (h + 2 <= search_end && candidates < max) {
      const auto* start = view.data() + (h - base);
      const auto* hit = static_cast<const std::uint8_t*>(
          memmem(start, static_cast<std::size_t>(search_end - h), "PK", 2));
      if (hit == nullptr) {
        h = search_end - 1;  // a pair may straddle into the next piece
        break;
      }
      h += static_cast<std::uint64_t>(hit - start);
      if (h + 4 > view_end) {
        // No further piece can complete the signature, so this is an end error and not a refill.
        if (view_end >= region_end) {
          (void)at.ok();
          return std::unexpected(WindowError::end(h, 4, region_end));
        }
        refill = true;  // the signature straddles the piece: look again from h
        break;
      }
      const std::uint32_t sig = at.le32(h - base);
      if (sig == ZIP_LOCAL_HEADER || sig == ZIP_CENTRAL_HEADER) {
        // Both layouts keep the compressed size 8 bytes before h. With r at 100 and 50 data bytes,
        // a signed descriptor puts h at 100 + 50 + 16 = 166 and an unsigned one at 162. A PK
        // header inside the data fails unless the size in front of it happens to fit. The tests on
        // h come first, so no look-back starts before r.
        const bool with_signature = h >= r + 16 && at.le32(h - 16 - base) == ZIP_DESCRIPTOR &&
                                    h == r + std::uint64_t{at.le32(h - 8 - base)} + 16;
        const bool without_signature =
            h >= r + 12 && h == r + std::uint64_t{at.le32(h - 8 - base)} + 12;
        // The look-back stays inside the piece (base is at most 16 bytes
        // before p, and never before r).
        if (!at.ok()) return std::unexpected(WindowError::end(h, 4, region_end));
        if (with_signature || without_signature) return std::optional<std::uint64_t>(h);
      }
      // Counts each examined pair that did not match, whatever its signature, which bounds the
      // work on data full of PK pairs.
      ++candidates;
      h += 1;
    }
    if (!at.ok()) return std::unexpected(WindowError::end(base, want, region_end));
    if (!refill && view_end >= limit_end_) break;
    if (h <= p && !refill) break;  // no progress possible
    p = refill ? h : std::max(h, p + 1);
  }
  // The limit or the candidate budget ran out without a match; local() reports this as a lost
  // descriptor.
  return std::optional<std::uint64_t>();
}

std::optional<ZipPackage> zip_package(std::span<const std::string> names) {
  auto has = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  auto has_prefix = [&](std::string_view prefix) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return n.starts_with(prefix); });
  };
  // The content types part is common to the Office formats, so the folder prefix decides between
  // them. Without a known prefix the tests below still apply.
  if (has("[Content_Types].xml")) {
    if (has_prefix("word/")) return ZipPackage{"docx", "Word document (DOCX)", "docx"};
    if (has_prefix("xl/")) return ZipPackage{"xlsx", "Excel workbook (XLSX)", "xlsx"};
    if (has_prefix("ppt/")) return ZipPackage{"pptx", "PowerPoint presentation (PPTX)", "pptx"};
  }
  // Both names are required, since EPUB files also carry a mimetype entry.
  if (has("mimetype") && has("content.xml")) return ZipPackage{"odf", "OpenDocument", "odt"};
  if (has("META-INF/MANIFEST.MF")) return ZipPackage{"jar", "Java archive (JAR)", "jar"};
  return std::nullopt;
}

}  // namespace zephrin::format
