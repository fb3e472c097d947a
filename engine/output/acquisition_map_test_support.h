// For the acquisition map tests: a scratch folder, a valid header, an image
// and map pair written through the real writer, and byte-level helpers that
// build or tamper with map files the way a crash or an attacker would.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/digest.h"
#include "base/hex.h"
#include "engine/output/acquisition_map.h"
#include "engine/output/acquisition_map_reader.h"
#include "platform/file.h"

namespace kld::engine::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kld-map-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline Digest32 filled(std::uint8_t value) {
  Digest32 d;
  d.fill(value);
  return d;
}

// A header that passes every rule: `sectors` sectors of `logical` bytes
// imaged from the start of a source twice that long.
inline Header test_header(std::uint64_t sectors = 64, std::uint32_t logical = 512,
                          std::uint32_t block_bytes = 4096, std::uint8_t sector_attempts = 2) {
  Header h;
  h.source_key = filled(0x5a);
  h.logical = logical;
  h.physical = 4096 >= logical ? std::optional<std::uint32_t>(4096) : std::nullopt;
  h.alignment = std::nullopt;
  h.length = sectors * logical;
  h.source_size = 2 * h.length;
  h.start = 0;
  h.samples = {Sample{0, logical, filled(0x11)}, Sample{h.length, logical, filled(0x22)}};
  h.output_id = filled(0x01);
  h.map_id = filled(0x02);
  h.options.block_bytes = block_bytes;
  h.options.sector_attempts = sector_attempts;
  return h;
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic image content: byte i of the image is a function of i.
inline std::uint8_t image_byte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

inline MapRangeEntry rescued(std::uint64_t start, std::uint64_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::uint64_t i = 0; i < length; ++i) bytes[i] = image_byte(start + i);
  return MapRangeEntry{start, length, RangeState::Rescued, 0, 0, kld::base::sha256(bytes)};
}
inline MapRangeEntry pending(std::uint64_t start, std::uint64_t length, std::uint32_t unit,
                             std::uint8_t attempts = 0) {
  return MapRangeEntry{start, length, RangeState::Pending, attempts, unit, {}};
}
inline MapRangeEntry bad(std::uint64_t start, std::uint64_t length, std::uint8_t attempts) {
  return MapRangeEntry{start, length, RangeState::Bad, attempts, 0, {}};
}

