// Benchmark driver of the session-cache document as a whole: the source row,
// scan state and SourceSpec (with an E01 descriptor, validated on
// reading) ahead of N cached entries, a third with photo metadata and half
// with change-journal name evidence.
//
//   kld-cache-document-bench write FILE N
//   kld-cache-document-bench read FILE
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/drivers/bench_driver.h"
#include "engine/cache/cached_entry.h"
#include "engine/records/scan_state.h"
#include "engine/source_records/source_spec.h"

namespace {

using namespace zephrin::fs;
namespace bench = kld::engine::bench;
using kld::engine::JsonReader;
using kld::engine::ReadResult;

// A fixed pattern instead of a real hash: byte i is seed * 31 + i, cut to eight bits. Seed 1 gives
// 31, 32, 33 and so on, seed 2 starts at 62, so the digests in make_spec differ but are the same
// on every run.
kld::engine::Digest32 digest(std::uint64_t seed) {
  kld::engine::Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return d;
}

// Builds the descriptor first and derives the outer spec from it, so that path, length and
// fingerprint agree in both. Change a value in the descriptor, not in the copy, or the two drift
// apart and the spec may no longer pass validation when read back.
kld::engine::SourceSpec make_spec() {
  using namespace kld::engine;
  EwfDescriptor e;
  e.path = "/srv/images/disk.E01";
  e.backing.stamp = BackingStamp{"disk.E01", 5'000'000, 1, 2, {7, {1, 2, 3}}, {3}};
  e.backing.sampled_sha256 = digest(1);
  e.parent_volume = ParentVolume{"Volume{0a1b2c3d-0000-4111-8222-123456789abc}/srv/images",
                                 "Volume{0a1b2c3d-0000-4111-8222-123456789abc}",
                                 {7, {9}},
                                 {3}};
  e.variant = "E01 (EnCase/FTK)";
  e.chunk_size = 32'768;
  // The logical size is a whole number of chunks: 10,485,760 / 32,768 = 320.
  e.logical_fingerprint = {10'485'760, digest(2), digest(3)};
  e.mapping_sha256 = digest(4);
  SourceSpec s;
  s.path = e.path;
  s.image = true;
  s.len = e.logical_fingerprint.size;
  s.disks = DiskSet{3};
  s.fingerprint = e.logical_fingerprint;
  // read_doc takes a non-null ewf as the sign that the descriptor came through, so this pointer
  // must be set.
  s.ewf = std::make_shared<const EwfDescriptor>(e);
  return s;
}

// Everything but the random id follows from i and source, so two documents of the same N differ in
// their UUIDs but have the same mix of entries. The optional parts repeat every six entries: 0 has
// photo and journal, 2 and 4 journal, 3 photo, 1 and 5 neither.
kld::engine::Entry make_entry(std::uint64_t i, const kld::base::Uuid& source) {
  kld::engine::Entry entry;
  RecoveryCandidate& c = entry.candidate;
  c.id = kld::base::uuid_v4();
  c.source_id = source;
  c.deleted = true;
  c.filesystem = FileSystemKind::Ntfs;
  // The first number is unique to the entry; the second runs through 1 to 7 and is never zero.
  c.filesystem_object = NtfsObject{64 + i, static_cast<std::uint16_t>(i % 7 + 1), std::nullopt};
  // Zero padding and the modulo keep the names at one length. They repeat after 100,000 entries:
  // entry 100,000 is IMG_00000.jpg again.
  c.original_name = fmt::format("IMG_{:05}.jpg", i % 100000);
  c.original_path = fmt::format("/Users/user/Pictures/IMG_{:05}.jpg", i % 100000);
  // Ranges from 1,000,000 to 5,999,999. The evidence below takes the same value, so the two sizes
  // cannot disagree.
  c.logical_size = 1'000'000 + i % 5'000'000;
  c.evidence.metadata = {true, true, true, true, true, c.logical_size, true};
  c.evidence.content.detected_type = FileTypeDetection{"jpeg", "JPEG image", "jpg"};
  c.health = unassessed_health("Metadata only; allocation and content validation deferred");
  entry.label = "Volume";
  if (i % 3 == 0) {
    kld::engine::PhotoMetadata p;
    p.status = "found";
    p.source = "JPEG EXIF";
    p.date_source = "JPEG EXIF";
    p.date_taken = "2024-02-29T10:00:00";
    p.make = "Maker";
    p.model = "Model 5";
    p.width = 4000;
    p.height = 3000;
    p.iso = 200;
    p.aperture = "f/2.80";
    p.shutter = "1/250 s";
    entry.photo = std::move(p);
  }
  if (i % 2 == 0) {
    // Name and path are copied from the candidate, so original_name must be set before this block
    // dereferences it. The scope is the same for all entries, while reference, USN and time
    // advance with i.
    kld::engine::JournalNameEvidence j;
    j.scope = kld::engine::JournalScope{0x1234,
                                        64 << 20,
                                        {5, 5},
                                        {40, 1},
                                        4096,
                                        65'536,
                                        std::string(64, 'a'),
                                        false,
                                        kld::engine::JournalGeneration{1 << 25, 1 << 22, 77, 0}};
    j.reference = {64 + i, 1};
    j.parent = {5, 5};
    j.name = *c.original_name;
    j.historical_path = c.original_path;
    j.event_usn = 8 * i;
    j.event_filetime = 133'000'000'000'000'000 + i;
    j.reason = 0x80000200;
    entry.journal_name = std::move(j);
  }
  return entry;
}

// The output is opened first, so a bad path fails before any entry is made. All N entries are then
// built in memory ahead of the call, because write_document starts its clock on entry and should
// time the encoding and writing, not the making of test data. Memory use therefore grows with N.
int write_doc(const char* path, std::uint64_t n) {
  const int fd = bench::create_output(path);
  if (fd < 0) return 1;
  const auto source = kld::base::uuid_v4();
  std::vector<kld::engine::Entry> entries;
  entries.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) entries.push_back(make_entry(i, source));
  kld::engine::ScanState state = kld::engine::default_scan_state();
  state.state = "completed";
  // Both counters match the number of entries that follow in the document.
  state.found = state.available = n;
  const auto spec = make_spec();
  // The descriptor is handed over here: write_document closes it on success and on failure, so it
  // must not be closed again.
  return bench::write_document(
      fd, n, "entries",
      [&](kld::engine::OutputBuffer& out) -> std::expected<void, kld::engine::CacheStreamError> {
        // This callback writes the opening brace and must end without a comma, as write_document
        // continues with its own. The lengths are the literals' character counts and have to be
        // changed with the text.
        if (auto r = out.write("{\"state\":", 9); !r) return r;
        if (auto r = kld::engine::write_cache_scan_state(out, state); !r) return r;
        if (auto r = out.write(",\"spec\":", 8); !r) return r;
        return kld::engine::write_cache_source_spec(out, spec);
      },
      [&](kld::engine::OutputBuffer& out, std::uint64_t i) {
        return kld::engine::write_cache_entry(out, entries[static_cast<std::size_t>(i)]);
      });
}

