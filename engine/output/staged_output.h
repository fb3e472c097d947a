// The one way every output file reaches the destination: an identical file
// already there may make it unnecessary; otherwise it is created new as
// "<name>.partial" under a free name (never by opening an existing file), and
// only a verified partial is published by one rename, replacing an existing
// file only when the policy asked for it and the file is still the one seen
// when staging began. A ".partial" is never deleted here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "engine/output/output_names.h"
#include "engine/output/output_source.h"
#include "platform/file.h"
#include "platform/unique_fd.h"
#include "zephrin/fs/stream.h"

namespace kld::engine {

inline constexpr std::uint32_t IDENTICAL_SEARCH_NAMES = 128;
inline constexpr std::uint32_t STAGING_NAMES = 10'000;
inline constexpr std::size_t OUTPUT_BUFFER_BYTES = 1'048'576;

// The SHA-256 of exactly the first `n` bytes; "Short read during duplicate
// comparison" when the bytes end before.
std::expected<kld::base::Sha256Digest, std::string> hash_stream_prefix(
    zephrin::fs::ByteStream& stream, std::uint64_t n);
std::expected<kld::base::Sha256Digest, std::string> hash_file_prefix(
    const kld::platform::ReadOnlyFile& file, std::uint64_t n);

struct IdenticalSearch {
  std::optional<std::string> path;  // the identical existing file
  bool stream_read = false;         // the stream was hashed: rewind it before copying
};

// For the smart policy: the first of name, name_1, ... name_127 in `folder`
// whose bytes are the stream's `size` bytes. The search ends at the first
// name that is free with no ".partial" beside it.
std::expected<IdenticalSearch, std::string> find_identical_existing(
    const std::string& folder, std::string_view name, std::uint64_t size,
    const OutputSource& source, zephrin::fs::ByteStream& stream);

// The same search for bytes already in memory, by their digest; the path of
// the identical file or nothing.
std::expected<std::optional<std::string>, std::string> find_identical_existing(
    const std::string& folder, std::string_view name, std::uint64_t size,
    const OutputSource& source, const kld::base::Sha256Digest& digest);

struct StagedOutput {
  std::optional<ExistingFileStamp> existing;  // the file publishing replaces
  std::string partial_path;
  std::string final_path;
  std::string requested_path;      // folder and safe name as asked for
  kld::platform::UniqueFd handle;  // write handle of the partial
};

std::expected<StagedOutput, std::string> stage_partial_output(const std::string& folder,
                                                              std::string_view name,
                                                              ExistingFilePolicy policy,
                                                              const OutputSource& source);

// Renames the partial to `final_path`: without a stamp only onto a free name;
// with one, over the regular file whose stamp is still `replace`. The folder
// is flushed after the rename.
std::expected<void, std::string> publish_staged_output(
    const std::string& partial_path, const std::string& final_path,
    const std::optional<ExistingFileStamp>& replace, const OutputSource& source);

}  // namespace kld::engine
