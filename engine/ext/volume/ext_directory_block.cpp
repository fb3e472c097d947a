/*
 * Splits one directory block into its live entries and the old names still readable in it, and
 * prepares names and paths for display. Parsing first checks the checksum tail to learn how many
 * bytes hold records, then follows the chain of record lengths. Damage in that chain fails the
 * whole block, while bytes in slack that don't decode are stepped over. The probe counter belongs
 * to the caller and is shared by the chain walk and the slack scans, so one budget bounds both.
 */
#include "engine/ext/volume/ext_directory_block.h"

#include <fmt/format.h>

#include "base/bytes.h"

namespace kld::engine::ext {

namespace {

ExtError invalid(std::string_view reason) { return ExtError::directory(reason); }

// Space a name really needs: the 8-byte header plus the name rounded up to a multiple of 4. A
// 5-byte name takes 8 + 8 = 16 bytes, a 1-byte name 12.
constexpr std::size_t name_span(std::size_t name_len) {
  return 8 + ((name_len + 3) & ~std::size_t{3});
}

bool is_dot_name(std::string_view name) { return name == "." || name == ".."; }

// Counts one record position against the walk's probe budget; the stop check
// is asked every 256 probes.
ExtResult<void> count_probe(std::uint64_t& probes, const StopCheck& stop) {
  const std::uint64_t before = probes++;
  // Exactly 600,000 probes pass; the next one fails.
  if (probes > DIRECTORY_PROBE_BUDGET)
    return std::unexpected(ExtError::directory_budget("directory record probes"));
  if (before % 256 == 0 && stop()) return std::unexpected(ExtError::stopped());
  return {};
}

// One name over the limit fails the block instead of silently cutting the list short.
ExtResult<void> push_historical(DirectoryBlock& out, DirectoryRecord rec) {
  if (out.historical.size() >= HISTORICAL_NAMES_PER_BLOCK)
    return std::unexpected(ExtError::directory_budget("historical names per block"));
  out.historical.push_back(std::move(rec));
  return {};
}

// Searches the bytes between `start` and `end` for old records, using an explicit stack instead of
// recursion. Each name found, however deeply nested, gets the same `containing` offset, that of
// the record in the active chain.
ExtResult<void> scan_directory_slack(std::span<const std::uint8_t> block, std::size_t start,
                                     std::size_t end, std::uint32_t containing, bool file_type,
                                     std::uint32_t inode_count, DirectoryBlock& out,
                                     std::uint64_t& probes, const StopCheck& stop) {
  struct Span {
    std::size_t start, end;
    unsigned depth;
  };
  std::vector<Span> stack{{start, end, 0}};
  while (!stack.empty()) {
    Span span = stack.back();
    stack.pop_back();
    std::size_t p = span.start;
    // Fewer than 8 bytes can't hold a record header.
    while (p + 8 <= span.end) {
      if (auto c = count_probe(probes, stop); !c) return c;
      auto rec = decode_directory_record(block, p, span.end, file_type, inode_count,
                                         ExtSlotOrigin::SlackRecord, containing);
      // Records start on 4-byte boundaries, so after a miss the next possible start is 4 bytes on.
      // Old dot entries are stepped over the same way.
      if (!rec || is_dot_name(rec->name)) {
        p += 4;
        continue;
      }
      // The origin passed to the decoder was provisional; only the decoded inode number tells the
      // two kinds apart.
      rec->origin = rec->inode != 0 ? ExtSlotOrigin::SlackRecord : ExtSlotOrigin::UnusedSlotName;
      const std::size_t e = p + rec->record_length;
      // Must be computed before the record is moved away on the next step.
      const std::size_t n = p + name_span(rec->name.size());
      if (auto pushed = push_historical(out, std::move(*rec)); !pushed) return pushed;
      // With a 5-byte name at 100 and a record length of 40, n is 116 and e is 140, so 116 to 140
      // is searched as a nested span. With under 8 bytes spare the scan goes straight on at e.
      // Nesting may reach depth 8; a record with slack of its own at that depth ends the scan with
      // an error.
      if (n + 8 <= e) {
        // The found record has slack of its own: take it first, then the rest.
        if (span.depth > 7)
          return std::unexpected(ExtError::directory_budget("nested directory slack"));
        // Pushed first so that it is popped last, which keeps the names in ascending block order.
        if (span.end >= e + 8) stack.push_back({e, span.end, span.depth});
        stack.push_back({n, e, span.depth + 1});
        break;
      }
      p = e;
    }
  }
  return {};
}

// Length of the well-formed UTF-8 sequence at `i` and its code point; 0 when
// the bytes there are not one.
std::size_t utf8_decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = b(i);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t need;
  // Bounds for the second byte only. The special cases below shut out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The sequence is cut off by the end of the name.
  if (s.size() - i <= need) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    if (b(i + k) < lo || b(i + k) > hi) return 0;
    // Each continuation byte adds six bits: E2 98 83 goes 0x02, 0x98, 0x2603.
    cp = (cp << 6) | (b(i + k) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// Percent must itself be escaped, or a name holding the text %41 would look like an escaped byte;
// it is shown as %2541. The ranges cover C0 and C1 controls, zero-width characters, line
// separators and direction marks.
bool escaped_code_point(std::uint32_t cp) {
  return cp == '%' || cp == '\\' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x61C ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

void percent(std::string& out, std::uint8_t b) { out += fmt::format("%{:02X}", b); }

}  // namespace

std::string_view ext_slot_origin_text(ExtSlotOrigin o) {
  // Indexes by enumerator value, so the text array must keep the order of the enum.
  return EXT_SLOT_ORIGIN_TEXTS[static_cast<std::size_t>(o)];
}

ExtResult<DirectoryTail> check_directory_tail(const ExtSuperblock& sb, std::uint32_t dir_inode,
                                              std::uint32_t dir_generation,
                                              std::span<const std::uint8_t> block) {
  // The minimum size also keeps the subtraction of 12 below from wrapping.
  if (block.size() != sb.block_size || block.size() < 12)
    return std::unexpected(invalid("short directory block"));
  if (!sb.metadata_csum()) return DirectoryTail{block.size(), ExtChecksumState::NotPresent};
  // The last 12 bytes are shaped like an unused record: inode 0, length 12, name length 0, type
  // 0xDE, then the CRC. A 4,096-byte block leaves 4,084 for records.
  const std::size_t usable = block.size() - 12;
  const auto tail = kld::base::fixed<12>(block, usable);
  if (!tail || tail->le32<0>() != 0 || tail->le16<4>() != 12 || tail->u8<6>() != 0 ||
      tail->u8<7>() != 0xDE)
    return std::unexpected(invalid("missing or invalid directory checksum tail"));
  // The inode number and generation go in ahead of the block bytes, so a block belonging to
  // another directory doesn't match. The order is part of the checksum.
  std::uint32_t crc = ext_crc32c_u32(dir_inode, sb.checksum_seed);
  crc = ext_crc32c_u32(dir_generation, crc);
  crc = ext_crc32c(block.first(usable), crc);
  if (crc != tail->le32<8>()) return std::unexpected(invalid("directory block CRC32C"));
  return DirectoryTail{usable, ExtChecksumState::Verified};
}

std::optional<DirectoryRecord> decode_directory_record(std::span<const std::uint8_t> block,
                                                       std::size_t offset, std::size_t span_end,
                                                       bool file_type, std::uint32_t inode_count,
                                                       ExtSlotOrigin origin,
                                                       std::optional<std::uint32_t> containing) {
  // The order of the tests matters: the subtraction is reached only once `offset` is known not to
  // pass `span_end`.
  if (span_end > block.size() || offset > span_end || span_end - offset < 8) return std::nullopt;
  const auto head = kld::base::fixed<8>(block, offset);
  if (!head) return std::nullopt;
  const std::size_t room = span_end - offset;
  DirectoryRecord rec;
  rec.inode = head->le32<0>();
  rec.record_length = head->le16<4>();
  // Without the file type feature both bytes form a 16-bit name length; with it the second byte is
  // the type.
  const std::size_t name_len = file_type ? head->u8<6>() : head->le16<6>();
  rec.file_type_present = file_type;
  rec.file_type = file_type ? head->u8<7>() : 0;
  // Inode 0 is accepted here, since unused records are decoded too; callers decide what it means.
  if (rec.record_length < 8 || rec.record_length % 4 != 0 || rec.record_length > room ||
      name_len < 1 || name_len > 255 || rec.inode > inode_count ||
      rec.record_length < name_span(name_len) || (file_type && rec.file_type >= 8))
    return std::nullopt;
  const auto name = block.subspan(offset + 8, name_len);
  for (std::uint8_t c : name)
    if (c == 0 || c == '/') return std::nullopt;
  rec.name.assign(name.begin(), name.end());
  rec.offset = static_cast<std::uint32_t>(offset);
  rec.origin = origin;
  rec.containing_record_offset = containing;
  return rec;
}

ExtResult<DirectoryBlock> parse_directory_block(const ExtSuperblock& sb, std::uint32_t dir_inode,
                                                std::uint32_t dir_generation,
                                                std::span<const std::uint8_t> block,
                                                bool first_block, std::uint32_t expected_parent,
                                                std::uint64_t& probes, const StopCheck& stop) {
  if (stop()) return std::unexpected(ExtError::stopped());
  auto tail = check_directory_tail(sb, dir_inode, dir_generation, block);
  if (!tail) return std::unexpected(tail.error());
  const std::size_t usable = tail->usable;
  const bool ft = sb.has_filetype();
  DirectoryBlock out;
  out.checksum = tail->checksum;
  std::size_t offset = 0;
  while (offset < usable) {
    if (auto c = count_probe(probes, stop); !c) return std::unexpected(c.error());
    // Reads from the usable part only, so a header can't run into the checksum tail.
    const auto head = kld::base::fixed<8>(block.first(usable), offset);
    if (!head) return std::unexpected(invalid("incomplete active directory record"));
    const std::uint32_t inode = head->le32<0>();
    const std::size_t rec_len = head->le16<4>();
    // A length of at least 8 guarantees progress, and the upper bound makes the walk end exactly
    // at `usable`.
    if (rec_len < 8 || rec_len % 4 != 0 || rec_len > usable - offset)
      return std::unexpected(invalid("active rec_len bounds/alignment"));
    const auto self = static_cast<std::uint32_t>(offset);
    if (inode != 0) {
      auto rec = decode_directory_record(block, offset, usable, ft, sb.inodes,
                                         ExtSlotOrigin::LiveRecord, std::nullopt);
      if (!rec) return std::unexpected(invalid("invalid active directory name, inode or type"));
      const bool dir_type = dirent_type_matches_kind(ft, rec->file_type, "Directory");
      // Taken before the record is moved into the live list, because it needs the name's length.
      const std::size_t slack_from = offset + name_span(rec->name.size());
      if (first_block && offset == 0) {
        // The fixed length of 12 puts the parent entry at offset 12, where the next branch looks
        // for it. Both dot entries are checked but not added to the live list.
        if (rec->name != "." || rec_len != 12 || inode != dir_inode || !dir_type)
          return std::unexpected(invalid("invalid self dot entry"));
      } else if (first_block && offset == 12) {
        if (rec->name != ".." || inode != expected_parent || !dir_type)
          return std::unexpected(invalid("invalid parent dot entry"));
      } else if (is_dot_name(rec->name)) {
        return std::unexpected(invalid("unexpected dot entry"));
      } else {
        out.live.push_back(std::move(*rec));
      }
      if (auto s = scan_directory_slack(block, slack_from, offset + rec_len, self, ft, sb.inodes,
                                        out, probes, stop);
          !s)
        return std::unexpected(s.error());
    } else {
      // Neither dot entry may be an unused record; the walk can only be at 0 or 12 here.
      if (first_block && offset < 13)
        return std::unexpected(invalid("missing self/parent dot entry"));
      auto rec = decode_directory_record(block, offset, usable, ft, sb.inodes,
                                         ExtSlotOrigin::UnusedSlotName, self);
      // An unused record that doesn't decode is no error; it just yields no old name.
      if (rec && !is_dot_name(rec->name)) {
        const std::size_t slack_from = offset + name_span(rec->name.size());
        if (auto pushed = push_historical(out, std::move(*rec)); !pushed)
          return std::unexpected(pushed.error());
        if (auto s = scan_directory_slack(block, slack_from, offset + rec_len, self, ft, sb.inodes,
                                          out, probes, stop);
            !s)
          return std::unexpected(s.error());
      }
    }
    offset += rec_len;
  }
  // With 12 usable bytes the walk ends after the self entry and never meets the parent, so the
  // loop alone would not notice.
  if (first_block && usable < 24) return std::unexpected(invalid("directory dot entries absent"));
  if (stop()) return std::unexpected(ExtError::stopped());
  return out;
}

bool dirent_type_matches_kind(bool file_type_present, std::uint8_t file_type,
                              std::string_view kind) {
  // A missing type or type 0 makes no claim, so it agrees with any inode kind.
  if (!file_type_present || file_type == 0) return true;
  switch (file_type) {
    case 1:
      return kind == "Regular file";
    case 2:
      return kind == "Directory";
    case 3:
      return kind == "Character device";
    case 4:
      return kind == "Block device";
    case 5:
      return kind == "FIFO";
    case 6:
      return kind == "Socket";
    case 7:
      return kind == "Symlink";
    default:
      return false;
  }
}

std::string escape_name_display(std::string_view raw) {
  // The whole name is validated first, because one bad byte switches all of it to the byte-wise
  // form: C3 A9 alone is copied, but C3 A9 FF becomes %C3%A9%FF.
  bool valid = true;
  for (std::size_t i = 0; i < raw.size() && valid;) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_decode(raw, i, cp);
    valid = n != 0;
    i += n;
  }
  std::string out;
  out.reserve(raw.size());
  if (valid) {
    for (std::size_t i = 0; i < raw.size();) {
      std::uint32_t cp = 0;
      const std::size_t n = utf8_decode(raw, i, cp);
      if (escaped_code_point(cp)) {
        // All bytes of the code point are escaped, so U+200B becomes %E2%80%8B.
        for (std::size_t k = 0; k < n; ++k) percent(out, static_cast<std::uint8_t>(raw[i + k]));
      } else {
        out.append(raw.substr(i, n));
      }
      i += n;
    }
    return out;
  }
  for (char ch : raw) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (b < 0x20 || b > 0x7E || b == '%' || b == '\\') {
      percent(out, b);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

ExtResult<std::string> join_ext_path(std::string_view parent, std::string_view name) {
  // The root already ends in a slash and adds none: "/" and "b" give 2 bytes, "/a" and "b" give 4.
  // The limit is tested before anything is allocated.
  const std::size_t length = parent == "/" ? 1 + name.size() : parent.size() + 1 + name.size();
  if (length > JOINED_PATH_MAX) return std::unexpected(ExtError::directory_budget("path length"));
  std::string out;
  out.reserve(length);
  if (parent != "/") out.append(parent);
  out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace kld::engine::ext
