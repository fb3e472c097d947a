/*
 * Opens a single-segment EWF-E01 image by walking its section chain once from front to back, then
 * serves reads from the chunk map built on the way. ewf_reader_open hands the backing to a
 * ChainWalk, which checks each descriptor, dispatches on its type and builds an EwfImage only
 * after an accepted "done" section. The file header, the descriptors and the bodies read also feed
 * a mapping digest, so the order of reads is part of its value. Sector data is not read during the
 * walk; read_at fetches it chunk by chunk through a cache and checks its length and checksum at
 * that point.
 */
#include "zephrin/image/ewf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/crc.h"
#include "zephrin/block/read.h"
#include "zephrin/image/ewf_header_text.h"
#include "zephrin/image/ewf_inflate.h"
#include "zephrin/image/structure_read.h"

namespace zephrin::image {

namespace {

using zephrin::block::BlockResult;
using zephrin::block::CancelHook;
using zephrin::block::invalid_data_error;

constexpr std::array<std::uint8_t, 8> kSignature{0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00};
constexpr std::array<std::uint8_t, 5> kSingleSegment{0x01, 0x01, 0x00, 0x00, 0x00};
constexpr std::uint64_t kFileHeaderSize = 13;

// Applies twice to a header section: to its stored body and again to the inflated text, so a small
// body cannot expand without bound.
constexpr std::uint64_t kHeaderBudget = 1'048'576;
constexpr std::uint64_t kVolumeBudget = EWF_VOLUME_BODY_SIZE;
// Allows four bytes for each permitted entry, so the bound follows EWF_MAX_TABLE_ENTRIES. It
// serves both table and table2.
constexpr std::uint64_t kTableBudget = 28 + 4 * std::uint64_t{EWF_MAX_TABLE_ENTRIES};
constexpr std::uint64_t kHashBudget = 36;
constexpr std::uint64_t kDigestBudget = 80;

constexpr const char* kMissingVolume = "missing volume section";
constexpr const char* kIncompleteCoverage =
    "missing done/section budget or incomplete chunk coverage";
constexpr const char* kChainRule =
    "invalid section chain, overlap, gap or truncated next descriptor";
constexpr const char* kHashTooEarly = "stored hash before complete chunks";
constexpr const char* kDuplicateHash = "duplicate stored hash/digest section";

ImageError malformed(std::string message) {
  return ImageError::malformed(ImageFormat::Ewf, std::move(message));
}

// Lowercase letters and digits, ended by the first zero byte with only zero
// bytes after it; the 40 padding bytes zero.
std::optional<std::string> section_type(const kld::base::Fixed<EWF_DESCRIPTOR_SIZE>& d) {
  const auto name = d.bytes<0, 16>();
  std::size_t len = 0;
  while (len < name.size() && name[len] != 0) ++len;
  if (len == 0) return std::nullopt;
  std::string type;
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<char>(name[i]);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    type.push_back(c);
  }
  // For "table2" len is 6, so bytes 6 to 15 must be zero. Stray bytes after the terminator are
  // refused instead of ignored.
  if (!all_zero(name.subspan(len)) || !all_zero(d.bytes<32, 40>())) return std::nullopt;
  return type;
}

// The links of descriptor p (p + 76 checked by the caller): "done" ends the
// file exactly; every other section runs from p to its next, without gap or
// overlap, and the next descriptor lies wholly inside the file.
ImageResult<void> check_links(const std::string& type, std::uint64_t p, std::uint64_t next,
                              std::uint64_t size, std::uint64_t length) {
  if (type == "done") {
    // The terminator links to itself. With 76-byte descriptors, a "done" at 924 needs next 924,
    // size 0 or 76, and a file of exactly 1000 bytes.
    if (next != p || (size != 0 && size != EWF_DESCRIPTOR_SIZE) ||
        length != p + EWF_DESCRIPTOR_SIZE)
      return std::unexpected(malformed("invalid done terminator or trailing bytes"));
    return {};
  }
  auto section_end = kld::base::checked_add(p, size);
  if (!section_end) return std::unexpected(ImageError::integer_overflow());
  // Since size is at least one descriptor, next is greater than p: the walk moves forward at every
  // step and cannot loop. A section at 13 with size 176 must name 189 as its next, and the file
  // must hold at least 265 bytes.
  if (size < EWF_DESCRIPTOR_SIZE || *section_end != next)
    return std::unexpected(malformed(kChainRule));
  auto next_end = kld::base::checked_add(next, EWF_DESCRIPTOR_SIZE);
  if (!next_end) return std::unexpected(ImageError::integer_overflow());
  if (*next_end > length) return std::unexpected(malformed(kChainRule));
  return {};
}

// One forward pass over the section chain; every body at most once.
class ChainWalk {
 public:
  ChainWalk(zephrin::block::SharedSource backing, std::uint64_t length, const CancelHook* hook)
      : backing_(std::move(backing)), length_(length), hook_(hook) {}

