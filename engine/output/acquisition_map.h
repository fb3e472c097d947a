// The acquisition map: the file beside a ".kld.img" image that says which
// image bytes were copied from the source, which wait for another attempt and
// which were given up. A JSON header fixes the source, the range and the
// options; after it comes an append-only chain of checkpoint records, each
// bound by SHA-256 to everything before it. Image bytes reach the device
// before the record that declares them rescued, so an interrupted run can be
// resumed and the image served without ever exposing bytes never read.
//
// Layout (little-endian):
//   0       8   "KLDMAP01"
//   8       4   H, header text length, 1 to 65,536
//   12      H   header text (one compact JSON object)
//   12+H    32  SHA-256 of the first 12 + H bytes
//   44+H    ..  records: n (1 or 2), n 56-byte entries, SHA-256 of the
//               previous digest followed by the record's first 1 + 56n bytes
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "engine/output/acquisition_image_writer.h"
#include "engine/source_records/source_identity.h"

namespace kld::engine {

inline constexpr std::string_view MAP_MAGIC = "KLDMAP01";
inline constexpr std::uint32_t MAX_MAP_HEADER_TEXT = 65'536;
// Magic, H and header digest around the header text.
inline constexpr std::uint64_t MAP_HEADER_FRAME = 44;
inline constexpr std::uint64_t MAX_MAP_FILE_BYTES = 290'065'600;
inline constexpr std::uint64_t MAX_MAP_RECORDS = 2'000'000;
inline constexpr std::size_t MAP_ENTRY_BYTES = 56;
inline constexpr std::uint32_t MAX_MAP_BLOCK_BYTES = 16'777'216;
inline constexpr std::uint64_t MAX_MAP_COPY_BLOCKS = 1'000'000;
inline constexpr std::uint32_t MAX_SAMPLE_BYTES = 65'536;
inline constexpr std::uint64_t MAX_RETRY_BYTES = 2'147'483'648;
inline constexpr std::uint32_t MAX_RUN_SECONDS = 172'800;

inline constexpr std::string_view INVALID_MAP_TEXT = "Invalid or inconsistent acquisition map";
inline constexpr std::string_view INVALID_OPTIONS_TEXT = "Invalid acquisition options";
inline constexpr std::string_view CHECKPOINT_LIMIT_TEXT =
    "Acquisition map checkpoint limit reached";

// Bytes of a record with n entries: the count, the entries and the digest.
constexpr std::uint64_t map_record_bytes(std::size_t n) { return 1 + MAP_ENTRY_BYTES * n + 32; }

// The values are the stored state bytes; untried is never stored.
enum class RangeState : std::uint8_t { Untried = 0, Rescued = 1, Pending = 2, Bad = 3 };

// Run options as the header stores them; the defaults are those of a new
// acquisition (retry is the request's choice).
struct Options {
  std::uint32_t block_bytes = 8'388'608;
  bool retry = true;
  std::uint8_t sector_attempts = 2;
  std::uint64_t retry_bytes = 536'870'912;
  std::uint32_t max_seconds = 28'800;
  bool operator==(const Options&) const = default;
};

struct Header {
  std::uint32_t version = 1;
  Digest32 source_key{};
  std::uint64_t source_size = 0;
  std::uint32_t logical = 0;
  std::optional<std::uint32_t> physical;
  std::optional<std::uint32_t> alignment;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::vector<Sample> samples;
  Digest32 output_id{};
  Digest32 map_id{};
  Options options;
  bool operator==(const Header&) const = default;
};

// A range of the map: consecutive image bytes in one state. A checkpoint
// entry has the same fields: the new state of the front part of one untried
// or pending range (entries never carry the untried state).
struct MapRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  RangeState state = RangeState::Untried;
  std::uint8_t attempts = 0;     // failed single-sector retry reads so far
  std::uint32_t retry_unit = 0;  // bytes per retry read
  Digest32 digest{};             // SHA-256 of the image bytes when rescued, else zero
  std::uint64_t end() const { return start + length; }  // checked when the range was made
  bool operator==(const MapRange&) const = default;
};
using MapRangeEntry = MapRange;

struct AcquisitionProgress {
  std::string phase = "copy";
  std::uint64_t total = 0;
  std::uint64_t rescued = 0;
  std::uint64_t bad = 0;
  std::uint64_t pending = 0;
  std::uint64_t untried = 0;
  // The current run only; never stored.
  std::uint64_t attempts = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t read_errors = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t checkpoints = 0;
  bool operator==(const AcquisitionProgress&) const = default;
};

