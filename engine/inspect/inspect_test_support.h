// For the inspection tests: a file system whose geometry, allocation and
// owners are set by the test, a candidate source over bytes in memory, and
// entries built over them.
#pragma once

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/output/output_test_support.h"
#include "engine/records/unreadable_range_set.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/candidate_row.h"
#include "zephrin/fs/fake_filesystem_test_support.h"
#include "zephrin/fs/interfaces.h"

namespace kld::engine::inspect::testing {

using zephrin::fs::Extent;
using zephrin::fs::RecoveryCandidate;

// The shared fake volume; tests set its allocation and owner scans.
using FakeVolume = zephrin::fs::testing::FakeFileSystem;

// One candidate's bytes and extents; `current` is the candidate as the
// volume shows it now (the stored one unless a test changes it).
class FakeSource final : public zephrin::fs::CandidateSource {
 public:
  std::shared_ptr<const FakeVolume> volume;
  RecoveryCandidate current;
  std::string bytes;
  std::vector<Extent> layout;
  std::optional<std::uint64_t> fail_at;

  zephrin::fs::SharedFileSystem filesystem() const override { return volume; }
  zephrin::fs::FsResult<zephrin::fs::RefreshedCandidate> refresh(
      const RecoveryCandidate&) const override {
    return zephrin::fs::RefreshedCandidate{current, layout};
  }
  zephrin::fs::BoxedCandidateIterator candidates() const override {
    return zephrin::fs::vector_iterator({current});
  }
  zephrin::fs::FsResult<RecoveryCandidate> candidate(
      const zephrin::fs::FileSystemObjectId&) const override {
    return current;
  }
  zephrin::fs::FsResult<zephrin::fs::FileSystemObjectId> parse_reference(
      std::string_view) const override {
    return std::unexpected(zephrin::fs::FsError::not_found("no references"));
  }
  zephrin::fs::FsResult<std::vector<Extent>> extents(const RecoveryCandidate&) const override {
    return layout;
  }
  zephrin::fs::FsResult<zephrin::fs::BoxedStream> open(const RecoveryCandidate&) const override {
    return zephrin::fs::BoxedStream(
        std::make_unique<kld::engine::testing::BytesStream>(bytes, fail_at));
  }
};

// A deleted FAT file of `size` bytes with a trusted, complete layout.
inline RecoveryCandidate trusted_candidate(const std::string& name, std::uint64_t size,
                                           std::uint64_t entry = 4096) {
  RecoveryCandidate c;
  c.filesystem = zephrin::fs::FileSystemKind::Fat32;
  c.filesystem_object = zephrin::fs::FatObject{entry};
  c.original_name = name;
  c.original_path = "/" + name;
  c.logical_size = size;
  c.deleted = true;
  c.evidence.extents.complete = true;
  c.evidence.extents.chain_known = true;
  return c;
}

struct Row {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  kld::store::CandidateEntry entry;

  Row(RecoveryCandidate c, std::string bytes, std::vector<Extent> layout,
      std::shared_ptr<const FakeVolume> volume,
      std::shared_ptr<const SourceSpec> spec = std::make_shared<const SourceSpec>()) {
    source->volume = std::move(volume);
    source->current = c;
    source->bytes = std::move(bytes);
    source->layout = std::move(layout);
    entry.candidate = c;
    entry.label = "Volume";
    entry.row = kld::store::candidate_labels(c, entry.label, 0);
    entry.provider = source;
    entry.spec = std::move(spec);
  }
};

inline kld::store::SourceGate passing_gate() { return kld::engine::testing::open_gate(); }

// A planted file of the inspect fixture family.
inline std::string fixture_file(const std::string& name) {
  const char* root = std::getenv("KLD_FIXTURES");
  std::ifstream in(std::string(root ? root : "") + "/inspect/files/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kld::engine::inspect::testing