  // Runs once per object, because finish moves the chunk map and the backing out of it. The loop
  // ends at an accepted "done", at the first error or when the descriptor budget is spent.
  ImageResult<std::shared_ptr<const EwfImage>> run(const std::string& path) {
    if (auto ok = read_file_header(); !ok) return std::unexpected(ok.error());
    std::uint64_t p = kFileHeaderSize;
    for (std::uint64_t count = 0; count < EWF_MAX_DESCRIPTORS; ++count) {
      if (auto ok = cancel_point(hook_); !ok) return std::unexpected(ok.error());
      auto d = read_descriptor(p);
      if (!d) return std::unexpected(d.error());
      if (auto ok = section(*d); !ok) return std::unexpected(ok.error());
      if (d->type == "done") return finish(path);
      p = d->next;
    }
    // Reached only when EWF_MAX_DESCRIPTORS sections went by without a "done"; the message depends
    // on whether a volume was seen.
    return std::unexpected(malformed(volume_ ? kIncompleteCoverage : kMissingVolume));
  }

 private:
  // False until a volume has been parsed. The test is for equality, so a surplus of chunks is as
  // incomplete as a shortfall.
  bool coverage_complete() const { return volume_ && chunks_.size() == volume_->chunk_count; }

  // The 13 bytes at 0: the E01 signature, then a single segment numbered 1.
  // They start the mapping digest after its tag and the file length.
  ImageResult<void> read_file_header() {
    auto head = read_metadata(*backing_, 0, kFileHeaderSize);
    if (!head) return std::unexpected(head.error());
    auto h = fixed_metadata<kFileHeaderSize>(*head);
    if (!h) return std::unexpected(h.error());
    if (!std::ranges::equal(h->bytes<0, 8>(), kSignature))
      return std::unexpected(
          ImageError::unsupported("EWF-E01 physical media signature required (not Ex01/L01)"));
    if (!std::ranges::equal(h->bytes<8, 5>(), kSingleSegment))
      return std::unexpected(ImageError::unsupported("EWF single segment 1 header required"));
    // The order of tag, length and header bytes defines the digest. Changing it changes the
    // mapping digest of every image.
    hash_ewf_map_tag(digest_);
    digest_.update_u64_le(length_);
    digest_.update(h->checked());
    return {};
  }

  // Tests bounds first, then the checksum, then the name, and only then follows the links, so next
  // and size are not used from a descriptor that fails its checksum. The result carries p, the end
  // of the descriptor as the body start, and next.
  ImageResult<EwfSectionDescriptor> read_descriptor(std::uint64_t p) {
    auto end = kld::base::checked_add(p, EWF_DESCRIPTOR_SIZE);
    if (!end) return std::unexpected(ImageError::integer_overflow());
    if (length_ < *end) return std::unexpected(malformed("truncated section descriptor"));
    auto bytes = read_metadata(*backing_, p, EWF_DESCRIPTOR_SIZE);
    if (!bytes) return std::unexpected(bytes.error());
    auto d = fixed_metadata<EWF_DESCRIPTOR_SIZE>(*bytes);
    if (!d) return std::unexpected(d.error());
    if (auto ok = check_adler32_trailer(d->checked(), "section descriptor"); !ok)
      return std::unexpected(ok.error());
    auto type = section_type(*d);
    if (!type) return std::unexpected(malformed("invalid section name or reserved bytes"));
    digest_.update_u64_le(p);
    digest_.update(d->checked());
    // Refused before the links are examined, so a file that continues in another segment is
    // reported as unsupported and not as malformed.
    if (*type == "next")
      return std::unexpected(
          ImageError::unsupported("EWF multipart segment requires verified inventory"));
    const std::uint64_t next = d->le64<16>();
    if (auto ok = check_links(*type, p, next, d->le64<24>(), length_); !ok)
      return std::unexpected(ok.error());
    return EwfSectionDescriptor{std::move(*type), p, *end, next};
  }

