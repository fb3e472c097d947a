// Benchmark driver of the record codec: writes a session-cache style document
// of N candidates through the cache writer, and reads one back through the
// bounded cache reader, entry by entry.
//
//   kld-records-json-bench write FILE N
//   kld-records-json-bench read FILE [keep]
//
// "keep" holds every candidate read (to measure memory per candidate);
// otherwise each is dropped once parsed.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/drivers/bench_driver.h"
#include "engine/records/candidate_records.h"

namespace {

using namespace zephrin::fs;
namespace bench = kld::engine::bench;
using kld::engine::JsonReader;
using kld::engine::ReadResult;

// A deterministic mix of NTFS, FAT and carved candidates.
RecoveryCandidate make_candidate(std::uint64_t i, const kld::base::Uuid& source) {
  // Apart from the id and the source, each field follows from i alone, so a given N yields the
  // same mix of kinds, sizes and names each time.
  RecoveryCandidate c;
  c.id = kld::base::uuid_v4();
  c.source_id = source;
  c.deleted = true;
  c.timestamps = {};
  // File times count 100 ns ticks, so neighbouring candidates lie just over one second apart and
  // the part below a second changes too.
  const std::uint64_t ft = 132'000'000'000'000'000ULL + i * 10'000'123ULL;
  auto t = candidate_time_from_file_time(ft);
  RecoveryEvidence& e = c.evidence;
  e.storage = {StorageDeviceKind::Image, std::nullopt, std::nullopt, false};
  // The cluster count runs from 1 to 97 and starts over: i = 96 gives 97, i = 97 gives 1. The
  // extents below repeat the same expression for total and expected clusters; change them together
  // or the record contradicts itself.
  e.allocation = {i % 97 + 1, i % 97 + 1, 0, 0, true};
  e.extents.complete = true;
  e.extents.extent_count = 1;
  e.extents.layout_start = 1'048'576 + i * 4096;
  e.extents.total_clusters = i % 97 + 1;
  e.extents.expected_clusters = i % 97 + 1;
  e.content.bytes_examined = 4096;
  // Steps of 1/64 from 0.0 to 1.0, which a double holds exactly: i = 1 gives 0.015625.
  e.content.zero_block_ratio = static_cast<double>(i % 65) / 64.0;
  // The three kinds take turns, so any three neighbouring candidates hold one of each, and a
  // document's size grows evenly with N.
  switch (i % 3) {
    case 0: {
      c.filesystem = FileSystemKind::Ntfs;
      c.filesystem_object = NtfsObject{64 + i, static_cast<std::uint16_t>(i % 7 + 1), std::nullopt};
      // The remainder keeps the number at five digits, so names have a fixed length and repeat in
      // large documents: i = 100002 gives IMG_00002.jpg again.
      c.original_name = fmt::format("IMG_{:05}.jpg", i % 100000);
      c.original_path = fmt::format("\\Users\\user\\Pictures\\2022\\IMG_{:05}.jpg", i % 100000);
      c.logical_size = 1'000'000 + i % 5'000'000;
      c.timestamps = {t->seconds, t->seconds, t->seconds, t->iso, t->iso, t->iso};
      // Copies c.logical_size, so the size has to be set before this line; the FAT case has the
      // same order.
      e.metadata = {true, true, true, true, true, c.logical_size, true};
      e.extents.chain_known = true;
      e.content.detected_type = FileTypeDetection{"jpeg", "JPEG image", "jpg"};
      e.content.expected_type = e.content.detected_type;
      e.content.validation =
          ValidationResult{ValidationStatus::Valid, {{"JPEG markers", true, "present"}}};
      e.content.zero_assessment = ZeroAssessment::Plausible;
      c.health = {88,
                  80,
                  HealthCategory::VeryGood,
                  {{true, "The JPEG image structure validates successfully"}}};
      break;
    }
    // A lighter record than the NTFS one: only the modified time is set, and the content evidence
    // has no detected type or validation. For i = 1 the object gets 32 and the name is
    // DOC00001.TXT.
    case 1: {
      c.filesystem = FileSystemKind::Fat32;
      c.filesystem_object = FatObject{i * 32};
      c.original_name = fmt::format("DOC{:05}.TXT", i % 100000);
      c.original_path = fmt::format("/DOCS/DOC{:05}.TXT", i % 100000);
      c.logical_size = 10'000 + i % 90'000;
      c.timestamps.modified = t->seconds;
      c.timestamps.modified_iso = t->iso;
      e.metadata = {true, true, true, true, true, c.logical_size, true};
      c.health = unassessed_health("Metadata only; allocation and content validation deferred");
      break;
    }
    // A carved candidate keeps the empty timestamps from above and gets no name or path. Its
    // filesystem is still Ntfs, so it is the CarvedObject that tells it from the first case.
    default: {
      c.filesystem = FileSystemKind::Ntfs;
      c.filesystem_object = CarvedObject{i * 4096, "png", "png"};
      c.path_uncertain = true;
      c.logical_size = 20'000 + i % 1000;
      e.source = EvidenceSource::FileCarving;
      e.metadata.logical_size_available = true;
      e.metadata.logical_size = c.logical_size;
      e.extents.layout_contiguous = true;
      e.diagnostics.push_back(
          {DiagnosticSeverity::Info,
           fmt::format("Carved from volume offset {}: PNG signature", i * 4096)});
      c.health = {60,
                  50,
                  HealthCategory::Good,
                  {{true, "The size was determined from the file structure"},
                   {false,
                    "Found by signature carving: no filesystem record describes this file, "
                    "so its original name, path and timestamps are unknown"}}};
      break;
    }
  }
  return c;
}

// Creates the output first, so a bad path fails before N candidates are built. All of them are
// then held in memory, which keeps their construction out of the entry callback.
int write_doc(const char* path, std::uint64_t n) {
  const int fd = bench::create_output(path);
  if (fd < 0) return 1;
  const auto source = kld::base::uuid_v4();
  std::vector<RecoveryCandidate> cands;
  cands.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) cands.push_back(make_candidate(i, source));
  return bench::write_document(
      fd, n, "candidates",
      [](kld::engine::OutputBuffer& out) -> std::expected<void, kld::engine::CacheStreamError> {
        // 10 is the length of the literal without its terminating zero: the brace, the quoted key
        // of eight characters and the colon. Change the two together.
        if (auto r = out.write("{\"format\":", 10); !r) return r;
        return kld::engine::write_cache_string(out, "KLD-records-bench");
      },
      [&](kld::engine::OutputBuffer& out, std::uint64_t i) {
        // Each entry gets a new writer, so the budget is handed out per candidate and not once for
        // the whole document.
        kld::engine::CacheValueWriter v(out, kld::engine::CACHE_ENTRY_BUDGET);
        return kld::engine::serialize_recovery_candidate(cands[static_cast<std::size_t>(i)], v);
      });
}