// Keeps the state and spec but merely counts the entries. Each branch of member has to consume the
// whole value or return an error, since the reader goes on from where it stops.
class BenchVisitor final : public kld::engine::CacheDocumentVisitor {
 public:
  ReadResult member(JsonReader& r, std::string_view key) override {
    if (key == "state")
      return kld::engine::read_into(r, state, kld::engine::deserialize_scan_state);
    if (key == "spec") return kld::engine::read_into(r, spec, kld::engine::read_source_spec);
    if (key != "entries") return r.skip_value();
    auto n = kld::engine::read_cache_entries(r, kld::engine::CACHE_ENTRY_WINDOW,
                                             [&](JsonReader& rr, std::uint64_t) -> ReadResult {
                                               // The parsed entry is dropped when the callback
                                               // returns, so this visitor's memory does not grow
                                               // with N. One that fails to parse ends the read and
                                               // is not counted.
                                               auto e = kld::engine::read_cache_entry(rr);
                                               if (!e) return std::unexpected(e.error());
                                               ++count;
                                               return {};
                                             });
    if (!n) return std::unexpected(n.error());
    return {};
  }
  kld::engine::ScanState state;
  kld::engine::SourceSpec spec;
  std::uint64_t count = 0;
};

int read_doc(const char* path) {
  BenchVisitor visitor;
  return bench::read_document(path, visitor, [&](kld::engine::BoundedCacheReader& src, auto t0) {
    // Taken before the clock is read, so finishing the hash is part of the measured time.
    const auto digest = src.finish_digest();
    const double secs = bench::seconds_since(t0);
    std::string hex;
    for (const auto byte : digest) hex += fmt::format("{:02x}", byte);
    std::printf("read %llu entries %llu bytes %.3f s %.1f MB/s (descriptor %s) sha256 %s\n",
                static_cast<unsigned long long>(visitor.count),
                static_cast<unsigned long long>(src.position()), secs,
                static_cast<double>(src.position()) / secs / 1e6,
                visitor.spec.ewf ? "validated" : "missing", hex.c_str());
    // A document that parses but carries no descriptor still fails the run, after its line is
    // printed.
    return visitor.spec.ewf ? 0 : 1;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "write") {
    // A count that is not a number becomes 0 and gives a document with an empty entries array.
    return write_doc(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (argc >= 3 && std::string(argv[1]) == "read") return read_doc(argv[2]);
  std::fprintf(stderr, "usage: kld-cache-document-bench write FILE N | read FILE\n");
  return 2;
}
