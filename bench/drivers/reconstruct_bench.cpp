// Driver of bench/reconstruct.sh.
//   kld-reconstruct-bench validate FILE   the exact structure walk of a
//                                         baseline JPEG; prints its size and
//                                         the median seconds of 5 walks
//   kld-reconstruct-bench worst FILE      the search over the worst scope:
//                                         512-byte clusters, 4 MiB all free,
//                                         FILE's header first and a trailer
//                                         where the length puts it in every
//                                         cluster; prints the stop reason and
//                                         the search's seconds
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/drivers/bench_files.h"
#include "engine/reconstruct/search.h"
#include "engine/reconstruct/structure.h"
#include "zephrin/block/memory.h"
#include "zephrin/fs/fake_filesystem_test_support.h"

namespace {

using namespace kld::engine;

using kld::engine::bench::fail;
using kld::engine::bench::read_file;

// Walks the same bytes five times and stops at the first refusal, so a printed time always rests
// on five accepted walks.
int validate(const std::vector<std::uint8_t>& bytes) {
  std::vector<double> times;
  std::optional<StructureFacts> facts;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    facts = validate_reconstruction_structure(ReconstructionFormat::Jpeg, bytes, false, 0, {});
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!facts) return fail("the structure walk refused the file");
  }
  // After sorting, index 2 of the five is the median. facts comes from the last walk and holds a
  // value here, since a refusal has already returned.
  std::sort(times.begin(), times.end());
  std::printf("%u %u\t%.4f\n", facts->width, facts->height, times[2]);
  return 0;
}

// Needs a non-empty file, which main ensures: the copy loop advances by file.size() and would not
// end on zero.
int worst(const std::vector<std::uint8_t>& file) {
  constexpr std::uint32_t c = 512;
  constexpr std::uint64_t scope = 4'194'304;
  const std::uint64_t length = std::min<std::uint64_t>(file.size(), 2'097'152);
  std::vector<std::uint8_t> volume(scope);
  // Repeats the file through the whole volume and cuts the last copy at the volume's end, so every
  // cluster holds file data, not zeros.
  for (std::uint64_t at = 0; at < scope; at += file.size())
    std::memcpy(volume.data() + at, file.data(), std::min<std::uint64_t>(file.size(), scope - at));
  // Bytes the last cluster of a file of this length uses. Length 1000 gives 999 % 512 + 1 = 488.
  // Subtracting first makes an exact multiple such as 1024 give 512, where a plain remainder would
  // give 0.
  const std::uint64_t r = ((length - 1) % c) + 1;
  // Writes JPEG's end-of-image marker so that it ends at byte r of all 8,192 clusters; with r =
  // 488 it takes offsets 486 and 487. Each cluster then looks like a possible last one. This must
  // follow the copy loop, which would overwrite the markers.
  for (std::uint64_t k = 0; k < scope / c; ++k) {
    volume[k * c + r - 2] = 0xFF;
    volume[k * c + r - 1] = 0xD9;
  }
  // The volume is moved into the source, so the vector must not be used after this line.
  auto view = std::make_shared<zephrin::block::MemorySource>(std::move(volume));
  auto fs = std::make_shared<zephrin::fs::testing::FakeFileSystem>(c, 0, scope / c);
  ReconstructionAllocation a;
  a.view = view;
  a.filesystem = fs;
  a.first_offset = 0;
  a.expected_bytes = length;
  a.scope_offset = 0;
  a.scope_length = scope;
  a.format = ReconstructionFormat::Jpeg;
  // The clock starts once volume, view and allocation are built, so only the search is timed.
  const auto t0 = std::chrono::steady_clock::now();
  auto report = search_reconstruction_hypotheses(*view, *fs, a, "bench", {});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!report) return fail(report.error());
  std::printf("%s\t%.4f\t%llu pairs, %llu validations, %llu decodes\n", report->stop_reason.c_str(),
              seconds, static_cast<unsigned long long>(report->pairs_examined),
              static_cast<unsigned long long>(report->validations),
              static_cast<unsigned long long>(report->decodes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: kld-reconstruct-bench validate|worst FILE");
  std::vector<std::uint8_t> bytes;
  if (!read_file(argv[2], bytes) || bytes.empty())
    return fail(std::string("cannot read ") + argv[2]);
  const std::string mode = argv[1];
  if (mode == "validate") return validate(bytes);
  if (mode == "worst") return worst(bytes);
  return fail("usage: kld-reconstruct-bench validate|worst FILE");
}