// Receives the document's members from the cache reader, counts the candidates parsed and, if
// asked, keeps them. read_doc reads the count once the document has been read.
class BenchVisitor final : public kld::engine::CacheDocumentVisitor {
 public:
  explicit BenchVisitor(bool keep) : keep_(keep) {}
  ReadResult member(JsonReader& r, std::string_view key) override {
    // The value of an unwanted member must still be consumed, or the reader would not stand at the
    // next key.
    if (key != "entries") return r.skip_value();
    auto n = kld::engine::read_cache_entries(r, kld::engine::CACHE_ENTRY_WINDOW,
                                             [&](JsonReader& rr, std::uint64_t) -> ReadResult {
                                               auto c = kld::engine::read_recovery_candidate(rr);
                                               // A candidate that fails to parse hands its error up
                                               // through read_cache_entries and member, and is not
                                               // counted.
                                               if (!c) return std::unexpected(c.error());
                                               ++count;
                                               // Without keep, the candidate is destroyed when this
                                               // callback returns, so parsed candidates do not pile
                                               // up.
                                               if (keep_) kept.push_back(std::move(*c));
                                               return {};
                                             });
    if (!n) return std::unexpected(n.error());
    return {};
  }
  std::uint64_t count = 0;
  std::vector<RecoveryCandidate> kept;

 private:
  bool keep_;
};

int read_doc(const char* path, bool keep) {
  // Lives outside the callback, which reads its count, and holds the kept candidates until
  // read_doc returns.
  BenchVisitor visitor(keep);
  return bench::read_document(path, visitor, [&](kld::engine::BoundedCacheReader& src, auto t0) {
    // The digest is finished before the clock is read, so its cost is part of the seconds; turning
    // it into hex is not.
    const auto digest = src.finish_digest();
    const double secs = bench::seconds_since(t0);
    std::string hex;
    for (const auto byte : digest) hex += fmt::format("{:02x}", byte);
    // MB here means 1,000,000 bytes: 50,000,000 bytes in 0.5 s print as 100.0 MB/s.
    std::printf("read %llu candidates %llu bytes %.3f s %.1f MB/s sha256 %s\n",
                static_cast<unsigned long long>(visitor.count),
                static_cast<unsigned long long>(src.position()), secs,
                static_cast<double>(src.position()) / secs / 1e6, hex.c_str());
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "write") {
    return write_doc(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (argc >= 3 && std::string(argv[1]) == "read") {
    // Any third argument other than "keep" is ignored, and the candidates are dropped as they are
    // read.
    return read_doc(argv[2], argc >= 4 && std::string(argv[3]) == "keep");
  }
  std::fprintf(stderr, "usage: kld-records-json-bench write FILE N | read FILE [keep]\n");
  return 2;
}