  ImageResult<std::vector<std::uint8_t>> read_body(const EwfSectionDescriptor& d,
                                                   std::uint64_t budget) {
    // Cannot wrap: check_links has ensured that next is at least 76 bytes past the descriptor's
    // start. The exception is "done", whose next is its own offset, and it must never be passed
    // here.
    const std::uint64_t n = d.next - d.body_start;
    if (n == 0 || n > budget)
      return std::unexpected(malformed(fmt::format("{} section size exceeds budget", d.type)));
    auto body = read_metadata(*backing_, d.body_start, n);
    if (!body) return std::unexpected(body.error());
    // Offset and length go in ahead of the bytes, so the digest fixes where each body lies as well
    // as what it holds.
    digest_.update_u64_le(d.body_start);
    digest_.update_u64_le(n);
    digest_.update(*body);
    return body;
  }

  ImageResult<void> cancel() { return cancel_point(hook_); }

  // The rules for one descriptor, in their order of precedence.
  ImageResult<void> section(const EwfSectionDescriptor& d) {
    // The order of these two tests matters. primary_table leaves expect_table_ set, so while a
    // mirror is awaited both conditions hold; testing expect_table_ first would demand a second
    // "table" where "table2" belongs. Together they enforce the sequence sectors, table, table2
    // with nothing between.
    if (pending_table_) return table_mirror(d);
    if (expect_table_) return primary_table(d);
    const std::string& t = d.type;
    // No chunks after the first data, hash or digest section. Writers differ
    // on whether the data section comes before or after the stored digests,
    // so it is taken in either place, once.
    const bool chunks_closed = data_seen_ || hash_seen_ || digest_seen_;
    if ((t == "header" || t == "header2") && !volume_) return header(d);
    if ((t == "volume" || t == "disk") && !volume_) return volume(d);
    if (t == "sectors" && volume_ && !chunks_closed) return sectors(d);
    if (t == "data" && volume_ && !data_seen_) return data(d);
    // Hash, digest and done are dispatched without conditions, since their handlers report bad
    // order themselves as malformed. The types above fall through to the unsupported error when
    // they are misplaced.
    if (t == "hash") return hash(d);
    if (t == "digest") return digest(d);
    if (t == "done") return done();
    return std::unexpected(
        ImageError::unsupported(fmt::format("EWF unsupported or misplaced section: {}", t)));
  }

  ImageResult<void> table_mirror(const EwfSectionDescriptor& d) {
    if (d.type != "table2") return std::unexpected(malformed("missing adjacent table2 mirror"));
    if (auto ok = cancel(); !ok) return ok;
    auto body = read_body(d, kTableBudget);
    if (!body) return std::unexpected(body.error());
    // The mirror must equal the primary byte for byte; it is not parsed again, so it adds no
    // chunks.
    if (*body != *pending_table_) return std::unexpected(malformed("table2 mirror mismatch"));
    // Clearing both states returns the walk to normal dispatch. Until then any other section,
    // "done" included, is an error.
    pending_table_.reset();
    expect_table_ = false;
    return {};
  }

