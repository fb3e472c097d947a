/*
 * Validates a Matroska or WebM file by walking nested elements as half-open byte ranges of the
 * file, from the header at byte 0 to the end of the Segment. read_ebml_vint decodes IDs and sizes,
 * read_ebml_element turns them into a range checked against its parent, and read_ebml_children
 * lists one level and checks its CRC. The header decides the document type, then the track table
 * is built, and cluster blocks are checked against that table, so Tracks must be processed before
 * Clusters. Helpers return a StructuredResult, and SV_TRY or SV_CHECK ends the walk at the first
 * failure.
 */
#include "zephrin/health/validate/ebml.h"

#include <bit>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/checked.h"
#include "base/utf16.h"
#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

using namespace detail;
using kld::base::checked_add;

// IDs are written with their length marker bits still in place, which is how read_ebml_vint
// returns them when is_id is true. 0x4286, for example, keeps the 0x40 bit that marks a two-byte
// ID.
constexpr std::uint64_t ID_EBML = 0x1A45DFA3;
constexpr std::uint64_t ID_EBML_VERSION = 0x4286;
constexpr std::uint64_t ID_EBML_READ_VERSION = 0x42F7;
constexpr std::uint64_t ID_EBML_MAX_ID_LENGTH = 0x42F2;
constexpr std::uint64_t ID_EBML_MAX_SIZE_LENGTH = 0x42F3;
constexpr std::uint64_t ID_DOC_TYPE = 0x4282;
constexpr std::uint64_t ID_DOC_TYPE_VERSION = 0x4287;
constexpr std::uint64_t ID_DOC_TYPE_READ_VERSION = 0x4285;
constexpr std::uint64_t ID_CRC32 = 0xBF;
constexpr std::uint64_t ID_VOID = 0xEC;
constexpr std::uint64_t ID_SEGMENT = 0x18538067;
constexpr std::uint64_t ID_INFO = 0x1549A966;
constexpr std::uint64_t ID_TIMESTAMP_SCALE = 0x2AD7B1;
constexpr std::uint64_t ID_MUXING_APP = 0x4D80;
constexpr std::uint64_t ID_WRITING_APP = 0x5741;
constexpr std::uint64_t ID_TRACKS = 0x1654AE6B;
constexpr std::uint64_t ID_TRACK_ENTRY = 0xAE;
constexpr std::uint64_t ID_TRACK_NUMBER = 0xD7;
constexpr std::uint64_t ID_TRACK_UID = 0x73C5;
constexpr std::uint64_t ID_TRACK_TYPE = 0x83;
constexpr std::uint64_t ID_CODEC_ID = 0x86;
constexpr std::uint64_t ID_CONTENT_ENCODINGS = 0x6D80;
constexpr std::uint64_t ID_FLAG_LACING = 0x9C;
constexpr std::uint64_t ID_VIDEO = 0xE0;
constexpr std::uint64_t ID_PIXEL_WIDTH = 0xB0;
constexpr std::uint64_t ID_PIXEL_HEIGHT = 0xBA;
constexpr std::uint64_t ID_AUDIO = 0xE1;
constexpr std::uint64_t ID_SAMPLING_FREQUENCY = 0xB5;
constexpr std::uint64_t ID_CHANNELS = 0x9F;
constexpr std::uint64_t ID_CLUSTER = 0x1F43B675;
constexpr std::uint64_t ID_TIMESTAMP = 0xE7;
constexpr std::uint64_t ID_BLOCK_GROUP = 0xA0;
constexpr std::uint64_t ID_BLOCK = 0xA1;
constexpr std::uint64_t ID_SIMPLE_BLOCK = 0xA3;
constexpr std::uint64_t ID_POSITION = 0xA7;
constexpr std::uint64_t ID_PREV_SIZE = 0xAB;
constexpr std::uint64_t ID_CHAPTERS = 0x1043A770;
constexpr std::uint64_t ID_SEEK_HEAD = 0x114D9B74;
constexpr std::uint64_t ID_TAGS = 0x1254C367;
constexpr std::uint64_t ID_ATTACHMENTS = 0x1941A469;
constexpr std::uint64_t ID_CUES = 0x1C53BB6B;

