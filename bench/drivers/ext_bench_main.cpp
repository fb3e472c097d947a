// kld-ext-bench: the drivers of bench/ext_*.sh.
//   digest OUT MIB   a canonical JSON document of at least MIB MiB (inode
//                    records) written to OUT, then encoded straight into a
//                    DigestWriter; prints "sha256 HEX bytes N seconds S" with
//                    the median of five encodings.
//   groups IMG       the superblock, the descriptor table and every group's
//                    observation (bitmaps with their checks); prints the count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/hex.h"
#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_inode.h"
#include "zephrin/block/raw.h"
#include "zephrin/device/device_path.h"

namespace {

using namespace kld::engine::ext;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The values depend on nothing but i, so a given size gives the same document and hash on every
// run. Records differ in number, offsets, generation, size and time: record 2 has number 14 and
// 8209 logical bytes. Every third one, starting with record 0, is free, which makes 22 free and 42
// allocated.
std::vector<ExtInodeRecord> sample_records() {
  std::vector<ExtInodeRecord> v;
  for (std::uint32_t i = 0; i < 64; ++i) {
    ExtInodeRecord r;
    r.number = 12 + i;
    r.volume_offset = std::to_string(1'048'576u + i * 256u);
    r.source_offset = std::to_string(2'097'152u + i * 256u);
    r.allocation = i % 3 ? ExtAllocationState::Allocated : ExtAllocationState::Free;
    r.checksum = ExtChecksumState::Verified;
    r.mode = 0x81A4;
    r.kind = "Regular file";
    r.generation = 0x1234 + i;
    r.links = 1;
    r.logical_bytes = std::to_string(4096u * i + 17);
    r.deletion_time = 0;
    r.modified_time = 1'700'000'000 + i;
    r.flags = "0x00080000";
    r.layout_hint = "Extent root header only";
    v.push_back(std::move(r));
  }
  return v;
}

// Encodes the same document in two ways: once to text, for the file and the byte count, then five
// times straight into the digest, which is the part that is timed.
int digest(const char* out_path, std::uint64_t mib) {
  const auto records = sample_records();
  const std::uint64_t target = mib << 20;
  // One pass to find how many records make the size, then the document.
  auto one = canonical_json([&](JsonOut& o) { write_json(o, records[0]); });
  // The added 1 in the divisor is the comma between records, the one at the end makes up for
  // rounding down. If record 0 took 300 bytes, 1 MiB would give 1,048,576 / 301 + 1 = 3484
  // records. A size of 0 still gives one record.
  const std::uint64_t count = target / (one->size() + 1) + 1;
  // Used for both the text and the digest, so it must write the same bytes each time it is called;
  // otherwise the printed hash would not match the file.
  auto write = [&](JsonOut& o) {
    o.raw("[");
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i) o.raw(",");
      write_json(o, records[i % records.size()]);
    }
    o.raw("]");
  };
  auto text = canonical_json(write);
  if (!text) return 1;
  std::FILE* f = std::fopen(out_path, "wb");
  // fclose is checked too, because buffered bytes may not be written until then and a full disk
  // can show up there first.
  if (!f || std::fwrite(text->data(), 1, text->size(), f) != text->size() || std::fclose(f) != 0) {
    std::perror(out_path);
    return 1;
  }
  std::vector<double> times;
  kld::base::Sha256Digest d{};
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = canonical_digest("", write);
    times.push_back(seconds_since(t0));
    if (!r) return 1;
    d = *r;
  }
  // Index 2 is the middle of five sorted times, so it has to change along with the number of runs.
  std::sort(times.begin(), times.end());
  std::printf("sha256 %s bytes %zu seconds %.4f\n", kld::base::to_hex(d).c_str(), text->size(),
              times[2]);
  return 0;
}

// Each step needs the one before: the superblock gives the group count and is passed on to read
// the descriptors, and both go into every observation. The first failure ends the run without a
// total.
int groups(const char* image) {
  auto src = zephrin::device::open_image_file(image);
  if (!src) {
    std::fprintf(stderr, "%s\n", src.error().message().c_str());
    return 1;
  }
  // Never asks to stop, so the reads run to their end.
  const StopCheck stop = [] { return false; };
  auto sb = read_ext_superblock(**src, stop);
  // Two cases share this exit: a failed read, and a read that worked but found no superblock. The
  // message tells them apart.
  if (!sb || !*sb) {
    std::fprintf(stderr, "%s\n", sb ? "no EXT superblock" : sb.error().message().c_str());
    return 1;
  }
  auto set = read_group_descriptors(**src, **sb, stop);
  if (!set) {
    std::fprintf(stderr, "%s\n", set.error().message().c_str());
    return 1;
  }
  std::uint64_t free_blocks = 0;
  for (std::uint32_t g = 0; g < (*sb)->groups; ++g) {
    auto o = observe_group(**src, **sb, g, set->descriptors[g], set->reserved, stop);
    if (!o) {
      std::fprintf(stderr, "group %u: %s\n", g, o.error().message().c_str());
      return 1;
    }
    free_blocks += o->free_blocks;
  }
  std::printf("groups %u free_blocks %llu\n", (*sb)->groups,
              static_cast<unsigned long long>(free_blocks));
  return 0;
}

}  // namespace

// The argument count must match exactly; anything else, including no command at all, prints the
// usage and returns 2.
int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "digest" && argc == 4) return digest(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (cmd == "groups" && argc == 3) return groups(argv[2]);
  std::fprintf(stderr, "usage: kld-ext-bench digest OUT MIB | groups IMG\n");
  return 2;
}