  ImageResult<void> primary_table(const EwfSectionDescriptor& d) {
    if (d.type != "table") return std::unexpected(malformed("missing adjacent primary table"));
    if (auto ok = cancel(); !ok) return ok;
    auto body = read_body(d, kTableBudget);
    if (!body) return std::unexpected(body.error());
    // Needs the range left by the preceding sectors section and the volume, which section()
    // guarantees because sectors is refused without one. The chunks gathered here are what
    // coverage_complete counts.
    if (auto ok = parse_ewf_table(*body, sectors_, *volume_, chunks_); !ok) return ok;
    pending_table_ = std::move(*body);
    return {};
  }

  ImageResult<void> header(const EwfSectionDescriptor& d) {
    // "header" and "header2" share this counter, which is raised before any reading or inflating
    // is done.
    if (++header_count_ > EWF_MAX_HEADER_SECTIONS)
      return std::unexpected(
          ImageError::unsupported("EWF acquisition header count budget exceeded"));
    if (auto ok = cancel(); !ok) return ok;
    auto body = read_body(d, kHeaderBudget);
    if (!body) return std::unexpected(body.error());
    auto inflated = inflate_zlib_bounded(*body, kHeaderBudget, false, 0);
    if (!inflated) return std::unexpected(ImageError(inflated.error()));
    auto text = decode_acquisition_header_text(*inflated);
    if (!text) return std::unexpected(text.error());
    // The first header that yields a field wins, and later ones do not overwrite it. Text that
    // cannot be parsed is ignored, but a body that fails to inflate or decode has already ended
    // the walk.
    if (!has_any_field(acquisition_))
      if (auto parsed = parse_acquisition_header(*text)) acquisition_ = std::move(*parsed);
    return {};
  }

  ImageResult<void> volume(const EwfSectionDescriptor& d) {
    if (auto ok = cancel(); !ok) return ok;
    auto body = read_body(d, kVolumeBudget);
    if (!body) return std::unexpected(body.error());
    auto parsed = parse_ewf_volume(*body);
    if (!parsed) return std::unexpected(parsed.error());
    // The count comes from the file, so a failed allocation is turned into an error for this image
    // instead of an exception.
    if (!try_reserve(chunks_, parsed->chunk_count))
      return std::unexpected(ImageError::unsupported("EWF chunk map allocation failed"));
    volume_ = std::move(*parsed);
    return {};
  }

  ImageResult<void> sectors(const EwfSectionDescriptor& d) {
    if (d.next == d.body_start) return std::unexpected(malformed("empty sectors section"));
    // Only the range is kept; the body may be very large and stays unread. The next descriptor
    // must now be a "table".
    sectors_ = {d.offset, d.body_start, d.next};
    expect_table_ = true;
    return {};
  }

  ImageResult<void> data(const EwfSectionDescriptor& d) {
    if (!coverage_complete())
      return std::unexpected(malformed("data section before complete chunk coverage"));
    if (auto ok = cancel(); !ok) return ok;
    auto body = read_body(d, kVolumeBudget);
    if (!body) return std::unexpected(body.error());
    // The data section repeats the volume body and must match it exactly. The volume's own bytes
    // are kept in volume_ for this comparison.
    if (*body != volume_->body) return std::unexpected(malformed("volume/data metadata mismatch"));
    data_seen_ = true;
    return {};
  }

  ImageResult<void> hash(const EwfSectionDescriptor& d) {
    if (!coverage_complete()) return std::unexpected(malformed(kHashTooEarly));
    if (auto ok = cancel(); !ok) return ok;
    if (hash_seen_) return std::unexpected(malformed(kDuplicateHash));
    auto body = read_body(d, kHashBudget);
    if (!body) return std::unexpected(body.error());
    const auto b = kld::base::fixed<kHashBudget>(*body);
    // read_body enforces only an upper bound: a 20-byte body gets past it and is refused here,
    // before any fixed offset is used.
    if (body->size() != kHashBudget || !b)
      return std::unexpected(malformed("invalid hash body size"));
    if (auto ok = check_adler32_trailer(b->checked(), "hash"); !ok) return ok;
    if (auto ok = record_stored_digest(md5_, b->bytes<0, 16>()); !ok) return ok;
    // Set even when the stored digest was all zero and nothing was recorded, so a second hash
    // section is still a duplicate.
    hash_seen_ = true;
    return {};
  }