// Both caps end in limit_reached() rather than malformed(): the file may be well formed but is too
// large to walk. Exactly 65,536 children or 256 tracks still pass.
constexpr std::size_t MAX_CHILDREN = 65'536;
constexpr std::size_t MAX_TRACKS = 256;

constexpr std::string_view COVERAGE =
    "Finite EBML Segment, Info/Tracks, Cluster/block and lace bounds, supported master CRCs; "
    "codecs, seek targets and nested optional payloads not decoded";

// Offsets are absolute file positions. start is the first byte of the ID, and the payload is the
// half-open range from data_start to data_end, so data_end is also where the next sibling begins.
// An empty payload has data_start equal to data_end.
struct EbmlElement {
  std::uint64_t id = 0;
  std::uint64_t start = 0;
  std::uint64_t data_start = 0;
  std::uint64_t data_end = 0;
  std::uint64_t size() const { return data_end - data_start; }
};
using Children = std::vector<EbmlElement>;

// width is the encoded length in bytes, which callers add to their position to step past the
// number. The value alone cannot give it, because sizes may be coded longer than necessary.
struct Vint {
  std::uint64_t value;
  std::uint64_t width;
};

// What a block needs to know about its track, looked up by track number. media is true for audio
// and video and false for subtitles, whose blocks are checked but do not count as playable
// content.
struct TrackFlags {
  bool lacing_allowed = true;
  bool media = false;
};
using TrackTable = std::map<std::uint64_t, TrackFlags>;

// The number of leading zero bits in the first byte gives the width: 0x40 has one, so it starts a
// two-byte number. For a size the marker bit is cleared, so 0x40 0x02 yields 2; for an ID it
// stays, so the result can be compared with the ID constants. With a max_width of 8, a size is
// below 2^56.
StructuredResult<Vint> read_ebml_vint(StructuredReader& r, std::uint64_t pos, std::uint64_t limit,
                                      std::uint64_t max_width, bool is_id) {
  if (pos >= limit) return malformed("EBML truncated VINT");
  const std::uint8_t first = SV_TRY(read_u8(r, pos));
  // Eight leading zeros would mean a width of nine, and the marker shift below is only meaningful
  // for widths up to eight.
  if (first == 0) return malformed("EBML VINT zero lead");
  const std::uint64_t width = 1 + static_cast<std::uint64_t>(std::countl_zero(first));
  if (width > max_width) return malformed("EBML VINT width");
  auto end = checked_add(pos, width);
  if (!end) return malformed("length overflow");
  // The whole number has to lie inside the parent before its remaining bytes are read.
  if (*end > limit) return malformed("EBML VINT width");
  std::uint64_t value = first;
  if (is_id) {
    // A one-byte ID has no shorter form, so only the reserved pattern with all value bits set
    // needs refusing here.
    if (width == 1) {
      if (first == 0xFF) return malformed("EBML element ID encoding");
      return Vint{value, 1};
    }
  } else {
    value = first & ~(0x80u >> (width - 1));
    if (width == 1) return Vint{value, 1};
  }
  // The lead byte's value bits, then the other width - 1 bytes below them.
  const auto rest = SV_TRY(r.read_at(pos + 1, width - 1));
  value = (value << (8 * rest.size())) | be_uint(rest);
  // A longer ID must not have all value bits set, nor a value that would fit one byte less. 0x4001
  // has value 1, below 127, and is refused. 0x407F has value 127 and passes, because its one-byte
  // form would be the reserved 0xFF.
  if (is_id) {
    const std::uint64_t bits = 7 * width;
    const std::uint64_t all = (std::uint64_t{1} << bits) - 1;
    const std::uint64_t v = value & all;
    if (v == all || v < (std::uint64_t{1} << (7 * (width - 1))) - 1)
      return malformed("EBML element ID encoding");
  }
  return Vint{value, width};
}

