// Canonical JSON and the digests that bind EXT evidence. Every record has one
// encoder, `write_json(JsonOut&, const Record&)`, and the sink under the
// JsonOut decides where the bytes go: a text (replies, files) or a
// DigestWriter (SHA-256 fed while encoding). The bytes are the same. The
// encoders write each member's separator and key as one literal
// (`,"name":`): the keys are fixed ASCII names with nothing to escape.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/json/json_io.h"
#include "engine/json/json_writer.h"

namespace kld::engine::ext {

using kld::engine::CacheStreamError;
using kld::engine::JsonOut;

// A SHA-256 context as a byte sink. Writes gather in a 64 KiB buffer that
// drains into the hash whole, so hashing costs no per-token calls.
class DigestWriter final : public kld::engine::OutputBuffer {
 public:
  static constexpr std::size_t BUFFER_BYTES = 65'536;
  DigestWriter();
  using OutputBuffer::write;
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  // The digest of everything written; the writer is spent afterwards.
  kld::base::Sha256Digest finish();

 private:
  std::expected<void, CacheStreamError> drain(std::span<const char> bytes) override;
  kld::base::Sha256 sha_;
};

// A 64-bit quantity as a JSON string of its decimal digits.
inline void write_u64_text(JsonOut& o, std::uint64_t v) { o.raw("\"").u64(v).raw("\""); }
// An optional 32-byte digest as 64 lowercase hex digits, or null.
void write_optional_digest_hex(JsonOut& o, const std::optional<kld::base::Sha256Digest>& d);
// An optional number / text, or null.
template <typename T>
void write_number_or_null(JsonOut& o, const std::optional<T>& v) {
  if (v) {
    o.u64(*v);
  } else {
    o.null();
  }
}
inline void write_text_or_null(JsonOut& o, const std::optional<std::string>& v) {
  if (v) {
    o.string(*v);
  } else {
    o.null();
  }
}
inline void write_text_or_null(JsonOut& o, const std::optional<std::string_view>& v) {
  if (v) {
    o.string(*v);
  } else {
    o.null();
  }
}

// A list of texts as a JSON array of strings.
inline void write_text_array(JsonOut& o, std::span<const std::string> texts) {
  o.raw("[");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) o.raw(",");
    o.string(texts[i]);
  }
  o.raw("]");
}

// A list of numbers as a JSON array.
template <typename T>
void write_number_array(JsonOut& o, std::span<const T> numbers) {
  o.raw("[");
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) o.raw(",");
    o.u64(numbers[i]);
  }
  o.raw("]");
}

// The canonical text of whatever `fn(JsonOut&)` writes, with room for about
// `expected_bytes` reserved ahead.
template <class Fn>
std::expected<std::string, CacheStreamError> canonical_json(Fn&& fn,
                                                            std::size_t expected_bytes = 0) {
  return kld::engine::json_text(std::forward<Fn>(fn), expected_bytes);
}

// SHA-256 of whatever `fn(JsonOut&)` writes, after the given prefix bytes.
template <class Fn>
std::expected<kld::base::Sha256Digest, CacheStreamError> canonical_digest(std::string_view prefix,
                                                                          Fn&& fn) {
  DigestWriter d;
  d.write(prefix);
  kld::engine::CacheValueWriter w(d);
  JsonOut o(w);
  fn(o);
  if (!o.ok()) return std::unexpected(o.status().error());
  return d.finish();
}

// The domain tags of the EXT digests.
enum class ExtDigestTag {
  MetadataEvidence,    // "KLD EXT metadata evidence v1", then 0x00
  BackingReference,    // "KLD EXT backing reference v1", then 0x00
  OutputName,          // "KLD EXT output name v1", then 0x00
  CurrentObservation,  // "KLD EXT current observation v1", no 0x00
  JournalContent,      // "kld-ext-journal-content-v1": inside the document, nothing ahead
};
std::string_view ext_digest_tag_text(ExtDigestTag tag);
// What is hashed ahead of the payload.
std::string ext_digest_framing(ExtDigestTag tag);

// The digest text (64 lowercase hex digits) of the framing, then the payload
// `fn(JsonOut&)` writes (canonical JSON, or raw bytes through JsonOut::raw).
template <class Fn>
std::expected<std::string, CacheStreamError> tagged_digest(ExtDigestTag tag, Fn&& fn) {
  auto d = canonical_digest(ext_digest_framing(tag), std::forward<Fn>(fn));
  if (!d) return std::unexpected(d.error());
  return kld::base::to_hex(*d);
}

}  // namespace kld::engine::ext
