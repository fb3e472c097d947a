/*
 * Keeps the durable record of a copy: a framed JSON header followed by chained checkpoint records,
 * with the same state in memory as adjacent ranges that cover the copied span. A checkpoint is
 * checked against the ranges, its image bytes are written and flushed, then its record is written
 * and flushed, and only then are the ranges changed. Applying an entry replaces the front of one
 * range and moves its bytes from one progress count to another. Range starts count from the start
 * of the copied span, whereas sample offsets count from the start of the source.
 */
#include "engine/output/acquisition_map.h"

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "base/checked.h"
#include "engine/json/json_values.h"
#include "engine/json/json_writer.h"
#include "engine/json/record_support.h"
#include "engine/output/acquisition_image_writer.h"

namespace kld::engine {

namespace {

using kld::base::checked_add;
using kld::base::is_power_of_two;

std::unexpected<std::string> invalid_map() {
  return std::unexpected(std::string(INVALID_MAP_TEXT));
}
std::unexpected<std::string> invalid_options() {
  return std::unexpected(std::string(INVALID_OPTIONS_TEXT));
}

// An all-zero digest stands for one that is not set: the checks refuse it for rescued ranges,
// samples and file identities, and demand it for pending and bad ranges.
bool all_zero(const Digest32& d) {
  return std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
}

// ---------------------------------------------------------------------------
// Header text

// Records of the header are objects only, never the array form.
template <class R, std::size_t N>
std::expected<R, JsonError> read_object(JsonReader& r, const std::array<FieldSpec<R>, N>& fields,
                                        std::string_view type_name) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Object) return std::unexpected(r.type_error(type_name));
  return read_as(r, fields, RecordKind::Closed, type_name);
}

std::expected<Sample, JsonError> read_sample_object(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Object) return std::unexpected(r.type_error("struct Sample"));
  return read_sample(r);
}

std::expected<std::vector<Sample>, JsonError> read_samples(JsonReader& r) {
  return json_read_list(r, read_sample_object);
}

constexpr std::array<FieldSpec<Options>, 5> OPTIONS_FIELDS = {{
    KLD_FIELD(Options, block_bytes, Required, json_read_u32),
    KLD_FIELD(Options, retry, Required, json_read_bool),
    KLD_FIELD(Options, sector_attempts, Required, json_read_u8),
    KLD_FIELD(Options, retry_bytes, Required, json_read_u64),
    KLD_FIELD(Options, max_seconds, Required, json_read_u32),
}};

std::expected<Options, JsonError> read_options(JsonReader& r) {
  return read_object(r, OPTIONS_FIELDS, "struct Options");
}

// The names must match those acquisition_header_text writes. A required field added here but not
// there would make newly written headers unreadable.
constexpr std::array<FieldSpec<Header>, 12> HEADER_FIELDS = {{
    KLD_FIELD(Header, version, Required, json_read_u32),
    KLD_FIELD(Header, source_key, Required, json_read_digest_array),
    KLD_FIELD(Header, source_size, Required, json_read_u64),
    KLD_FIELD(Header, logical, Required, json_read_u32),
    // Present even when null.
    KLD_FIELD(Header, physical, Required, deserialize_option_u32),
    KLD_FIELD(Header, alignment, Required, deserialize_option_u32),
    KLD_FIELD(Header, start, Required, json_read_u64),
    KLD_FIELD(Header, length, Required, json_read_u64),
    KLD_FIELD(Header, samples, Required, read_samples),
    KLD_FIELD(Header, output_id, Required, json_read_digest_array),
    KLD_FIELD(Header, map_id, Required, json_read_digest_array),
    KLD_FIELD(Header, options, Required, read_options),
}};

void write_options(JsonOut& o, const Options& v) {
  o.raw("{\"block_bytes\":").u64(v.block_bytes).raw(",\"retry\":").boolean(v.retry);
  o.raw(",\"sector_attempts\":").u64(v.sector_attempts).raw(",\"retry_bytes\":").u64(v.retry_bytes);
  o.raw(",\"max_seconds\":").u64(v.max_seconds).raw("}");
}