// Decodes ID and size at pos and returns the payload range. On success the element ends at or
// before limit, so callers can use data_end as the next position without checking it again.
StructuredResult<EbmlElement> read_ebml_element(StructuredReader& r, std::uint64_t pos,
                                                std::uint64_t limit) {
  const Vint id = SV_TRY(read_ebml_vint(r, pos, limit, 4, true));
  auto size_pos = checked_add(pos, id.width);
  if (!size_pos) return malformed("length overflow");
  const Vint size = SV_TRY(read_ebml_vint(r, *size_pos, limit, 8, false));
  // A size with all value bits set means the length is unknown: 0xFF decodes to 127, which is 2^7
  // - 1. Ranges here need a definite end, so this is reported as unsupported, not malformed.
  if (size.value == (std::uint64_t{1} << (7 * size.width)) - 1)
    return unsupported("EBML unknown-size element");
  auto data_start = checked_add(*size_pos, size.width);
  // data_start is empty if the first sum overflowed, and that carries into data_end, so the one
  // test below covers both sums.
  auto data_end = data_start ? checked_add(*data_start, size.value) : std::nullopt;
  if (!data_end) return malformed("length overflow");
  // Leaving the parent is tested before the global cap, so a size that is simply wrong is reported
  // as malformed rather than as a limit.
  if (*data_end > limit) return malformed("EBML child exceeds parent");
  if (*data_end > STRUCTURED_MAX_END) return limit_reached();
  return EbmlElement{id.value, pos, *data_start, *data_end};
}

// Lists the direct children from start to end without descending. Each child is read with end as
// its limit, so the loop can only finish exactly on end, and the ID and size bytes move pos
// forward even for an empty child.
StructuredResult<Children> read_ebml_children(StructuredReader& r, std::uint64_t start,
                                              std::uint64_t end) {
  Children list;
  std::uint64_t pos = start;
  while (pos < end) {
    if (list.size() == MAX_CHILDREN) return limit_reached();
    const EbmlElement e = SV_TRY(read_ebml_element(r, pos, end));
    if (e.id == ID_CRC32) {
      // The CRC has to be the first child, since it covers the siblings after it. The empty-list
      // test also refuses a second CRC, because the first is already listed.
      if (!list.empty() || e.size() != 4) return malformed("EBML CRC element position/size");
      const std::uint32_t stored = SV_TRY(read_le32(r, e.data_start));
      Crc32Hasher hasher;
      // Hashes from just after the CRC element to the end of the parent, in pieces of at most
      // STRUCTURED_SKIP_PIECE bytes, so a large Cluster or Segment is not requested in one read.
      for (std::uint64_t at = e.data_end; at < end;) {
        const std::uint64_t n = std::min<std::uint64_t>(end - at, STRUCTURED_SKIP_PIECE);
        hasher.update(SV_TRY(r.read_at(at, n)));
        at += n;
      }
      if (hasher.value() != stored) return malformed("EBML CRC32");
    }
    list.push_back(e);
    pos = e.data_end;
  }
  return list;
}

StructuredResult<Children> children_of(StructuredReader& r, const EbmlElement& e) {
  return read_ebml_children(r, e.data_start, e.data_end);
}

// The single child with that ID, or nothing when there is none.
StructuredResult<const EbmlElement*> optional_child(const Children& children, std::uint64_t id) {
  const EbmlElement* found = nullptr;
  for (const EbmlElement& c : children) {
    if (c.id != id) continue;
    if (found) return malformed("EBML duplicate singleton");
    found = &c;
  }
  // The pointer refers into children, so that list must outlive it. Null means absent, which is
  // not an error here.
  return found;
}

