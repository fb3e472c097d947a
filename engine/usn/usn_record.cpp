/*
 * Checks one raw NTFS change journal record and turns it into a JournalEvent, or into a status
 * that says why it was refused. The public overloads of parse_usn_record all lead to parse_record,
 * which checks the layout first, then the field values, and only then the name. The name goes
 * through a one-pass ASCII path, with a slower UTF-16 path for the rest, and ends up either in its
 * own string or in a JournalNameArena. Names in the arena are borrowed views, so the arena has to
 * outlive the events that use them. The arena hands out and takes back space at its end only, so
 * an unused allocation must be returned before the next one is made.
 */
#include "engine/usn/usn_record.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <ostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/bytes.h"
#include "base/utf16.h"
#include "zephrin/ntfs/volume.h"

namespace kld::engine {

namespace {

// The next scalar value of well-formed UTF-8 at `at`, moving `at` past it.
inline std::optional<char32_t> next_scalar(std::string_view s, std::size_t& at) {
  // `at` must be inside the text: the first byte is read with no check. On failure `at` stays
  // where it was.
  const auto b0 = static_cast<unsigned char>(s[at]);
  std::size_t n = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++at;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    // 0x80 to 0xC1 fall through to the failure branch: they are continuation bytes or the start of
    // an overlong two-byte form.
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
  // The lead byte and its n continuation bytes must all fit. With n = 2, at least three bytes have
  // to be left.
  if (s.size() - at <= n) return std::nullopt;
  for (std::size_t i = 1; i <= n; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  at += n + 1;
  return cp;
}

// Control characters in both ranges, the replacement character U+FFFD, and the punctuation that
// Windows keeps out of file names.
constexpr bool forbidden(char32_t c) {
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

// The ASCII characters a portable name may not hold.
constexpr std::array<bool, 128> ASCII_FORBIDDEN = [] {
  // Filled at compile time from forbidden(), so the table and the function can't disagree.
  std::array<bool, 128> t{};
  for (char32_t c = 0; c < 128; ++c) t[c] = forbidden(c);
  return t;
}();

// Multiplying a byte by ONES copies it into all eight bytes of a word; HIGHS picks the top bit of
// each.
constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t HIGHS = 0x8080808080808080ull;

// Eight ASCII bytes at once: true when none is a character a portable name
// may not hold. The caller has checked that no byte has its high bit set.
constexpr bool ascii_word_allowed(std::uint64_t w) {
  // A byte below 0x20 borrows in the subtraction and sets its high bit. A borrow can also spoil
  // the byte above it, but only when there is a real hit below, so the yes or no answer stays
  // exact.
  const std::uint64_t below_space = (w - 0x20 * ONES) & ~w;
  auto equal = [w](char c) {
    // The XOR turns a matching byte into zero, and taking 1 from zero sets the high bit. For ':' a
    // byte 0x3A gives 0x00, then 0xFF, a hit; 'A' gives 0x7B, then 0x7A, no hit.
    const std::uint64_t x = w ^ (static_cast<std::uint64_t>(c) * ONES);
    return (x - ONES) & ~x;
  };
  // One test of the high bits for all eleven kinds of byte.
  const std::uint64_t hits = below_space | equal('\x7f') | equal('"') | equal('*') | equal('/') |
                             equal(':') | equal('<') | equal('>') | equal('?') | equal('\\') |
                             equal('|');
  return (hits & HIGHS) == 0;
}

// The name rule on the record's UTF-16 units, before any decoding: the same
// answer as is_portable_file_name of the decoded name for well-formed UTF-16
// (a lone surrogate fails the decoding anyway).
bool portable_utf16(std::span<const std::uint8_t> bytes) {
  const base::Utf16Units unit(bytes);
  const std::size_t units = unit.size();
  if (units == 0 || units > 255) return false;
  bool bad = false;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint16_t u = unit[i];
    // The table is indexed only after u < 0x80 holds. Surrogate halves pass here and count as one
    // unit each, so a character above U+FFFF uses two of the 255.
    bad |= (u < 0x80 && ASCII_FORBIDDEN[u]) || (u >= 0x80 && u <= 0x9F) || u == 0xFFFD;
  }
  if (bad) return false;
  const std::uint16_t last = unit[units - 1];
  if (last == u' ' || last == u'.') return false;
  if (units <= 2 && unit[0] == u'.' && (units == 1 || unit[1] == u'.')) return false;
  return true;
}

// NotAscii is no verdict on the name: the caller must still run the UTF-16 rule and the decoder.
// Kept and Broken are final.
enum class AsciiName { Kept, Broken, NotAscii };

// Most names are ASCII: the name rule and the conversion into `out` (room for
// one byte per unit) in one pass over the units. NotAscii when a unit is not
// ASCII (the general path decides then).
AsciiName ascii_name(std::span<const std::uint8_t> bytes, bool root_dot, char* out) {
  const std::size_t units = bytes.size() / 2;
  bool bad = false;
  unsigned high = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen units a step: a unit above 0x7F marks the whole name, so the
  // saturating narrowing and the signed compares may be wrong for it.
  {
    const __m128i above_ascii = _mm_set1_epi16(static_cast<short>(0xFF80));
    __m128i highs = _mm_setzero_si128();
    __m128i hits = _mm_setzero_si128();
    for (; i + 16 <= units; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + 2 * i));
      const __m128i b =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + 2 * i + 16));
      // Gathers the bits above 0x7F from both halves. The test waits until after the loop, so the
      // loop itself has no branch on the data.
      highs = _mm_or_si128(highs, _mm_and_si128(_mm_or_si128(a, b), above_ascii));
      const __m128i c = _mm_packus_epi16(a, b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), c);
      // The compare is signed, so it finds 0x00 to 0x1F but also bytes from 0x80 up; those names
      // are already marked in `highs`.
      __m128i h = _mm_cmplt_epi8(c, _mm_set1_epi8(0x20));
      for (const char f : {'\x7f', '"', '*', '/', ':', '<', '>', '?', '\\', '|'})
        h = _mm_or_si128(h, _mm_cmpeq_epi8(c, _mm_set1_epi8(f)));
      hits = _mm_or_si128(hits, h);
    }
    // Both results are set here and the loop below only adds to them, so the last units, fewer
    // than sixteen, can't clear an earlier hit.
    high = _mm_movemask_epi8(_mm_cmpeq_epi8(highs, _mm_setzero_si128())) != 0xFFFF;
    bad = _mm_movemask_epi8(hits) != 0;
  }