  ImageResult<void> digest(const EwfSectionDescriptor& d) {
    if (!coverage_complete()) return std::unexpected(malformed(kHashTooEarly));
    if (auto ok = cancel(); !ok) return ok;
    if (digest_seen_) return std::unexpected(malformed(kDuplicateHash));
    auto body = read_body(d, kDigestBudget);
    if (!body) return std::unexpected(body.error());
    const auto b = kld::base::fixed<kDigestBudget>(*body);
    // Of the 80 bytes, 0 to 15 are the MD5, 16 to 35 the SHA-1, 36 to 75 must be zero, and the
    // last four are the checksum trailer.
    if (body->size() != kDigestBudget || !b || !all_zero(b->bytes<36, 40>()))
      return std::unexpected(malformed("invalid digest body size or padding"));
    if (auto ok = check_adler32_trailer(b->checked(), "digest"); !ok) return ok;
    // Shares md5_ with the hash section. Whichever section comes second must agree with the first,
    // unless one of the two values is all zero.
    if (auto ok = record_stored_digest(md5_, b->bytes<0, 16>()); !ok) return ok;
    if (auto ok = record_stored_digest(sha1_, b->bytes<16, 20>()); !ok) return ok;
    digest_seen_ = true;
    return {};
  }

  ImageResult<void> done() {
    if (!volume_) return std::unexpected(malformed(kMissingVolume));
    // Stops a file from ending early in good form: every chunk the volume declares must have been
    // mapped by a table.
    if (!coverage_complete()) return std::unexpected(malformed(kIncompleteCoverage));
    return cancel();
  }

  // Assembly, once "done" has been accepted.
  ImageResult<std::shared_ptr<const EwfImage>> finish(const std::string& path) {
    EwfImage::Parts parts;
    // Must come before chunks_ is moved out, because image_info scans the chunks to tell whether
    // the image is compressed. The volume is known to be present, since done() has checked it.
    parts.info = image_info(path);
    parts.chunks = std::move(chunks_);
    parts.backing = std::move(backing_);
    parts.chunk_size = volume_->chunk_size;
    parts.logical_size = volume_->logical_size;
    parts.mapping_digest = digest_.finish();
    parts.description = decode_utf8_lossy(path);
    return std::make_shared<const EwfImage>(std::move(parts));
  }

  // What the container says about itself, from the volume, the chunk map,
  // the stored digests and the acquisition header.
  ImageInfo image_info(const std::string& path) const {
    ImageInfo info;
    info.format = ImageFormat::Ewf;
    info.variant = "E01 (EnCase/FTK)";
    info.segments = {path};
    // A single compressed chunk is enough for "deflate", as raw and compressed chunks can be mixed
    // in one image.
    const bool compressed = std::any_of(chunks_.begin(), chunks_.end(),
                                        [](const EwfChunkEntry& e) { return e.compressed; });
    info.compression = compressed ? "deflate" : "none";
    info.details = volume_->media_type == 1 ? "fixed disk" : "removable disk";
    const std::span<const std::uint8_t, 16> set_id(volume_->set_identifier);
    // An all-zero identifier means none was set and is left out, as with the stored digests.
    if (!all_zero(set_id)) info.identifier = format_set_identifier(set_id);
    info.stored_md5 = md5_;
    info.stored_sha1 = sha1_;
    if (has_any_field(acquisition_)) info.acquisition = acquisition_;
    info.block_size = static_cast<std::uint32_t>(volume_->chunk_size);
    info.size = volume_->logical_size;
    info.logical_sector_size = 512;
    return info;
  }

