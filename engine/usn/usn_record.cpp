#include "engine/usn/usn_record.h"

#include <optional>

#include "base/bytes.h"
#include "base/utf16.h"
#include "zephrin/ntfs/volume.h"

namespace kld::engine {

namespace {

// The next scalar value of well-formed UTF-8 at `at`, moving `at` past it.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  std::size_t n = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++at;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() - at <= n) return std::nullopt;
  for (std::size_t i = 1; i <= n; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  at += n + 1;
  return cp;
}

bool forbidden(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view to_string(UsnReadStatus status) {
  switch (status) {
    case UsnReadStatus::Complete:
      return "Complete";
    case UsnReadStatus::Missing:
      return "Missing";
    case UsnReadStatus::Unsupported:
      return "Unsupported";
    case UsnReadStatus::Corrupt:
      return "Corrupt";
    case UsnReadStatus::Limited:
      return "Limited";
    case UsnReadStatus::Cancelled:
      return "Cancelled";
    case UsnReadStatus::Unreadable:
      return "Unreadable";
    case UsnReadStatus::Ambiguous:
      return "Ambiguous";
  }
  return "Corrupt";
}

bool is_portable_file_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  std::uint64_t units = 0;
  char32_t last = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = next_scalar(text, at);
    if (!c || forbidden(*c)) return false;
    units += *c > 0xFFFF ? 2 : 1;
    if (units > 255) return false;
    last = *c;
  }
  return last != U' ' && last != U'.';
}

std::uint64_t utf16_length(std::string_view text) {
  std::uint64_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = next_scalar(text, at);
    if (!c) return text.size();
    units += *c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::expected<JournalEvent, UsnReadStatus> parse_usn_record(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t length,
                                                            std::uint64_t position) {
  const auto corrupt = std::unexpected(UsnReadStatus::Corrupt);
  if (length < 8 || length > USN_PAGE_SIZE || length % 8 != 0 || position % 8 != 0 ||
      position % USN_PAGE_SIZE + length > USN_PAGE_SIZE || bytes.size() < length)
    return corrupt;
  const kld::base::Bytes record = bytes.first(length);
  const auto head = kld::base::fixed<8>(record);
  if (!head || head->le32<0>() != length) return corrupt;
  if (head->le16<4>() != 2 || head->le16<6>() != 0)
    return std::unexpected(UsnReadStatus::Unsupported);
  const auto h = kld::base::fixed<USN_RECORD_HEADER_SIZE>(record);
  if (length < 64 || !h) return corrupt;
  const std::uint16_t name_length = h->le16<56>();
  const std::uint16_t name_offset = h->le16<58>();
  if (name_length == 0 || name_length % 2 != 0 || name_length >= 511 || name_offset % 2 != 0 ||
      name_offset < USN_RECORD_HEADER_SIZE || std::uint32_t{name_offset} + name_length > length)
    return corrupt;
  const std::uint64_t usn = h->le64<24>();
  const auto reference = zephrin::ntfs::FileReference::from_raw(h->le64<8>());
  const auto parent = zephrin::ntfs::FileReference::from_raw(h->le64<16>());
  const std::uint64_t timestamp = h->le64<32>();
  const std::uint32_t reason = h->le32<40>();
  // The USN is a signed value on disk: a negative one never equals a position.
  if (usn > static_cast<std::uint64_t>(INT64_MAX) || usn != position || parent.record == 0 ||
      reference.sequence == 0 || parent.sequence == 0 || timestamp == 0 || reason == 0)
    return corrupt;
  auto name = kld::base::utf16le_to_utf8(record.subspan(name_offset, name_length));
  if (!name) return corrupt;
  const bool root_dot = *name == "." && reference.record == zephrin::ntfs::ROOT_DIRECTORY_RECORD;
  if (!root_dot && !is_portable_file_name(*name)) return corrupt;
  JournalEvent e;
  e.name = std::move(*name);
  e.reference = {reference.record, reference.sequence};
  e.parent = {parent.record, parent.sequence};
  e.usn = usn;
  e.timestamp = static_cast<std::int64_t>(timestamp);
  e.reason = reason;
  e.attributes = h->le32<52>();
  return e;
}

}  // namespace kld::engine