#endif
  for (; i < units; ++i) {
    const std::uint8_t lo = bytes[2 * i];
    high |= (lo & 0x80u) | bytes[2 * i + 1];
    // The mask keeps the index inside the table. It can flag a wrong character, as with U+013A,
    // whose low byte is ':', but then `high` is set too.
    bad |= ASCII_FORBIDDEN[lo & 0x7F];
    out[i] = static_cast<char>(lo);
  }
  // Must come before `bad` is looked at, because `bad` means nothing for a name with a non-ASCII
  // unit.
  if (high != 0) return AsciiName::NotAscii;
  // The root directory's own "." would fail the rule below, so it is let through here.
  if (root_dot) return AsciiName::Kept;
  const std::string_view name(out, units);
  if (bad || units == 0 || units > 255 || name.back() == ' ' || name.back() == '.' || name == "." ||
      name == "..")
    return AsciiName::Broken;
  return AsciiName::Kept;
}

// The record's name as UTF-8, in `names` when given, else a text of its own.
std::optional<JournalName> decode_name(std::span<const std::uint8_t> name16, bool root_dot,
                                       JournalNameArena* names) {
  const std::size_t units = name16.size() / 2;
  std::string own;
  char* out = nullptr;
  if (names) {
    // One byte per unit is enough for ASCII only. The space is given back if the name turns out to
    // be anything else.
    out = names->allocate(units);
  } else {
    own.resize(units);
    out = own.data();
  }
  switch (ascii_name(name16, root_dot, out)) {
    case AsciiName::Kept:
      if (names) return JournalName::borrowed(std::string_view(out, units));
      return JournalName(std::move(own));
    case AsciiName::Broken:
      if (names) names->give_back(units);
      return std::nullopt;
    case AsciiName::NotAscii:
      if (names) names->give_back(units);
      break;
  }
  if (!root_dot && !portable_utf16(name16)) return std::nullopt;
  auto name = kld::base::utf16le_to_utf8(name16);
  if (!name) return std::nullopt;
  if (!names) return JournalName(std::move(*name));
  // UTF-8 may need up to three bytes per unit, so the final space is taken only once the decoded
  // size is known.
  char* kept = names->allocate(name->size());
  std::memcpy(kept, name->data(), name->size());
  return JournalName::borrowed(std::string_view(kept, name->size()));
}