  zephrin::block::SharedSource backing_;
  const std::uint64_t length_;
  // Not owned, and null when the caller gave no hook. It is used only during the walk and not
  // passed on to the image.
  const CancelHook* hook_;
  kld::base::Sha256 digest_;
  std::optional<EwfVolume> volume_;
  std::vector<EwfChunkEntry> chunks_;
  EwfSectorsRange sectors_;
  // Raised by a sectors section and lowered only once its table2 has matched.
  bool expect_table_ = false;
  // The body of the primary table, held from its parsing until the mirror has been compared with
  // it.
  std::optional<std::vector<std::uint8_t>> pending_table_;
  bool data_seen_ = false;
  bool hash_seen_ = false;
  bool digest_seen_ = false;
  std::uint64_t header_count_ = 0;
  EwfAcquisitionHeader acquisition_;
  std::optional<std::string> md5_;
  std::optional<std::string> sha1_;
};

}  // namespace

void hash_ewf_map_tag(kld::base::Sha256& state) { hash_map_tag(state, EWF_MAP_TAG); }

// The first three groups are read as little-endian numbers, and the last two keep their stored
// byte order. Bytes 00 to 0f in sequence give 03020100-0504-0706-0809-0a0b0c0d0e0f.
std::string format_set_identifier(std::span<const std::uint8_t, 16> b) {
  const auto id = kld::base::fixed<16>(b);
  if (!id) return {};  // the extent is 16: never taken
  return fmt::format("{:08x}-{:04x}-{:04x}-{}-{}", id->le32<0>(), id->le16<4>(), id->le16<6>(),
                     to_hex_lower(id->bytes<8, 2>()), to_hex_lower(id->bytes<10, 6>()));
}

// Zero bytes count as "not stored" and leave text as it is. The first real value is kept; a later
// one must be equal, otherwise the image is malformed.
ImageResult<void> record_stored_digest(std::optional<std::string>& text,
                                       std::span<const std::uint8_t> bytes) {
  if (all_zero(bytes)) return {};
  std::string hex = to_hex_lower(bytes);
  if (!text) {
    text = std::move(hex);
    return {};
  }
  if (*text != hex) return std::unexpected(malformed("conflicting stored digest"));
  return {};
}

// id_ is random and so differs each time the same file is opened, while mapping_digest_ depends
// only on the file's length and the bytes hashed.
EwfImage::EwfImage(Parts parts)
    : info_(std::move(parts.info)),
      chunks_(std::move(parts.chunks)),
      backing_(std::move(parts.backing)),
      id_(kld::base::uuid_v4()),
      chunk_size_(parts.chunk_size),
      logical_size_(parts.logical_size),
      cache_(EWF_CACHE_CAPACITY),
      mapping_digest_(parts.mapping_digest),
      geometry_(*zephrin::block::new_block_geometry(512)),
      description_(std::move(parts.description)) {}

// Fills the whole buffer or fails; on an error part of it may already have been written. With
// 32768-byte chunks, a read of 1000 bytes at 32000 copies 768 bytes from the end of chunk 0 and
// 232 from the start of chunk 1.
BlockResult<std::uint64_t> EwfImage::read_at(std::uint64_t offset,
                                             std::span<std::uint8_t> buf) const {
  auto empty = check_guest_read(offset, buf.size(), logical_size_);
  if (!empty) return std::unexpected(empty.error());
  if (*empty) return 0;
  const std::uint64_t n = buf.size();
  std::uint64_t done = 0;
  while (done < n) {
    const std::uint64_t pos = offset + done;
    const std::uint64_t k = pos / chunk_size_;
    const std::uint64_t within = pos % chunk_size_;
    auto c = chunk(k);
    if (!c) return std::unexpected(c.error());
    const auto& bytes = **c;
    // Keeps the subtraction below from wrapping and makes each pass copy at least one byte, so the
    // loop must end.
    if (within >= bytes.size())
      return std::unexpected(invalid_data_error("EWF chunk shorter than its logical length"));
    const std::uint64_t count = std::min<std::uint64_t>(n - done, bytes.size() - within);
    std::memcpy(buf.data() + done, bytes.data() + within, count);
    done += count;
  }
  return n;
}

