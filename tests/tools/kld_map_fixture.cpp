// kld-map-fixture OUTDIR: writes the acquisition-map fixtures (NAME.kld.img
// and NAME.kld.img.kldmap) through the map writer, the way a run would: each
// rescued block's bytes reach the image before the record that declares
// them. The fence is a fake that only counts its calls. Test-only.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/digest.h"
#include "engine/output/acquisition_map.h"

namespace {

using namespace kld::engine;

Digest32 named_digest(const std::string& text) { return kld::base::sha256(text); }

// One image and map being written; the source is a seeded byte pattern.
class Run {
 public:
  Run(const std::string& dir, const std::string& name, Header header)
      : name_(name), header_(std::move(header)) {
    std::mt19937_64 gen(std::hash<std::string>{}(name));
    source_.resize(header_.source_size);
    for (auto& b : source_) b = static_cast<std::uint8_t>(gen() >> 56);
    // Identity samples as the preflight takes them: real digests of the source.
    const std::uint32_t len = header_.logical * 2;
    header_.samples = {sample(0, len), sample(header_.source_size / 2, len),
                       sample(header_.source_size - len, len)};
    header_.source_key = named_digest("source " + name);
    header_.output_id = named_digest("image " + name);
    header_.map_id = named_digest("map " + name);
    const std::string image = dir + "/" + name + ".kld.img";
    const std::string map = image + ".kldmap";
    image_fd_ = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    map_fd_ = ::open(map.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (image_fd_ < 0 || map_fd_ < 0) {
      fail("cannot create " + image + " or its map");
      return;
    }
    if (::ftruncate(image_fd_, static_cast<off_t>(header_.length)) != 0) {
      fail("cannot size " + image);
      return;
    }
    auto made = encode_acquisition_map_header(map_fd_, header_);
    if (!made) {
      fail(made.error());
      return;
    }
    map_ = std::move(*made);
  }
  ~Run() {
    if (image_fd_ >= 0) ::close(image_fd_);
    if (map_fd_ >= 0) ::close(map_fd_);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void rescue(std::uint64_t at, std::uint64_t length) { append({rescued(at, length)}); }
  void rescue_then_pending(std::uint64_t at, std::uint64_t length, std::uint64_t pending_length,
                           std::uint32_t unit, std::uint8_t attempts = 0) {
    append({rescued(at, length), pend_entry(at + length, pending_length, unit, attempts)});
  }
  void pend(std::uint64_t at, std::uint64_t length, std::uint32_t unit, std::uint8_t attempts) {
    append({pend_entry(at, length, unit, attempts)});
  }
  void give_up(std::uint64_t at, std::uint8_t attempts) {
    append({MapRangeEntry{at, header_.logical, RangeState::Bad, attempts, 0, {}}});
  }

  // Success, or the first failure; the fence saw two calls per record.
  bool finish() {
    if (ok_ && fence_calls_ != 2 * map_.record_count) fail("the fence was not asked twice");
    return ok_;
  }

 private:
  Sample sample(std::uint64_t offset, std::uint32_t len) const {
    return Sample{offset, len, kld::base::sha256(std::span(source_).subspan(offset, len))};
  }
  std::span<const std::uint8_t> image_bytes(std::uint64_t at, std::uint64_t length) const {
    return std::span(source_).subspan(header_.start + at, length);
  }
  MapRangeEntry rescued(std::uint64_t at, std::uint64_t length) const {
    return MapRangeEntry{at, length, RangeState::Rescued,
                         0,  0,      kld::base::sha256(image_bytes(at, length))};
  }
  static MapRangeEntry pend_entry(std::uint64_t at, std::uint64_t length, std::uint32_t unit,
                                  std::uint8_t attempts) {
    return MapRangeEntry{at, length, RangeState::Pending, attempts, unit, {}};
  }
  void append(std::vector<MapRangeEntry> entries) {
    if (!ok_) return;
    std::optional<ImageBytes> image;
    if (entries[0].state == RangeState::Rescued)
      image = ImageBytes{entries[0].start, image_bytes(entries[0].start, entries[0].length)};
    const MapFence fence = [this]() -> std::expected<void, std::string> {
      ++fence_calls_;
      return {};
    };
    auto r = append_map_checkpoint(map_, entries, image, image_fd_, map_fd_, fence);
    if (!r) fail(fmt::format("record {}: {}", map_.record_count + 1, r.error()));
  }
  void fail(const std::string& text) {
    if (ok_) std::fprintf(stderr, "kld-map-fixture %s: %s\n", name_.c_str(), text.c_str());
    ok_ = false;
  }

  std::string name_;
  Header header_;
  std::vector<std::uint8_t> source_;
  int image_fd_ = -1;
  int map_fd_ = -1;
  AcquisitionMap map_;
  std::uint64_t fence_calls_ = 0;
  bool ok_ = true;
};

Header base_header(std::uint32_t logical, std::uint64_t start, std::uint64_t length,
                   std::uint64_t source_size, std::uint32_t block_bytes) {
  Header h;
  h.logical = logical;
  h.physical = 4096;
  h.start = start;
  h.length = length;
  h.source_size = source_size;
  h.options.block_bytes = block_bytes;
  return h;
}

constexpr std::uint64_t KiB = 1024;

// Header only: the whole image untried.
bool fresh(const std::string& dir) {
  Run run(dir, "fresh", base_header(512, 0, 128 * KiB, 128 * KiB, 8 * KiB));
  return run.finish();
}

// A copy pass that stopped after ten of sixteen blocks, with failed blocks
// and a retry pass over two of them.
bool mixed(const std::string& dir) {
  const std::uint64_t B = 64 * KiB;
  Run run(dir, "mixed", base_header(512, 0, 16 * B, 16 * B, static_cast<std::uint32_t>(B)));
  run.rescue(0, B);
  run.rescue_then_pending(B, 2560, B - 2560, 4096);  // block 1 failed at sector 5
  run.rescue(2 * B, B);
  run.pend(3 * B, B, static_cast<std::uint32_t>(B), 0);  // block 3 failed at once
  for (int b = 4; b < 7; ++b) run.rescue(b * B, B);
  run.rescue_then_pending(7 * B, 32 * KiB, 32 * KiB, static_cast<std::uint32_t>(B));
  run.pend(8 * B, B, static_cast<std::uint32_t>(B), 0);
  run.rescue(9 * B, B);
  // Retry pass: smaller units, single sectors given up after two attempts.
  const std::uint64_t p1 = B + 2560;
  run.rescue(p1, 4096);
  run.pend(p1 + 4096, 4096, 512, 1);
  run.give_up(p1 + 4096, 2);
  run.rescue(p1 + 4608, 3584);
  run.pend(3 * B, B, 512, 1);
  run.give_up(3 * B, 2);
  run.rescue_then_pending(3 * B + 512, 8192, 512, 512, 1);
  run.give_up(3 * B + 8704, 2);
  run.rescue(3 * B + 9216, 4096);
  return run.finish();
}

// Forty sectors, alternately waiting and given up, after a rescued one.
bool alternating(const std::string& dir) {
  Header h = base_header(512, 0, 64 * KiB, 64 * KiB, 4096);
  h.options.sector_attempts = 1;
  Run run(dir, "alternating", h);
  run.rescue(0, 512);
  for (std::uint64_t i = 0; i < 40; ++i) {
    const std::uint64_t at = 512 + 512 * i;
    run.pend(at, 512, 512, 0);
    if (i % 2 == 1) run.give_up(at, 1);
  }
  run.rescue(512 + 40 * 512, 4096);
  return run.finish();
}

// 4096-byte sectors, a range inside the source, three attempts, no retry.
bool sector4k(const std::string& dir) {
  Header h = base_header(4096, 64 * KiB, 256 * KiB, 1024 * KiB, 16 * KiB);
  h.physical.reset();
  h.alignment = 8;
  h.options.sector_attempts = 3;
  h.options.retry = false;
  h.options.retry_bytes = 0;
  h.options.max_seconds = 60;
  Run run(dir, "sector4k", h);
  run.rescue(0, 16 * KiB);
  run.rescue_then_pending(16 * KiB, 8 * KiB, 8 * KiB, 4096);
  for (std::uint8_t a = 1; a < 3; ++a) run.pend(24 * KiB, 8 * KiB, 4096, a);
  run.give_up(24 * KiB, 3);
  run.rescue(28 * KiB, 4 * KiB);
  run.rescue(32 * KiB, 16 * KiB);
  return run.finish();
}

// Every byte rescued, in 1 MiB blocks.
bool complete(const std::string& dir) {
  Run run(dir, "complete", base_header(512, 0, 2048 * KiB, 4096 * KiB, 1024 * KiB));
  run.rescue(0, 1024 * KiB);
  run.rescue(1024 * KiB, 1024 * KiB);
  return run.finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kld-map-fixture OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  for (auto* scenario : {fresh, mixed, alternating, sector4k, complete}) ok = scenario(dir) && ok;
  return ok ? 0 : 1;
}