// Like optional_child, but absence is an error, so a successful result is never null and callers
// dereference it directly.
StructuredResult<const EbmlElement*> ebml_required_child(const Children& children,
                                                         std::uint64_t id) {
  const EbmlElement* found = nullptr;
  for (const EbmlElement& c : children) {
    if (c.id != id) continue;
    if (!found) {
      found = &c;
      continue;
    }
    return malformed("EBML duplicate singleton");
  }
  if (!found) return malformed("EBML required field absent");
  return found;
}

StructuredResult<std::uint64_t> read_uint(StructuredReader& r, const EbmlElement& e) {
  if (e.size() > 8) return malformed("EBML unsigned integer width");
  // An element with no payload is a present zero, unlike an absent element, which takes the
  // caller's fallback. An empty timestamp scale therefore reads as 0 and is refused, while a
  // missing one becomes 1,000,000.
  if (e.size() == 0) return std::uint64_t{0};
  return be_uint(SV_TRY(r.read_at(e.data_start, e.size())));
}

// The fallback applies only when the element is absent. A duplicate or a number wider than 8 bytes
// is still an error.
StructuredResult<std::uint64_t> ebml_uint_child(StructuredReader& r, const Children& children,
                                                std::uint64_t id, std::uint64_t fallback) {
  const EbmlElement* e = SV_TRY(optional_child(children, id));
  if (!e) return fallback;
  return read_uint(r, *e);
}

StructuredResult<std::uint64_t> required_uint(StructuredReader& r, const Children& children,
                                              std::uint64_t id) {
  const EbmlElement* e = SV_TRY(ebml_required_child(children, id));
  return read_uint(r, *e);
}

// The length is checked before reading, so max_len bounds the copy. A zero byte is refused
// anywhere, including as trailing padding, which keeps later exact comparisons of the text
// meaningful.
StructuredResult<std::string> read_ebml_string(StructuredReader& r, const EbmlElement& e,
                                               std::uint64_t max_len) {
  if (e.size() == 0 || e.size() > max_len) return malformed("EBML string length");
  auto bytes = SV_TRY(r.read_at(e.data_start, e.size()));
  std::string text(bytes.begin(), bytes.end());
  if (text.find('\0') != std::string::npos) return malformed("EBML string NUL");
  if (!kld::base::is_valid_utf8(text)) return malformed("EBML UTF-8 string");
  return text;
}