// Declared ahead so the public overloads can call it; the definition is in the second unnamed
// namespace, which is the same one within a source file.
std::expected<JournalEvent, UsnReadStatus> parse_record(std::span<const std::uint8_t> bytes,
                                                        std::uint32_t length,
                                                        std::uint64_t position,
                                                        JournalNameArena* names,
                                                        const PreviousName* previous);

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
  // Reached only by a value outside the named enumerators.
  return "Corrupt";
}

// The limit of 255 counts UTF-16 units, not bytes: a four-byte UTF-8 character counts as two.
// Malformed UTF-8 is refused.
bool is_portable_file_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  std::uint64_t units = 0;
  char32_t last = 0;
  std::size_t at = 0;
  // Whole words of ASCII first: most names are nothing else.
  for (; at + 8 <= text.size() && units + 8 <= 255; at += 8, units += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + at, 8);
    // The high bits are tested first because ascii_word_allowed relies on it. Leaving the loop
    // refuses nothing: `at` still points at this word, and the loop below decides byte by byte.
    if ((w & HIGHS) != 0 || !ascii_word_allowed(w)) break;
    last = static_cast<unsigned char>(text[at + 7]);
  }
  while (at < text.size()) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
      // Most names are ASCII: a table look-up, no decoding.
      if (ASCII_FORBIDDEN[b]) return false;
      ++at;
      ++units;
      last = b;
    } else {
      const auto c = next_scalar(text, at);
      if (!c || forbidden(*c)) return false;
      units += *c > 0xFFFF ? 2 : 1;
      last = *c;
    }
    // With 256 plain letters the word loop stops at 248 units, and this check refuses the name at
    // the 256th.
    if (units > 255) return false;
  }
  return last != U' ' && last != U'.';
}

std::uint64_t utf16_length(std::string_view text) {
  std::uint64_t units = 0;
  std::size_t at = 0;
  // Whole words of ASCII first: a byte a unit.
  for (; at + 8 <= text.size(); at += 8, units += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + at, 8);
    if ((w & HIGHS) != 0) break;
  }
  while (at < text.size()) {
    const auto c = next_scalar(text, at);
    // Text that isn't well-formed has no UTF-16 length, so its byte count stands in for the whole
    // text, not just the rest.
    if (!c) return text.size();
    units += *c > 0xFFFF ? 2 : 1;
  }
  return units;
}