void write_opt_u32(JsonOut& o, const std::optional<std::uint32_t>& v) {
  if (v) {
    o.u64(*v);
  } else {
    o.null();
  }
}

// ---------------------------------------------------------------------------
// Validation

bool valid_header_fields(const Header& h) {
  if (h.version != 1 || all_zero(h.source_key)) return false;
  // Settled before the other sizes because they are divided by it; a `logical` of 0 must end here,
  // not in a remainder.
  if (h.logical != 512 && h.logical != 4096) return false;
  if (h.source_size == 0 || h.source_size % h.logical != 0) return false;
  if (h.physical &&
      (!is_power_of_two(*h.physical) || *h.physical < h.logical || *h.physical > 65'536))
    return false;
  if (h.alignment && !is_power_of_two(*h.alignment)) return false;
  if (h.start % h.logical != 0) return false;
  if (h.length == 0 || h.length % h.logical != 0) return false;
  // The checked sum refuses a start near the 64-bit limit, where a plain sum would wrap to a small
  // end and pass.
  const auto end = checked_add(h.start, h.length);
  if (!end || *end > h.source_size) return false;
  if (h.samples.size() < 2 || h.samples.size() > 5) return false;
  if (all_zero(h.output_id) || all_zero(h.map_id) || h.output_id == h.map_id) return false;
  return true;
}

// Needs a header that passed valid_header_fields, since it takes remainders by `logical`. The
// lower bound on block_bytes also keeps the divisions below from dividing by zero.
bool valid_options(const Header& h) {
  const Options& o = h.options;
  if (o.block_bytes < h.logical || o.block_bytes > MAX_MAP_BLOCK_BYTES ||
      o.block_bytes % h.logical != 0)
    return false;
  if (o.sector_attempts < 1 || o.sector_attempts > 3) return false;
  if (o.retry_bytes > MAX_RETRY_BYTES) return false;
  if (o.max_seconds < 1 || o.max_seconds > MAX_RUN_SECONDS) return false;
  // Rounds up without a sum that could overflow: a length of 10 MiB + 512 in blocks of 1 MiB gives
  // 10 + 1 = 11 blocks.
  const std::uint64_t blocks = h.length / o.block_bytes + (h.length % o.block_bytes != 0);
  return blocks <= MAX_MAP_COPY_BLOCKS;
}

// Samples must be in rising order without overlap. After one at offset 0 with length 4096, the
// next may start at 4096 but not at 3584. Their ends are held against the source size, not the
// copied span, so samples may lie outside the span.
bool valid_samples(const Header& h) {
  std::uint64_t previous_end = 0;
  for (const Sample& s : h.samples) {
    if (s.offset % h.logical != 0 || s.offset < previous_end) return false;
    if (s.len == 0 || s.len > MAX_SAMPLE_BYTES || s.len % h.logical != 0) return false;
    const auto end = checked_add<std::uint64_t>(s.offset, s.len);
    if (!end || *end > h.source_size) return false;
    if (all_zero(s.digest)) return false;
    previous_end = *end;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Records

using RangeIt = std::map<std::uint64_t, MapRange>::const_iterator;

// The range that holds `start`: the one with the greatest start not above it.
std::optional<RangeIt> holder_of(const AcquisitionMap& map, std::uint64_t start) {
  // With ranges at 0 and 4096, a start of 4096 or 4608 both give the range at 4096; entry_fits
  // then refuses 4608, as it is not that range's front.
  auto it = map.ranges.upper_bound(start);
  if (it == map.ranges.begin()) return std::nullopt;
  return std::prev(it);
}

// Whether one entry may replace the front of `holder` (the range holding its
// start, if any).
bool entry_fits(const Header& h, const MapRangeEntry& e, const MapRange* holder) {
  // Checks the entry by itself first, then against the range it would change. The end is computed
  // with an overflow check because the values may come from a decoded file.
  const auto end = checked_add(e.start, e.length);
  if (!end || e.length == 0) return false;
  if (e.start % h.logical != 0 || e.length % h.logical != 0) return false;
  if (e.length > h.options.block_bytes || *end > h.length) return false;
  switch (e.state) {
    case RangeState::Rescued:
      if (all_zero(e.digest) || e.retry_unit != 0 || e.attempts != 0) return false;
      break;
    // Attempts stay below the limit while a range is pending, since the attempt that reaches the
    // limit makes it bad. With sector_attempts 3, a pending range holds 0 to 2.
    case RangeState::Pending:
      if (!all_zero(e.digest) || e.retry_unit < h.logical || e.retry_unit % h.logical != 0 ||
          e.retry_unit > h.options.block_bytes || e.attempts >= h.options.sector_attempts)
        return false;
      break;
    // Only one whole sector at a time can be bad, and only with all its attempts used.
    case RangeState::Bad:
      if (e.length != h.logical || !all_zero(e.digest) || e.retry_unit != 0 ||
          e.attempts != h.options.sector_attempts)
        return false;
      break;
    default:
      return false;
  }
  // An entry must begin exactly where its range does and may not reach past it. That lets
  // apply_entry keep the node's key and leaves at most one remainder, behind the entry.
  if (holder == nullptr || holder->start != e.start || holder->end() < *end) return false;
  // Rescued and bad are final: no later record may change such a range.
  if (holder->state != RangeState::Untried && holder->state != RangeState::Pending) return false;
  // A sector turns bad only from pending and by one further attempt: with sector_attempts 3, the
  // range must hold 2. An untried range has to become pending first.
  if (e.state == RangeState::Bad &&
      (holder->state != RangeState::Pending || holder->attempts + 1 != e.attempts))
    return false;
  // Between pending states the retry unit may stay or shrink and the attempts may stay or grow, so
  // a record cannot undo retry progress.
  if (e.state == RangeState::Pending && holder->state == RangeState::Pending &&
      (e.retry_unit > holder->retry_unit || e.attempts < holder->attempts))
    return false;
  return true;
}

// Returns a reference so that apply_entry can move bytes between counts; untried is what remains
// after the three named states.
std::uint64_t& count_of(AcquisitionProgress& p, RangeState s) {
  switch (s) {
    case RangeState::Rescued:
      return p.rescued;
    case RangeState::Pending:
      return p.pending;
    case RangeState::Bad:
      return p.bad;
    default:
      return p.untried;
  }
}

// Only the states that still need work have an index of starts. Rescued and bad give null, which
// callers must test for.
std::set<std::uint64_t>* set_of(AcquisitionMap& map, RangeState s) {
  if (s == RangeState::Untried) return &map.untried;
  if (s == RangeState::Pending) return &map.pending;
  return nullptr;
}

// Replaces the front of the range at `at`, which begins where the checked
// entry does; the rest of it keeps its values. The range's node is kept and
// the rest goes in right after it, so a record costs no tree search beyond
// the one that found its first range.
RangeIt apply_entry(AcquisitionMap& map, RangeIt at, const MapRangeEntry& e) {
  auto it = map.ranges.erase(at, at);  // the same position, writable
  MapRange& range = it->second;
  // A copy, because the node is overwritten below while the old state, end and remaining values
  // are still needed.
  const MapRange old = range;
  std::set<std::uint64_t>* old_set = set_of(map, old.state);
  std::set<std::uint64_t>::iterator hint;
  // The start is in the set as long as each untried or pending range has its start there, which
  // every split and state change here must keep true. The iterator after the erased one is the
  // right hint for the remainder.
  if (old_set != nullptr) hint = old_set->erase(old_set->find(old.start));
  range = e;
  const std::uint64_t end = e.start + e.length;
  // An untried range of 1 MiB at 0 whose first 64 KiB are rescued becomes a rescued range of 64
  // KiB at 0 and an untried one of 960 KiB at 65536.
  if (old.end() > end) {
    MapRange rest = old;
    rest.start = end;
    rest.length = old.end() - end;
    map.ranges.emplace_hint(std::next(it), end, rest);
    if (old_set != nullptr) hint = old_set->emplace_hint(hint, end);
  }
  // Only the entry's bytes change state, as the remainder keeps the old one, so the four counts
  // still add up to the total. Pending to pending takes off and adds the same amount.
  count_of(map.progress, old.state) -= e.length;
  count_of(map.progress, e.state) += e.length;
  if (e.state == RangeState::Pending)
    map.pending.emplace_hint(old_set == &map.pending ? hint : map.pending.end(), e.start);
  // The next range is the remainder if there was one, else the neighbour. Either way it starts
  // where a second entry of the same record must start.
  return std::next(it);
}

// The checks of a record; the range that holds its first entry.
std::expected<RangeIt, std::string> check_record(const AcquisitionMap& map,
                                                 std::span<const MapRangeEntry> entries) {
  if (entries.size() != 1 && entries.size() != 2) return invalid_map();
  const Header& h = map.header;
  const auto first = holder_of(map, entries[0].start);
  // A missing holder is passed as null and refused by entry_fits, so `first` holds a value on
  // every path after this line.
  if (!entry_fits(h, entries[0], first ? &(*first)->second : nullptr)) return invalid_map();
  if (entries.size() == 1) return *first;
  const MapRangeEntry& a = entries[0];
  const MapRangeEntry& b = entries[1];
  // A rescued front and the pending sector right after it.
  if (a.state != RangeState::Rescued || b.state != RangeState::Pending) return invalid_map();
  // The entries must touch, because apply_map_checkpoint applies the second at the position the
  // first returns, without searching again.
  const auto a_end = checked_add(a.start, a.length);
  if (!a_end || *a_end != b.start) return invalid_map();
  // The second entry meets the map as the first leaves it: the rest of the
  // first entry's range when that range went on, else the range after it.
  const MapRange& held = (*first)->second;
  // The remainder is built here just as apply_entry would build it, but in a copy. Both entries
  // are thus judged before the map changes, and a record applies whole or not at all. The two
  // places must stay in step.
  if (held.end() > *a_end) {
    MapRange rest = held;
    rest.start = *a_end;
    rest.length = held.end() - *a_end;
    if (!entry_fits(h, b, &rest)) return invalid_map();
  } else {
    // The first entry used up its range, so the second meets the neighbour; at the end of the map
    // there is none, and null makes entry_fits refuse it.
    const auto next = std::next(*first);
    if (!entry_fits(h, b, next == map.ranges.end() ? nullptr : &next->second)) return invalid_map();
  }
  return *first;
}

// Bytes from this length on are hashed on the writer's hashing thread; a
// shorter retry read is hashed in line, where the hand-over would cost more
// than it saves.
constexpr std::size_t PARALLEL_DIGEST_BYTES = 1 << 20;

// The SHA-256 of bytes that stay untouched until `get` returns or the object
// is gone: the digest under way is waited for on either, and taken, so the
// worker's next digest starts afresh.
class BytesDigest {
 public:
  BytesDigest(std::span<const std::uint8_t> bytes, kld::base::Sha256Worker* worker)
      : bytes_(bytes) {
    // Leaves worker_ null for short input or no worker, which makes `get` hash in line. Input of
    // exactly 1 MiB goes to the worker.
    if (worker == nullptr || bytes.size() < PARALLEL_DIGEST_BYTES) return;
    worker_ = worker;
    worker_->post(bytes);
  }
  BytesDigest(const BytesDigest&) = delete;
  BytesDigest& operator=(const BytesDigest&) = delete;
  // Runs when a caller leaves early, between posting the bytes and taking the digest. Without the
  // wait, the worker could still be reading a buffer its owner has begun to reuse.
  ~BytesDigest() {
    if (worker_ != nullptr) (void)worker_->take_digest();
  }

  Digest32 get() {
    if (worker_ == nullptr) return kld::base::sha256(bytes_);
    // Clearing worker_ first keeps the destructor from taking a second digest that was never
    // posted.
    return std::exchange(worker_, nullptr)->take_digest();
  }

 private:
  std::span<const std::uint8_t> bytes_;
  kld::base::Sha256Worker* worker_ = nullptr;  // while a digest is under way there
};

}  // namespace

// The order matters: the option and sample checks divide by `logical`, which the field check has
// bounded. Bad options get a text of their own.
std::expected<void, std::string> validate_acquisition_header(const Header& header) {
  if (!valid_header_fields(header)) return invalid_map();
  if (!valid_options(header)) return invalid_options();
  if (!valid_samples(header)) return invalid_map();
  return {};
}

// Absent `physical` and `alignment` are written as null, not left out, because the parser requires
// both keys. The text is built once and framed as it is, so the digest covers these exact bytes.
std::expected<std::string, std::string> acquisition_header_text(const Header& h) {
  auto text = json_text([&](JsonOut& o) {
    o.raw("{\"version\":").u64(h.version).raw(",\"source_key\":");
    o.byte_array(h.source_key.data(), h.source_key.size());
    o.raw(",\"source_size\":").u64(h.source_size).raw(",\"logical\":").u64(h.logical);
    o.raw(",\"physical\":");
    write_opt_u32(o, h.physical);
    o.raw(",\"alignment\":");
    write_opt_u32(o, h.alignment);
    o.raw(",\"start\":").u64(h.start).raw(",\"length\":").u64(h.length).raw(",\"samples\":");
    write_json_array(o, h.samples);
    o.raw(",\"output_id\":").byte_array(h.output_id.data(), h.output_id.size());
    o.raw(",\"map_id\":").byte_array(h.map_id.data(), h.map_id.size());
    o.raw(",\"options\":");
    write_options(o, h.options);
    o.raw("}");
  });
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

// Checks form and types only; values such as ranges and sizes are left to
// validate_acquisition_header. Text after the closing brace is an error.
std::expected<Header, std::string> parse_acquisition_header(std::string_view text) {
  JsonReader r(text);
  auto header = read_object(r, HEADER_FIELDS, "struct Header");
  if (!header) return std::unexpected(header.error().message());
  if (auto end = r.finish(); !end) return std::unexpected(end.error().message());
  return std::move(*header);
}

// Lays out the magic, the text length as 32 bits at offset 8, the text at 12 and a SHA-256 of all
// before it. A text of 100 bytes puts the digest at offset 112. The caller must bound the text
// size, as the length is narrowed here.
std::vector<std::uint8_t> frame_acquisition_header(std::string_view text) {
  std::vector<std::uint8_t> out(MAP_HEADER_FRAME + text.size());
  std::copy(MAP_MAGIC.begin(), MAP_MAGIC.end(), out.begin());
  kld::base::put_le<std::uint32_t>(out, 8, static_cast<std::uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), out.begin() + 12);
  const auto digest = kld::base::sha256(std::span<const std::uint8_t>(out).first(12 + text.size()));
  std::copy(digest.begin(), digest.end(),
            out.begin() + 12 + static_cast<std::ptrdiff_t>(text.size()));
  return out;
}

// The span begins as one untried range at 0. Records only split ranges, so these stay adjacent
// from here on. The header digest is the first link of the chain, tying the first record to this
// header.
AcquisitionMap new_acquisition_map(Header header, const Digest32& header_digest,
                                   std::uint64_t header_text_bytes) {
  AcquisitionMap map;
  // Read before `header` is moved from.
  const std::uint64_t length = header.length;
  map.header = std::move(header);
  map.progress.total = length;
  map.progress.untried = length;
  map.ranges.emplace(0, MapRange{0, length, RangeState::Untried, 0, 0, {}});
  map.untried.insert(0);
  map.chain_digest = header_digest;
  map.map_file_length = MAP_HEADER_FRAME + header_text_bytes;
  return map;
}

// Bytes 18 and 19 are not set and stay zero from the initialiser; decode_map_entry refuses an
// entry in which they are not.
std::array<std::uint8_t, MAP_ENTRY_BYTES> encode_map_entry(const MapRangeEntry& e) {
  std::array<std::uint8_t, MAP_ENTRY_BYTES> out{};
  kld::base::put_le<std::uint64_t>(out, 0, e.start);
  kld::base::put_le<std::uint64_t>(out, 8, e.length);
  out[16] = static_cast<std::uint8_t>(e.state);
  out[17] = e.attempts;
  kld::base::put_le<std::uint32_t>(out, 20, e.retry_unit);
  std::copy(e.digest.begin(), e.digest.end(), out.begin() + 24);
  return out;
}

// Checks the form alone: the exact size, the zero bytes and a known state. Whether the entry fits
// the map is for check_record to decide.
std::expected<MapRangeEntry, std::string> decode_map_entry(std::span<const std::uint8_t> bytes) {
  const auto f = kld::base::fixed<MAP_ENTRY_BYTES>(bytes);
  if (!f || bytes.size() != MAP_ENTRY_BYTES) return invalid_map();
  const std::uint8_t state = f->u8<16>();
  // The state is bounded before the cast below, so the enum takes only the values 1 to 3.
  if (f->le16<18>() != 0 || state < 1 || state > 3) return invalid_map();
  MapRangeEntry e;
  e.start = f->le64<0>();
  e.length = f->le64<8>();
  e.state = static_cast<RangeState>(state);
  e.attempts = f->u8<17>();
  e.retry_unit = f->le32<20>();
  const auto digest = f->bytes<24, 32>();
  std::copy(digest.begin(), digest.end(), e.digest.begin());
  return e;
}

// A record is a count byte, the entries and a digest. The digest covers the previous digest as
// well, which is not stored again, so a record verifies only in its place in the chain: changing
// or dropping an earlier one breaks those after it.
MapRecord encode_map_record(std::span<const MapRangeEntry> entries, const Digest32& previous) {
  MapRecord record;
  const std::size_t body = 1 + MAP_ENTRY_BYTES * entries.size();
  record.bytes.reserve(body + 32);
  record.bytes.push_back(static_cast<std::uint8_t>(entries.size()));
  for (const auto& e : entries) {
    const auto encoded = encode_map_entry(e);
    record.bytes.insert(record.bytes.end(), encoded.begin(), encoded.end());
  }
  kld::base::Sha256 h;
  h.update(previous).update(std::span<const std::uint8_t>(record.bytes).first(body));
  record.digest = h.finish();
  record.bytes.insert(record.bytes.end(), record.digest.begin(), record.digest.end());
  return record;
}

std::expected<void, std::string> check_map_checkpoint(const AcquisitionMap& map,
                                                      std::span<const MapRangeEntry> entries) {
  if (auto ok = check_record(map, entries); !ok) return std::unexpected(ok.error());
  return {};
}

// Everything that can be refused, including an overflowing file length, is tested before the first
// change, so an error leaves the map as it was. The digest and size are taken as given; the caller
// must have matched them to the entries.
std::expected<void, std::string> apply_map_checkpoint(AcquisitionMap& map,
                                                      std::span<const MapRangeEntry> entries,
                                                      const Digest32& record_digest,
                                                      std::uint64_t record_size) {
  auto first = check_record(map, entries);
  if (!first) return std::unexpected(first.error());
  const auto length = checked_add(map.map_file_length, record_size);
  if (!length) return invalid_map();
  RangeIt at = *first;
  // Each entry starts at the position the one before returned, so the range found by the check
  // serves the whole record.
  for (const auto& e : entries) at = apply_entry(map, at, e);
  map.chain_digest = record_digest;
  map.map_file_length = *length;
  map.record_count += 1;
  map.progress.checkpoints = map.record_count;
  return {};
}

// Writes at offset 0 and flushes before the map exists in memory, so no checkpoint can be appended
// to a header that was not flushed.
std::expected<AcquisitionMap, std::string> encode_acquisition_map_header(int map_fd,
                                                                         const Header& header) {
  if (auto ok = validate_acquisition_header(header); !ok) return std::unexpected(ok.error());
  auto text = acquisition_header_text(header);
  if (!text) return std::unexpected(text.error());
  if (text->empty() || text->size() > MAX_MAP_HEADER_TEXT) return invalid_map();
  const auto block = frame_acquisition_header(*text);
  if (auto w = write_all_at(map_fd, 0, block); !w) return std::unexpected(w.error());
  if (auto f = flush_file_data(map_fd); !f) return std::unexpected(f.error());
  Digest32 digest{};
  // The frame ends with its digest, so the last 32 bytes start the record chain.
  std::copy_n(block.end() - 32, 32, digest.begin());
  return new_acquisition_map(header, digest, text->size());
}

std::expected<void, std::string> append_map_checkpoint(AcquisitionMap& map,
                                                       std::span<const MapRangeEntry> entries,
                                                       const std::optional<ImageBytes>& image,
                                                       const ImageWriter& image_file, int map_fd,
                                                       const MapFence& fence,
                                                       RescuedDigest digest) {
  // The entry count is checked before the copy into `held`, which has room for two.
  if ((entries.size() != 1 && entries.size() != 2) || map.record_count >= MAX_MAP_RECORDS)
    return std::unexpected(std::string(CHECKPOINT_LIMIT_TEXT));
  std::array<MapRangeEntry, 2> held{};
  std::copy(entries.begin(), entries.end(), held.begin());
  const std::span<const MapRangeEntry> record_entries(held.data(), entries.size());
  // Only a rescued first entry with image bytes gets its digest computed here; otherwise the
  // caller's digest is recorded as given.
  const bool digest_of_image = digest == RescuedDigest::OfImageBytes && image.has_value() &&
                               held[0].state == RangeState::Rescued;
  if (digest_of_image) {
    // Offset and length must match the entry exactly, or the digest would describe other bytes
    // than the range it is recorded for.
    if (image->offset != held[0].start || image->bytes.size() != held[0].length)
      return invalid_map();
    // Stands in for the digest until it is known; any non-zero value fits.
    held[0].digest.fill(0xff);
  }
  // A record that would not apply is never written: the file would no longer read.
  if (auto ok = check_map_checkpoint(map, record_entries); !ok) return ok;
  // Also covers image bytes whose digest the caller supplied: nothing may be written beyond the
  // copied span.
  if (image) {
    const auto end = checked_add<std::uint64_t>(image->offset, image->bytes.size());
    if (!end || *end > map.header.length) return invalid_map();
  }
  // Declared outside the write block so that every early return below destroys it and waits for
  // the worker, while the caller's bytes are still valid.
  std::optional<BytesDigest> hashing;
  if (digest_of_image) hashing.emplace(image->bytes, image_file.digests());
  // Asked directly before the first write; an error here leaves both files untouched.
  if (auto ok = fence(); !ok) return ok;
  if (image) {
    if (auto w = image_file.write(image->offset, image->bytes); !w) return w;
    // The image must be durable before a record says so. In the other order, a crash could leave a
    // map that calls bytes rescued which never reached the device.
    if (auto f = image_file.flush(); !f) return f;
  }
  if (hashing) {
    held[0].digest = hashing->get();
    if (auto ok = check_map_checkpoint(map, record_entries); !ok) return ok;
  }
  const MapRecord record = encode_map_record(record_entries, map.chain_digest);
  // Asked again, since the image write and flush may have taken long and the answer may have
  // changed.
  if (auto ok = fence(); !ok) return ok;
  // The offset comes from the map in memory, which moves on only once a record is applied. After a
  // failure here it still marks the end of the last applied record.
  if (auto w = write_all_at(map_fd, map.map_file_length, record.bytes); !w) return w;
  if (auto f = flush_file_data(map_fd); !f) return f;
  // Last, so the map in memory never claims progress that was not flushed to the file.
  return apply_map_checkpoint(map, record_entries, record.digest, record.bytes.size());
}

// Builds a writer, with its hashing worker, for this one call; a pass with many checkpoints should
// keep one ImageWriter and use the other overload. The temporary lives until the call returns, so
// it outlasts a digest under way.
std::expected<void, std::string> append_map_checkpoint(AcquisitionMap& map,
                                                       std::span<const MapRangeEntry> entries,
                                                       const std::optional<ImageBytes>& image,
                                                       int image_fd, int map_fd,
                                                       const MapFence& fence,
                                                       RescuedDigest digest) {
  return append_map_checkpoint(map, entries, image, ImageWriter::for_copy(image_fd), map_fd, fence,
                               digest);
}

}  // namespace kld::engine
