/*
 * Gathers bytes in a buffer, hashes them with SHA-256, and picks the bytes that go ahead of each
 * tagged payload. Data runs from write into the inherited buffer, through drain into sha_, and
 * finish closes the hash.
 */
#include "engine/ext/volume/ext_digest.h"

#include <limits>

namespace kld::engine::ext {

DigestWriter::DigestWriter()
    : OutputBuffer(BUFFER_BYTES, std::numeric_limits<std::uint64_t>::max()) {}

void DigestWriter::write(std::span<const std::uint8_t> bytes) {
  // An unbounded buffer whose drain cannot fail: the result carries nothing.
  (void)OutputBuffer::write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void DigestWriter::write(std::string_view bytes) {
  (void)OutputBuffer::write(bytes.data(), bytes.size());
}

// The flush must come first: bytes still in the buffer have not reached sha_ and would be missing
// from the digest.
kld::base::Sha256Digest DigestWriter::finish() {
  (void)flush();
  return sha_.finish();
}

// Reports success every time, which is what lets both write overloads drop their result.
std::expected<void, CacheStreamError> DigestWriter::drain(std::span<const char> bytes) {
  sha_.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size()));
  return {};
}

void write_optional_digest_hex(JsonOut& o, const std::optional<kld::base::Sha256Digest>& d) {
  if (d) {
    o.hex_string(d->data(), d->size());
  } else {
    o.null();
  }
}

std::string_view ext_digest_tag_text(ExtDigestTag tag) {
  switch (tag) {
    case ExtDigestTag::MetadataEvidence:
      return "KLD EXT metadata evidence v1";
    case ExtDigestTag::BackingReference:
      return "KLD EXT backing reference v1";
    case ExtDigestTag::OutputName:
      return "KLD EXT output name v1";
    case ExtDigestTag::CurrentObservation:
      return "KLD EXT current observation v1";
    case ExtDigestTag::JournalContent:
      return "kld-ext-journal-content-v1";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

std::string ext_digest_framing(ExtDigestTag tag) {
  switch (tag) {
    case ExtDigestTag::MetadataEvidence:
    case ExtDigestTag::BackingReference:
    case ExtDigestTag::OutputName: {
      std::string framing(ext_digest_tag_text(tag));
      // A string built from the tag text has no terminator, so the separator is added by hand: 22
      // characters of the output name tag become 23 bytes.
      framing.push_back('\0');
      return framing;
    }
    case ExtDigestTag::CurrentObservation:
      // A binary preamble follows the tag directly.
      return std::string(ext_digest_tag_text(tag));
    case ExtDigestTag::JournalContent:
      // The tag is the document's first element; the document is hashed as it is.
      return {};
  }
  return {};
}

}  // namespace kld::engine::ext