char* JournalNameArena::allocate(std::size_t size) {
  // The rest of the old block is left unused, and the block is kept, so views into it stay valid.
  // The returned bytes are uninitialised.
  if (used_ + size > last_block_size_) {
    // A name never comes near a block; anything larger gets a block of its own.
    last_block_size_ = std::max(BLOCK, size);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(last_block_size_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  used_ += size;
  return at;
}

// `size` must be that of the latest allocation. The minimum keeps used_ from wrapping below zero.
void JournalNameArena::give_back(std::size_t size) { used_ -= std::min(size, used_); }

void JournalNameArena::release_last(std::string_view text) {
  if (blocks_.empty() || text.size() > used_) return;
  // Takes space back only when the text ends exactly at the fill mark. A text that lies elsewhere,
  // or is followed by a later one, changes nothing.
  if (text.data() + text.size() == blocks_.back().get() + used_) used_ -= text.size();
}

std::ostream& operator<<(std::ostream& os, const JournalName& n) { return os << n.view(); }

std::expected<JournalEvent, UsnReadStatus> parse_usn_record(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t length,
                                                            std::uint64_t position) {
  return parse_record(bytes, length, position, nullptr, nullptr);
}

std::expected<JournalEvent, UsnReadStatus> parse_usn_record(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t length,
                                                            std::uint64_t position,
                                                            JournalNameArena& names) {
  return parse_record(bytes, length, position, &names, nullptr);
}

std::expected<JournalEvent, UsnReadStatus> parse_usn_record(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t length,
                                                            std::uint64_t position,
                                                            JournalNameArena& names,
                                                            const PreviousName& previous) {
  return parse_record(bytes, length, position, &names, &previous);
}

// Gives a view into `record`, not a copy, and an empty span when the header is short or the name
// would run past the end. The stricter rules on the name fields are in parse_record.
std::span<const std::uint8_t> usn_record_name16(std::span<const std::uint8_t> record) {
  const auto h = kld::base::fixed<USN_RECORD_HEADER_SIZE>(record);
  if (!h) return {};
  const std::size_t length = h->le16<56>();
  const std::size_t offset = h->le16<58>();
  if (offset + length > record.size()) return {};
  return record.subspan(offset, length);
}

namespace {

std::expected<JournalEvent, UsnReadStatus> parse_record(std::span<const std::uint8_t> bytes,
                                                        std::uint32_t length,
                                                        std::uint64_t position,
                                                        JournalNameArena* names,
                                                        const PreviousName* previous) {
  const auto corrupt = std::unexpected(UsnReadStatus::Corrupt);
  // A record is a multiple of 8 bytes, starts on one, and may not cross a page: 80 bytes starting
  // 64 before a page end are refused. `bytes` may be longer than the record.
  if (length < 8 || length > USN_PAGE_SIZE || length % 8 != 0 || position % 8 != 0 ||
      position % USN_PAGE_SIZE + length > USN_PAGE_SIZE || bytes.size() < length)
    return corrupt;
  const kld::base::Bytes record = bytes.first(length);
  const auto head = kld::base::fixed<8>(record);
  if (!head || head->le32<0>() != length) return corrupt;
  // The version is tested before the full header is read, since the later offsets hold for version
  // 2.0 only. Another version is thus Unsupported, not Corrupt.
  if (head->le16<4>() != 2 || head->le16<6>() != 0)
    return std::unexpected(UsnReadStatus::Unsupported);
  const auto h = kld::base::fixed<USN_RECORD_HEADER_SIZE>(record);
  // The last header field ends at byte 60; one name unit makes 62, and rounding up to a multiple
  // of 8 gives 64.
  if (length < 64 || !h) return corrupt;
  const std::uint16_t name_length = h->le16<56>();
  const std::uint16_t name_offset = h->le16<58>();
  // At most 510 bytes, which is 255 UTF-16 units, and the name must lie after the header and
  // inside the record.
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
  const auto name16 = record.subspan(name_offset, name_length);
  const bool root_dot = reference.record == zephrin::ntfs::ROOT_DIRECTORY_RECORD &&
                        name_length == 2 && name16[0] == '.' && name16[1] == 0;
  JournalEvent e;
  // An equal raw name has the same decoded form, so decoding and the arena are skipped. A previous
  // "." is left out because only the root's exemption let it in; any other record with that name
  // must still fail in decode_name. Sizes are compared first, as std::equal reads name16.size()
  // bytes from both.
  if (previous && !root_dot && previous->name != "." && previous->name16.size() == name16.size() &&
      std::equal(name16.begin(), name16.end(), previous->name16.begin())) {
    e.name = previous->name;
  } else {
    auto name = decode_name(name16, root_dot, names);
    if (!name) return corrupt;
    e.name = std::move(*name);
  }
  e.reference = {reference.record, reference.sequence};
  e.parent = {parent.record, parent.sequence};
  e.usn = usn;
  e.timestamp = static_cast<std::int64_t>(timestamp);
  e.reason = reason;
  e.attributes = h->le32<52>();
  return e;
}

}  // namespace

}  // namespace kld::engine