// A cached chunk is returned without taking the decode lock, even after decoding has been marked
// broken. Only a miss goes through the lock, which lets one thread decode at a time.
BlockResult<EwfDecodedChunk> EwfImage::chunk(std::uint64_t index) const {
  if (auto cached = cache_.get(index)) return cached;
  std::lock_guard guard(decode_lock_);
  if (decode_broken_) return std::unexpected(invalid_data_error("EWF decode lock poisoned"));
  // Asked again because another thread may have decoded this chunk while this one waited for the
  // lock.
  if (auto cached = cache_.get(index)) return cached;
  try {
    auto decoded = decode_chunk(index);
    // An ordinary failure, such as a read error or a bad checksum, is neither cached nor marked as
    // broken, so a later read tries again.
    if (!decoded) return std::unexpected(decoded.error());
    cache_.insert(index, *decoded);
    return decoded;
  } catch (...) {
    // Decoding ended abnormally (an allocation failed, or the backing source
    // threw): no later decode of this image is trusted.
    decode_broken_ = true;
    return std::unexpected(invalid_data_error("EWF decode lock poisoned"));
  }
}

// Call only with decode_lock_ held: compressed input goes through stored_, a buffer shared by all
// decodes of this image.
BlockResult<EwfDecodedChunk> EwfImage::decode_chunk(std::uint64_t index) const {
  if (index >= chunks_.size())
    return std::unexpected(invalid_data_error("EWF chunk outside the verified chunk map"));
  const EwfChunkEntry& e = chunks_[index];
  // The plain length this chunk must have, worked out from the image geometry and not from the
  // table. Both branches below are held to it.
  const std::uint64_t x = ewf_expected_chunk_length(logical_size_, chunk_size_, index);
  if (e.compressed) {
    stored_.resize(e.stored_length);
    if (auto ok = zephrin::block::read_exact_into(*backing_, e.offset, stored_); !ok)
      return std::unexpected(ok.error());
    auto decoded = inflate_zlib_bounded(stored_, x, true, x);
    if (!decoded) return std::unexpected(decoded.error());
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(*decoded));
  }
  // Read into a vector of its own, not stored_, because this buffer becomes the returned chunk.
  auto stored = zephrin::block::read_exact_at(*backing_, e.offset, e.stored_length);
  if (!stored) return std::unexpected(stored.error());
  std::span<const std::uint8_t> s(*stored);
  const auto trailer = kld::base::fixed<4>(s, x);
  // A raw chunk is its x bytes followed by a little-endian Adler-32, so x of 32768 needs a stored
  // length of 32772. The size is tested before first(x), which requires at least x bytes.
  if (!trailer || s.size() != x + 4 || kld::base::adler32(s.first(x)) != trailer->le32<0>())
    return std::unexpected(invalid_data_error("EWF raw chunk checksum mismatch"));
  // Drops the trailer, so readers see only the data and the chunk's size is its logical length.
  stored->resize(x);
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(*stored));
}

namespace {

ImageResult<std::shared_ptr<const EwfImage>> open_image(zephrin::block::SharedSource backing,
                                                        const std::string& path,
                                                        const CancelHook* hook) {
  if (!backing) return std::unexpected(ImageError(zephrin::block::BlockError::unavailable()));
  if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
  const std::uint64_t length = backing->len();
  // The smallest length let through is the 13-byte file header plus one 76-byte descriptor, 89
  // bytes.
  if (length < kFileHeaderSize + EWF_DESCRIPTOR_SIZE || length > EWF_MAX_BACKING_LENGTH)
    return std::unexpected(malformed("invalid EWF backing length"));
  ChainWalk walk(std::move(backing), length, hook);
  return walk.run(path);
}

}  // namespace

ImageResult<std::shared_ptr<const EwfImage>> ewf_reader_open(zephrin::block::SharedSource backing,
                                                             const std::string& path) {
  return open_image(std::move(backing), path, nullptr);
}

// The hook is used only until this call returns, so it need not outlive the image.
ImageResult<std::shared_ptr<const EwfImage>> ewf_reader_open(zephrin::block::SharedSource backing,
                                                             const std::string& path,
                                                             const CancelHook& hook) {
  return open_image(std::move(backing), path, &hook);
}

}  // namespace zephrin::image