// The map in memory. The ranges partition [0, header.length) by start; the
// two sets hold the starts of the untried and of the pending ranges.
struct AcquisitionMap {
  Header header;
  AcquisitionProgress progress;
  std::map<std::uint64_t, MapRange> ranges;
  std::set<std::uint64_t> untried;
  std::set<std::uint64_t> pending;
  Digest32 chain_digest{};
  std::uint64_t record_count = 0;
  // Bytes of the header and the complete records: where the next record goes.
  std::uint64_t map_file_length = 0;
};

// Every rule of the header, fields first, then the options, then the samples.
// An option rule gives INVALID_OPTIONS_TEXT, any other INVALID_MAP_TEXT.
std::expected<void, std::string> validate_acquisition_header(const Header& header);

// The compact header text, keys in their fixed order.
std::expected<std::string, std::string> acquisition_header_text(const Header& header);

// The strict reading of a header text: one object with the twelve keys, each
// once, in any order, nothing else; only whitespace after it. Fails with the
// JSON reader's text. The rules of the values are validate_acquisition_header's.
std::expected<Header, std::string> parse_acquisition_header(std::string_view text);

// The header's framing: magic, H, text and digest, as the file begins.
std::vector<std::uint8_t> frame_acquisition_header(std::string_view text);

// The map of a header with no records yet.
AcquisitionMap new_acquisition_map(Header header, const Digest32& header_digest,
                                   std::uint64_t header_text_bytes);

// The 56 stored bytes of an entry (reserved bytes zero) and back. Decoding
// refuses a non-zero reserved field and a state other than 1, 2 or 3.
std::array<std::uint8_t, MAP_ENTRY_BYTES> encode_map_entry(const MapRangeEntry& entry);
std::expected<MapRangeEntry, std::string> decode_map_entry(std::span<const std::uint8_t> bytes);

// One record's stored bytes; its digest chains from `previous`.
struct MapRecord {
  std::vector<std::uint8_t> bytes;
  Digest32 digest{};
};
MapRecord encode_map_record(std::span<const MapRangeEntry> entries, const Digest32& previous);

// Applies one record's entries in order, all or nothing: every entry is
// checked against the map (the second as it will stand after the first)
// before any is applied; INVALID_MAP_TEXT when one does not fit.
std::expected<void, std::string> apply_map_checkpoint(AcquisitionMap& map,
                                                      std::span<const MapRangeEntry> entries,
                                                      const Digest32& record_digest,
                                                      std::uint64_t record_size);

// The same checks without changing the map.
std::expected<void, std::string> check_map_checkpoint(const AcquisitionMap& map,
                                                      std::span<const MapRangeEntry> entries);

// Validates the header and writes magic, H, text and digest as one block at
// the start of `map_fd` (a newly created, empty file), then flushes it to the
// device. Write and flush failures give the system's text.
std::expected<AcquisitionMap, std::string> encode_acquisition_map_header(int map_fd,
                                                                         const Header& header);

// Image bytes to store with a record: at an image offset.
struct ImageBytes {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

// The caller's fence: ok, or the refusal text returned unchanged.
using MapFence = std::function<std::expected<void, std::string>()>;

// Where the digest of a rescued first entry comes from: the entry itself, or
// the image bytes, which must then be exactly that entry's range. Taken from
// the image bytes, it is computed on the writer's hashing thread while those
// bytes are written and flushed; the record needs it only afterwards.
enum class RescuedDigest : std::uint8_t { AsGiven, OfImageBytes };

// Appends one record. Before anything is written the entry count, the record
// limit and the record's fit to the map are checked. Then: fence; the image
// bytes written and flushed; fence; the record written at the map's valid
// length (so torn bytes of an earlier crash are overwritten) and flushed;
// the record applied. Failures leave the map in memory unchanged.
std::expected<void, std::string> append_map_checkpoint(
    AcquisitionMap& map, std::span<const MapRangeEntry> entries,
    const std::optional<ImageBytes>& image, const ImageWriter& image_file, int map_fd,
    const MapFence& fence, RescuedDigest digest = RescuedDigest::AsGiven);
// The same through a copy writer of `image_fd` made for this one record.
std::expected<void, std::string> append_map_checkpoint(
    AcquisitionMap& map, std::span<const MapRangeEntry> entries,
    const std::optional<ImageBytes>& image, int image_fd, int map_fd, const MapFence& fence,
    RescuedDigest digest = RescuedDigest::AsGiven);

}  // namespace kld::engine