StructuredResult<std::string> required_string(StructuredReader& r, const Children& children,
                                              std::uint64_t id, std::uint64_t max_len) {
  const EbmlElement* e = SV_TRY(ebml_required_child(children, id));
  return read_ebml_string(r, *e, max_len);
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Builds the table that blocks are checked against, keyed by track number. Numbers and UIDs must
// be unique and nonzero, and at least one track must be audio or video, otherwise no block could
// count as media.
StructuredResult<TrackTable> validate_ebml_tracks(StructuredReader& r, const EbmlElement& tracks,
                                                  bool is_webm) {
  TrackTable table;
  std::set<std::uint64_t> uids;
  const Children children = SV_TRY(children_of(r, tracks));
  for (const EbmlElement& child : children) {
    if (child.id == ID_CRC32 || child.id == ID_VOID) continue;
    if (child.id != ID_TRACK_ENTRY) return malformed("EBML Tracks child");
    if (table.size() == MAX_TRACKS) return limit_reached();
    const Children entry = SV_TRY(children_of(r, child));
    const std::uint64_t number = SV_TRY(required_uint(r, entry, ID_TRACK_NUMBER));
    const std::uint64_t uid = SV_TRY(required_uint(r, entry, ID_TRACK_UID));
    const std::uint64_t type = SV_TRY(required_uint(r, entry, ID_TRACK_TYPE));
    const std::string codec = SV_TRY(required_string(r, entry, ID_CODEC_ID, 128));
    // Types 1, 2 and 17 are video, audio and subtitles. insert() both records the UID and reports
    // whether an earlier track already used it.
    if (number == 0 || uid == 0 || !uids.insert(uid).second ||
        (type != 1 && type != 2 && type != 17))
      return malformed("EBML track identity/type");
    // Presence alone is enough to refuse the track, even if the element is empty.
    if (SV_TRY(optional_child(entry, ID_CONTENT_ENCODINGS)))
      return unsupported("EBML encoded/encrypted tracks unsupported");
    const bool video = type == 1;
    const bool audio = type == 2;
    // WebM has a closed codec list and admits no subtitle track, since ok needs audio or video.
    // Matroska only has to match the prefix for its track type.
    if (is_webm) {
      const bool ok = (audio && (codec == "A_OPUS" || codec == "A_VORBIS")) ||
                      (video && (codec == "V_VP8" || codec == "V_VP9" || codec == "V_AV1"));
      if (!ok) return unsupported("unsupported WebM codec");
    } else if (video && !starts_with(codec, "V_")) {
      return malformed("EBML video codec");
    } else if (audio && !starts_with(codec, "A_")) {
      return malformed("EBML audio codec");
    } else if (!video && !audio && !starts_with(codec, "S_")) {
      return malformed("EBML subtitle codec");
    }
    if (video) {
      const EbmlElement* v = SV_TRY(ebml_required_child(entry, ID_VIDEO));
      const Children vc = SV_TRY(children_of(r, *v));
      const std::uint64_t width = SV_TRY(required_uint(r, vc, ID_PIXEL_WIDTH));
      const std::uint64_t height = SV_TRY(required_uint(r, vc, ID_PIXEL_HEIGHT));
      if (width < 1 || width > 65'535 || height < 1 || height > 65'535)
        return malformed("EBML video geometry");
    }
    if (audio) {
      const EbmlElement* a = SV_TRY(ebml_required_child(entry, ID_AUDIO));
      const Children ac = SV_TRY(children_of(r, *a));
      const EbmlElement* f = SV_TRY(ebml_required_child(ac, ID_SAMPLING_FREQUENCY));
      // The read is capped at 8 bytes, so an oversized element is refused by the width test
      // without its whole payload being requested.
      const auto bytes = SV_TRY(r.read_at(f->data_start, std::min<std::uint64_t>(f->size(), 8)));
      if (f->size() != 4 && f->size() != 8) return malformed("EBML audio sampling rate size");
      kld::base::ByteReader in(bytes);
      const double rate = f->size() == 4 ? static_cast<double>(std::bit_cast<float>(in.be32(0)))
                                         : std::bit_cast<double>(in.be64(0));
      SV_CHECK(all_read(in));
      const std::uint64_t channels = SV_TRY(ebml_uint_child(r, ac, ID_CHANNELS, 1));
      // isfinite refuses NaN and infinities, and the next test refuses zero and negative rates. A
      // missing channel count was read as 1 and passes.
      if (!std::isfinite(rate) || !(rate > 0) || rate > 768'000 || channels < 1 || channels > 256)
        return malformed("EBML audio geometry");
    }
    // Lacing counts as allowed when the flag is absent.
    const std::uint64_t lacing = SV_TRY(ebml_uint_child(r, entry, ID_FLAG_LACING, 1));
    if (lacing > 1) return malformed("EBML duplicate track or invalid lacing flag");
    // emplace does not overwrite, so a repeated track number shows up as a failed insertion.
    if (!table.emplace(number, TrackFlags{lacing == 1, video || audio}).second)
      return malformed("EBML duplicate track or invalid lacing flag");
  }
  bool any_media = false;
  for (const auto& [number, flags] : table) any_media = any_media || flags.media;
  if (!any_media) return malformed("EBML no playable media tracks");
  return table;
}

// The media flag of the block's track.
StructuredResult<bool> validate_ebml_block(StructuredReader& r, const EbmlElement& block,
                                           const TrackTable& table) {
  const std::uint64_t end = block.data_end;
  // A block starts with its track number in the same variable-length form as a size, followed by a
  // two-byte timestamp and one flags byte.
  const Vint track = SV_TRY(read_ebml_vint(r, block.data_start, end, 8, false));
  auto it = table.find(track.value);
  if (it == table.end()) return malformed("EBML block track missing");
  const std::uint64_t p = block.data_start + track.width;
  auto p3 = checked_add(p, std::uint64_t{3});
  if (!p3) return malformed("length overflow");
  // Equality is refused too: at least one byte must follow the flags. That also makes the lace
  // count at p + 3 readable.
  if (*p3 >= end) return malformed("EBML short block");
  const auto head = SV_TRY(r.read_at(p, 3));  // timestamp, then the flags
  const std::uint8_t flags = SV_TRY(fixed_at<3>(head)).u8<2>();
  // The mask depends on the element. Bits 0x80 and 0x01 are accepted in a SimpleBlock but reserved
  // in a Block, while 0x08 and the two lacing bits pass in both.
  const std::uint8_t reserved = block.id == ID_SIMPLE_BLOCK ? 0x70 : 0xF1;
  if (flags & reserved) return malformed("EBML block reserved flags");
  const int lacing = (flags >> 1) & 3;
  if (lacing == 0) return it->second.media;
  if (!it->second.lacing_allowed) return malformed("EBML track disallows lacing");
  // The count byte holds the number of frames minus one. Xiph and EBML lacing code n sizes and
  // leave the last frame to take the remaining bytes.
  const std::uint64_t n = SV_TRY(read_u8(r, p + 3));
  std::uint64_t q = p + 4;
  if (q >= end || n == 0) return malformed("EBML lacing count");
  std::uint64_t total = 0;
  if (lacing == 1) {  // Xiph
    for (std::uint64_t f = 0; f < n; ++f) {
      std::uint64_t size = 0;
      // A size is the sum of bytes up to and including the first that is not 255, so 255, 1 means
      // 256. A size that is a multiple of 255 needs a closing 0.
      for (;;) {
        if (q >= end || q - p > 65'536) return malformed("EBML Xiph lace bounds");
        const std::uint8_t b = SV_TRY(read_u8(r, q));
        ++q;
        size += b;  // at most 65,536 bytes of 255: no wrap
        if (b != 255) break;
      }
      if (size == 0) return malformed("EBML empty Xiph frame");
      auto t = checked_add(total, size);
      if (!t) return malformed("length overflow");
      total = *t;
    }
  } else if (lacing == 2) {  // fixed size
    const std::uint64_t payload = end - q;
    // No sizes are stored, so the payload must split evenly into n + 1 frames of at least one
    // byte. With n = 2, 9 bytes give three frames of 3, while 10 leave a remainder and are
    // refused.
    if (payload <= n || payload % (n + 1) != 0) return malformed("EBML fixed lace size");
  } else {  // EBML
    const Vint first = SV_TRY(read_ebml_vint(r, q, end, 8, false));
    q += first.width;
    if (first.value == 0) return malformed("EBML empty first lace frame");
    total = first.value;
    auto previous = static_cast<std::int64_t>(first.value);  // below 2^56
    // Starts at 1 because the first size is already read. Each later size is a signed difference
    // from the one before, stored with a bias that depends on its width: in one byte the bias is
    // 63, so a raw 65 means +2, and after a frame of 10 the next is 12.
    for (std::uint64_t f = 1; f < n; ++f) {
      const Vint raw = SV_TRY(read_ebml_vint(r, q, end, 8, false));
      const std::int64_t bias = (std::int64_t{1} << (7 * raw.width - 1)) - 1;
      const std::int64_t delta = static_cast<std::int64_t>(raw.value) - bias;
      std::int64_t size = 0;
      if (__builtin_add_overflow(previous, delta, &size))
        return malformed("EBML signed lace overflow");
      if (size <= 0) return malformed("EBML nonpositive lace frame");
      q += raw.width;
      auto t = checked_add(total, static_cast<std::uint64_t>(size));
      if (!t) return malformed("length overflow");
      total = *t;
      previous = size;
    }
  }
  // Equality fails because the last frame, whose size is not stored, needs at least one byte.
  // Fixed lacing is left out: it stores no sizes and was checked above. q never passes end, so the
  // subtraction cannot wrap.
  if (lacing != 2 && total >= end - q) return malformed("EBML lace overruns payload");
  return it->second.media;
}

// Returns how many blocks belong to audio or video tracks. Subtitle blocks go through the same
// checks but add nothing. MAX_CHILDREN bounds the count, so it cannot wrap.
StructuredResult<std::uint64_t> validate_ebml_cluster(StructuredReader& r,
                                                      const EbmlElement& cluster,
                                                      const TrackTable& table) {
  const Children children = SV_TRY(children_of(r, cluster));
  // The value is not used; the call enforces exactly one timestamp of at most 8 bytes.
  SV_CHECK(required_uint(r, children, ID_TIMESTAMP));
  std::uint64_t count = 0;
  for (const EbmlElement& c : children) {
    switch (c.id) {
      case ID_BLOCK_GROUP: {
        const Children group = SV_TRY(children_of(r, c));
        // A group must hold exactly one Block. Its other children are framed by children_of but
        // not interpreted.
        const EbmlElement* block = SV_TRY(ebml_required_child(group, ID_BLOCK));
        count += SV_TRY(validate_ebml_block(r, *block, table)) ? 1 : 0;
        break;
      }
      case ID_SIMPLE_BLOCK:
        count += SV_TRY(validate_ebml_block(r, c, table)) ? 1 : 0;
        break;
      case ID_POSITION:
      case ID_PREV_SIZE:
      case ID_CRC32:
      case ID_TIMESTAMP:
      case ID_VOID:
        break;
      default:
        return malformed("unsupported EBML Cluster child");
    }
  }
  return count;
}

}  // namespace

StructuredResult<StructuredOutcome> validate_ebml(StructuredReader& r) {
  const EbmlElement header = SV_TRY(read_ebml_element(r, 0, r.source_end()));
  if (header.id != ID_EBML || header.size() > 4'096) return malformed("EBML header");
  const Children hc = SV_TRY(children_of(r, header));
  for (const EbmlElement& c : hc) {
    switch (c.id) {
      case ID_DOC_TYPE:
      case ID_DOC_TYPE_READ_VERSION:
      case ID_EBML_VERSION:
      case ID_DOC_TYPE_VERSION:
      case ID_EBML_MAX_ID_LENGTH:
      case ID_EBML_MAX_SIZE_LENGTH:
      case ID_EBML_READ_VERSION:
      case ID_CRC32:
      case ID_VOID:
        break;
      default:
        return unsupported("unsupported EBML header extension");
    }
  }
  const std::string doc_type = SV_TRY(required_string(r, hc, ID_DOC_TYPE, 16));
  if (doc_type != "webm" && doc_type != "matroska")
    return unsupported("EBML document type is not Matroska or WebM");
  const std::uint64_t version = SV_TRY(ebml_uint_child(r, hc, ID_EBML_VERSION, 1));
  const std::uint64_t read_version = SV_TRY(ebml_uint_child(r, hc, ID_EBML_READ_VERSION, 1));
  const std::uint64_t doc_version = SV_TRY(ebml_uint_child(r, hc, ID_DOC_TYPE_VERSION, 1));
  const std::uint64_t doc_read_version =
      SV_TRY(ebml_uint_child(r, hc, ID_DOC_TYPE_READ_VERSION, 1));
  if (version != 1 || read_version != 1) return malformed("EBML version/width");
  // Only the defaults are accepted, because read_ebml_element reads IDs of up to 4 bytes and sizes
  // of up to 8.
  if (SV_TRY(ebml_uint_child(r, hc, ID_EBML_MAX_ID_LENGTH, 4)) != 4)
    return malformed("EBML version/width");
  if (SV_TRY(ebml_uint_child(r, hc, ID_EBML_MAX_SIZE_LENGTH, 8)) != 8)
    return malformed("EBML version/width");
  // Missing versions were read as 1. A version of 2 with a read version of 3 is refused, since the
  // version needed for reading may not exceed the version written.
  if (doc_read_version > doc_version || doc_version == 0 || doc_read_version < 1 ||
      doc_read_version > 4)
    return malformed("EBML version/width");
  const bool is_webm = doc_type == "webm";

  EbmlElement segment = SV_TRY(read_ebml_element(r, header.data_end, r.source_end()));
  // One Void may stand between header and Segment. A second one fails the ID test below.
  if (segment.id == ID_VOID)
    segment = SV_TRY(read_ebml_element(r, segment.data_end, r.source_end()));
  if (segment.id != ID_SEGMENT || segment.data_end == segment.data_start)
    return malformed("EBML finite Segment required");

  const Children sc = SV_TRY(children_of(r, segment));
  const EbmlElement info = *SV_TRY(ebml_required_child(sc, ID_INFO));
  const EbmlElement tracks = *SV_TRY(ebml_required_child(sc, ID_TRACKS));

  const Children ic = SV_TRY(children_of(r, info));
  const std::uint64_t scale = SV_TRY(ebml_uint_child(r, ic, ID_TIMESTAMP_SCALE, 1'000'000));
  if (scale < 1 || scale > 1'000'000'000) return malformed("EBML timestamp scale");
  SV_CHECK(required_string(r, ic, ID_MUXING_APP, 4'096));
  SV_CHECK(required_string(r, ic, ID_WRITING_APP, 4'096));

  // Must run before the loop below, which needs the finished table for each Cluster.
  const TrackTable table = SV_TRY(validate_ebml_tracks(r, tracks, is_webm));

  // A Cluster must start after both Info and Tracks, so the later of the two start positions is
  // the bound.
  const std::uint64_t cluster_floor = std::max(info.start, tracks.start);
  std::uint64_t clusters = 0;
  std::uint64_t blocks = 0;
  for (const EbmlElement& c : sc) {
    switch (c.id) {
      case ID_CHAPTERS:
      case ID_SEEK_HEAD:
      case ID_TAGS:
      case ID_ATTACHMENTS:
      case ID_CUES:
        // Checks the framing of the direct children, and a CRC if there is one. Their contents are
        // not interpreted.
        SV_CHECK(children_of(r, c));
        break;
      case ID_CRC32:
      case ID_VOID:
      case ID_INFO:
      case ID_TRACKS:
        break;
      case ID_CLUSTER: {
        if (c.start < cluster_floor)
          return unsupported("EBML Info/Tracks after Cluster unsupported");
        auto sum = checked_add(blocks, SV_TRY(validate_ebml_cluster(r, c, table)));
        if (!sum) return malformed("length overflow");
        blocks = *sum;
        ++clusters;
        break;
      }
      default:
        return malformed("unsupported EBML Segment child");
    }
  }
  // A file whose blocks all belong to subtitle tracks has clusters but no counted blocks, and is
  // refused here.
  if (clusters == 0 || blocks == 0) return malformed("EBML no media blocks");
  // Covers the same range that is reported as the length below: from byte 0 to the end of the
  // Segment. Bytes after the Segment belong to neither.
  SV_CHECK(r.read_through(0, segment.data_end));
  if (is_webm)
    return StructuredOutcome{"webm",   "WebM media",     "webm",
                             COVERAGE, segment.data_end, ValidationStatus::MostlyValid};
  return StructuredOutcome{"mkv",    "Matroska media", "mkv",
                           COVERAGE, segment.data_end, ValidationStatus::MostlyValid};
}

}  // namespace zephrin::health
