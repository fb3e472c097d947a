// Opens "NAME.001" as the Split RAW set NAME.001, NAME.002, ... of its folder.
// The set rules are those the source layer applies: no gap in the numbers,
// every segment a non-empty multiple of 512 bytes, all but the last of the
// first segment's size and none larger.
#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/device/device_path.h"
#include "zephrin/image/split_raw.h"

namespace kld::inspect {
namespace {

namespace fs = std::filesystem;
using Opened = std::expected<zephrin::block::SharedSource, std::string>;

constexpr unsigned MAX_SEGMENTS = 999;

std::optional<unsigned> segment_number(std::string_view name, std::string_view stem) {
  if (name.size() != stem.size() + 4 || name.substr(0, stem.size()) != stem ||
      name[stem.size()] != '.')
    return std::nullopt;
  unsigned n = 0;
  for (char c : name.substr(stem.size() + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// The file name must be longer than four characters and end in .001, as the opener below checks;
// cutting the last four characters then leaves the stem.
Opened open_set(const fs::path& first) {
  const std::string first_name = first.filename().string();
  const std::string stem = first_name.substr(0, first_name.size() - 4);
  // A bare file name has an empty parent path, which cannot be listed, so the current folder is
  // named explicitly.
  const fs::path dir = first.has_parent_path() ? first.parent_path() : fs::path(".");
  std::map<unsigned, std::string> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(ec.message());
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto n = segment_number(name, stem);
    if (!n) continue;
    if (*n == 0) return std::unexpected(fmt::format("Unexpected split RAW segment: {}", name));
    found[*n] = name;
  }
  // A failed increment also ends the loop. Without this second check a half-read folder would pass
  // for a shorter set or be reported as a missing segment.
  if (ec) return std::unexpected(ec.message());
  // The map is ordered, so its last key is the highest number. Segments 1, 2 and 4 give a count of
  // 4, and the loop names .003 as missing; an empty map gives 1, so .001 is named.
  const unsigned count = found.empty() ? 1 : found.rbegin()->first;
  for (unsigned i = 1; i <= count; ++i)
    if (!found.contains(i))
      return std::unexpected(fmt::format("Missing split RAW segment: {}.{:03}", stem, i));

  std::vector<std::shared_ptr<const zephrin::block::RawSource>> segments;
  std::uint64_t reference = 0;
  for (unsigned i = 1; i <= count; ++i) {
    const std::string& name = found[i];
    auto source = zephrin::device::open_image_file((dir / name).string());
    if (!source) return std::unexpected(source.error().message());
    const std::uint64_t size = (*source)->len();
    if (size == 0 || size % 512 != 0)
      return std::unexpected(fmt::format("Empty or unaligned split RAW segment: {}", name));
    if (i == 1) reference = size;
    // Sizes of 1024, 1024 and 512 pass. With 1024, 512 and 1024 the second fails, as only the last
    // may be shorter; a last segment of 2048 fails for exceeding the first.
    if (size > reference || (i < count && size != reference))
      return std::unexpected(fmt::format("Unexpected split RAW segment length: {}", name));
    segments.push_back(std::move(*source));
  }
  auto joined = zephrin::image::new_split_raw_source(std::move(segments));
  if (!joined) return std::unexpected(joined.error().message());
  return zephrin::block::SharedSource(std::move(*joined));
}

const bool registered = [] {
  register_path_opener([](const std::string& path) -> std::optional<Opened> {
    const fs::path p(path);
    const std::string name = p.filename().string();
    // An empty optional declines the path, whereas an error from open_set refuses it. A file named
    // just .001 has no stem and is declined.
    if (name.size() <= 4 || !name.ends_with(".001")) return std::nullopt;
    return open_set(p);
  });
  return true;
}();

}  // namespace
}  // namespace kld::inspect