// An image and its map in a scratch folder, written through the writer.
// `image.kld.img` gets its full length at once, as the runner creates it.
class MapPair {
 public:
  explicit MapPair(const Header& header, const std::string& name = "image.kld.img")
      : image_path_(dir_.file(name)), map_path_(image_path_ + ".kldmap") {
    image_fd_ = ::open(image_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    map_fd_ = ::open(map_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (image_fd_ >= 0 && ::ftruncate(image_fd_, static_cast<off_t>(header.length)) != 0)
      error_ = "cannot size the image";
    auto made = encode_acquisition_map_header(map_fd_, header);
    if (made) {
      map_ = std::move(*made);
    } else if (error_.empty()) {
      error_ = made.error();
    }
  }
  ~MapPair() {
    if (image_fd_ >= 0) ::close(image_fd_);
    if (map_fd_ >= 0) ::close(map_fd_);
  }
  MapPair(const MapPair&) = delete;
  MapPair& operator=(const MapPair&) = delete;

  bool ok() const { return image_fd_ >= 0 && map_fd_ >= 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  AcquisitionMap& map() { return map_; }
  const std::string& image_path() const { return image_path_; }
  const std::string& map_path() const { return map_path_; }
  const TempDir& dir() const { return dir_; }
  int image_fd() const { return image_fd_; }
  int map_fd() const { return map_fd_; }

  // Appends one record; a rescued first entry brings its image bytes along.
  std::expected<void, std::string> append(std::vector<MapRangeEntry> entries) {
    std::vector<std::uint8_t> bytes;
    std::optional<ImageBytes> image;
    if (!entries.empty() && entries[0].state == RangeState::Rescued) {
      bytes.resize(entries[0].length);
      for (std::uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = image_byte(entries[0].start + i);
      image = ImageBytes{entries[0].start, bytes};
    }
    return append_map_checkpoint(map_, entries, image, image_fd_, map_fd_,
                                 []() -> std::expected<void, std::string> { return {}; });
  }

  std::expected<AcquisitionMap, std::string> read_back() const {
    auto file = kld::platform::ReadOnlyFile::open(map_path_);
    if (!file) return std::unexpected(file.error().text);
    return read_acquisition_map(*file, nullptr, [] { return false; });
  }

 private:
  TempDir dir_;
  std::string image_path_;
  std::string map_path_;
  int image_fd_ = -1;
  int map_fd_ = -1;
  AcquisitionMap map_;
  std::string error_;
};

// Reads a map file held as bytes.
inline std::expected<AcquisitionMap, std::string> read_map_bytes(
    const TempDir& dir, const std::vector<std::uint8_t>& bytes,
    const MemoryReserveCheck& memory_low = [] { return false; }) {
  const std::string path = dir.file("bytes.kldmap");
  write_file(path, bytes);
  auto file = kld::platform::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(file.error().text);
  return read_acquisition_map(*file, nullptr, memory_low);
}

// A map file with the given header text, built by hand, and its header digest.
inline std::vector<std::uint8_t> framed(const std::string& text) {
  std::vector<std::uint8_t> out(MAP_MAGIC.begin(), MAP_MAGIC.end());
  out.resize(12);
  kld::base::put_le<std::uint32_t>(out, 8, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  const auto d = kld::base::sha256(out);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

// Recomputes every record digest after the header, so an edited record still
// chains; `header_text_bytes` is H.
inline void rechain(std::vector<std::uint8_t>& file, std::size_t header_text_bytes) {
  std::size_t pos = 12 + header_text_bytes;
  Digest32 previous;
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(pos), 32, previous.begin());
  pos += 32;
  while (pos < file.size()) {
    const std::size_t n = file[pos];
    const std::size_t body = 1 + MAP_ENTRY_BYTES * n;
    if (pos + body + 32 > file.size()) break;
    kld::base::Sha256 h;
    h.update(previous).update(std::span<const std::uint8_t>(file).subspan(pos, body));
    previous = h.finish();
    std::copy(previous.begin(), previous.end(),
              file.begin() + static_cast<std::ptrdiff_t>(pos + body));
    pos += body + 32;
  }
}

// The ranges partition the image, the counts add up and the sets name
// exactly the untried and pending starts.
inline std::string map_invariant_error(const AcquisitionMap& m) {
  std::uint64_t pos = 0, rescued = 0, bad = 0, pending = 0, untried = 0;
  std::set<std::uint64_t> u, p;
  for (const auto& [start, r] : m.ranges) {
    if (start != r.start || r.start != pos || r.length == 0) return "ranges do not partition";
    pos = r.end();
    switch (r.state) {
      case RangeState::Rescued:
        rescued += r.length;
        break;
      case RangeState::Bad:
        bad += r.length;
        break;
      case RangeState::Pending:
        pending += r.length;
        p.insert(start);
        break;
      case RangeState::Untried:
        untried += r.length;
        u.insert(start);
        break;
    }
  }
  if (pos != m.header.length) return "ranges end before the image does";
  const auto& g = m.progress;
  if (g.rescued != rescued || g.bad != bad || g.pending != pending || g.untried != untried)
    return "byte counts disagree with the ranges";
  if (g.total != m.header.length) return "total is not the length";
  if (u != m.untried || p != m.pending) return "state sets disagree with the ranges";
  if (g.checkpoints != m.record_count) return "checkpoints is not the record count";
  return {};
}

// The independent reader (tests/tools/kldmap_check.py) on an image and its
// map: its line, or nothing when it refused or could not run.
inline std::optional<std::string> oracle_map_line(const std::string& image_path) {
  const char* src = std::getenv("KLD_SOURCE_DIR");
  const std::string cmd = "python3 '" + std::string(src ? src : ".") +
                          "/tests/tools/kldmap_check.py' '" + image_path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0 || out.empty()) return std::nullopt;
  return out;
}

// The front of that line as this map would give it: records, valid length,
// chain digest and ranges.
inline std::string map_line_front(const AcquisitionMap& m) {
  static constexpr const char* STATES[] = {"untried", "rescued", "pending", "bad"};
  std::string line = "{\"records\":" + std::to_string(m.record_count) +
                     ",\"valid_length\":" + std::to_string(m.map_file_length) +
                     ",\"chain_digest\":\"" + kld::base::to_hex(m.chain_digest) + "\",\"ranges\":[";
  bool first = true;
  for (const auto& [start, r] : m.ranges) {
    line += first ? "" : ",";
    line += "{\"start\":" + std::to_string(r.start) + ",\"length\":" + std::to_string(r.length) +
            ",\"state\":\"" + STATES[static_cast<int>(r.state)] + "\"}";
    first = false;
  }
  return line + "],\"coverage\":";
}

}  // namespace kld::engine::testing
