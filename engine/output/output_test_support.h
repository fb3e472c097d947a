// For tests of the output steps: a content stream over bytes in memory, small
// file helpers and output sources with a chosen aliasing answer.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "engine/output/output_source.h"
#include "engine/output/recovered_file_writer.h"
#include "zephrin/fs/stream.h"

namespace kld::engine::testing {

// The bytes of a text; `fail_at` makes the read that reaches that offset
// fail with `fail_text`.
class BytesStream final : public zephrin::fs::ByteStream {
 public:
  // `fail_at` is an offset from the start of the bytes, not a count of reads; without it no read
  // fails.
  explicit BytesStream(std::string bytes, std::optional<std::uint64_t> fail_at = std::nullopt,
                       std::string fail_text = "injected read failure")
      : bytes_(std::move(bytes)), fail_at_(fail_at), fail_text_(std::move(fail_text)) {}

  // The end of the data and an empty buffer are handled before the failure, so a `fail_at` at or
  // beyond the end never fires.
  zephrin::fs::StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ >= bytes_.size() || buf.empty()) return 0;
    std::uint64_t n = std::min<std::uint64_t>(buf.size(), bytes_.size() - pos_);
    // A read that would cross `fail_at` is first cut short, and the next one fails. With 10 bytes
    // and `fail_at` 6, an 8-byte read returns 6 bytes and the read after it fails. The position
    // stays at 6, so further reads fail too until a seek moves back.
    if (fail_at_ && pos_ + n > *fail_at_) {
      if (pos_ >= *fail_at_) return std::unexpected(zephrin::fs::StreamError::other(fail_text_));
      n = *fail_at_ - pos_;
    }
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    // Counts only reads that delivered bytes, not failures or reads at the end.
    reads_ += 1;
    return n;
  }
  // The position moves only if the target resolves; a failed seek leaves the next read where it
  // was.
  zephrin::fs::StreamResult<std::uint64_t> seek(zephrin::fs::SeekFrom target) override {
    auto p = zephrin::fs::resolve_seek(target, pos_, bytes_.size());
    if (p) pos_ = *p;
    return p;
  }
  std::uint64_t reads() const { return reads_; }

 private:
  std::string bytes_;
  std::optional<std::uint64_t> fail_at_;
  std::string fail_text_;
  std::uint64_t pos_ = 0;
  std::uint64_t reads_ = 0;
};

inline void write_text(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the next line of a test can
  // already read the file. Existing content is replaced, and a failed write is not reported.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a test that must tell it from an empty
// file has to check existence separately.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A source whose backing files nothing aliases.
inline OutputSource unaliased_source(std::string path = "/nonexistent/source.img",
                                     bool image = false) {
  // The path is only stored, and no file needs to exist there. `backing_disks` and
  // `verify_session_source` stay empty; calling an empty std::function throws, so a test that
  // reaches them must set them first.
  auto spec = std::make_shared<SourceSpec>();
  spec->path = std::move(path);
  spec->image = image;
  OutputSource s;
  s.spec = spec;
  s.check_output_aliasing =
      [](const SourceSpec&, const std::string&) -> std::expected<void, std::string> { return {}; };
  return s;
}

// A source that refuses exactly `refused` with `text`.
inline OutputSource refusing_source(std::string refused, std::string text) {
  OutputSource s = unaliased_source();
  // Both strings are captured by value because the check outlives this call. The comparison is
  // plain text, so another spelling of the same path is not refused.
  s.check_output_aliasing = [refused, text](
                                const SourceSpec&,
                                const std::string& output) -> std::expected<void, std::string> {
    if (output == refused) return std::unexpected(text);
    return {};
  };
  return s;
}

}  // namespace kld::engine::testing

#include "engine/store/candidate_entry.h"
#include "engine/store/candidate_row.h"
#include "engine/store/content_gates.h"
#include "zephrin/fs/interfaces.h"

namespace kld::engine::testing {

// A candidate source holding one file's bytes; `short_by` makes its stream
// end that many bytes early while still claiming the whole length.
class MemoryCandidateSource final : public zephrin::fs::CandidateSource {
 public:
  // Tests set these fields directly. `open` copies `bytes` and `short_by`, so a change affects
  // only streams opened after it.
  zephrin::fs::RecoveryCandidate found;
  std::string bytes;
  std::uint64_t short_by = 0;

  zephrin::fs::SharedFileSystem filesystem() const override { return nullptr; }
  zephrin::fs::FsResult<zephrin::fs::RefreshedCandidate> refresh(
      const zephrin::fs::RecoveryCandidate& c) const override {
    // The candidate comes back as it was passed in, so a refresh does not report a changed file.
    return zephrin::fs::RefreshedCandidate{c, {}};
  }
  zephrin::fs::BoxedCandidateIterator candidates() const override {
    return zephrin::fs::vector_iterator({found});
  }
  zephrin::fs::FsResult<zephrin::fs::RecoveryCandidate> candidate(
      const zephrin::fs::FileSystemObjectId&) const override {
    // The id is ignored: whatever is looked up, `found` is the answer.
    return found;
  }
  zephrin::fs::FsResult<zephrin::fs::FileSystemObjectId> parse_reference(
      std::string_view) const override {
    return std::unexpected(zephrin::fs::FsError::not_found("no references"));
  }
  zephrin::fs::FsResult<std::vector<zephrin::fs::Extent>> extents(
      const zephrin::fs::RecoveryCandidate&) const override {
    return std::vector<zephrin::fs::Extent>{};
  }
  zephrin::fs::FsResult<zephrin::fs::BoxedStream> open(
      const zephrin::fs::RecoveryCandidate&) const override {
    // Each call returns a stream of its own that starts at offset 0.
    return zephrin::fs::BoxedStream(std::make_unique<ShortStream>(bytes, short_by));
  }

 private:
  // Claims the whole length, ends `short_by` bytes before it.
  class ShortStream final : public zephrin::fs::ByteStream {
   public:
    // The inner stream holds only the shortened bytes, while `length_` keeps the full size: 10
    // bytes with `short_by` 3 claim 10 but deliver 7. The minimum keeps the subtraction from
    // wrapping when `short_by` is larger than the content.
    ShortStream(std::string bytes, std::uint64_t short_by)
        : inner_(bytes.substr(0, bytes.size() - std::min<std::uint64_t>(short_by, bytes.size()))),
          length_(bytes.size()) {}
    zephrin::fs::StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override {
      return inner_.read(buf);
    }
    zephrin::fs::StreamResult<std::uint64_t> seek(zephrin::fs::SeekFrom target) override {
      // Only a seek to the exact end gives the claimed length, and it does not move the inner
      // position. Other targets are resolved against the shortened bytes.
      if (target.base == zephrin::fs::SeekFrom::Base::End && target.delta == 0) return length_;
      return inner_.seek(target);
    }

   private:
    BytesStream inner_;
    std::uint64_t length_;
  };
};

// A deleted file that found again is itself, with a complete layout.
inline zephrin::fs::RecoveryCandidate deleted_candidate(const std::string& name,
                                                        std::uint64_t size) {
  // The object and the layout start are the same for each call, so two candidates made here differ
  // only in name, path and size.
  zephrin::fs::RecoveryCandidate c;
  c.filesystem = zephrin::fs::FileSystemKind::Fat32;
  c.filesystem_object = zephrin::fs::FatObject{4096};
  c.original_name = name;
  c.original_path = "/" + name;
  c.logical_size = size;
  c.deleted = true;
  c.evidence.extents.complete = true;
  c.evidence.extents.layout_start = 8192;
  c.evidence.extents.layout_contiguous = true;
  return c;
}

// A row over a memory source; its status label is what the labels say.
struct MemoryRow {
  // Kept under its concrete type so that a test can change `short_by` or `bytes` after the row is
  // built; `entry.provider` points to the same object.
  std::shared_ptr<MemoryCandidateSource> provider = std::make_shared<MemoryCandidateSource>();
  kld::store::CandidateEntry entry;

  MemoryRow(const std::string& name, std::string bytes,
            std::shared_ptr<const SourceSpec> spec = std::make_shared<const SourceSpec>()) {
    // The candidate takes the size of `bytes`, so it must be made before `bytes` is moved away.
    auto c = deleted_candidate(name, bytes.size());
    set(std::move(c), std::move(bytes), std::move(spec));
  }
  // Puts the same candidate into the provider and the entry, so that a lookup and the row agree. A
  // test can call it again to exchange the whole file.
  void set(zephrin::fs::RecoveryCandidate c, std::string bytes,
           std::shared_ptr<const SourceSpec> spec) {
    provider->found = c;
    provider->bytes = std::move(bytes);
    entry.candidate = c;
    entry.label = "Volume";
    // The labels are worked out once from the candidate and the volume label set above. Changing
    // either of them later does not update the row.
    entry.row = kld::store::candidate_labels(c, entry.label, 0);
    entry.provider = provider;
    entry.spec = std::move(spec);
  }
};

// A gate whose session check passes for any source and which has no acquisition map to offer.
inline kld::store::SourceGate open_gate() {
  kld::store::SourceGate gate;
  gate.verify_session_source = [](const SourceSpec&) -> std::expected<void, std::string> {
    return {};
  };
  gate.acquisition_map = [](const SourceSpec&) -> const kld::store::AcquisitionMapView* {
    return nullptr;
  };
  return gate;
}

// ROOT/src/disk.img, a RAW image on disk 2, and `context` recovering from it
// under `topology` with every source check passing; ROOT/out is made for the
// outputs.
inline std::shared_ptr<const SourceSpec> recover_from_image_on_disk_2(
    const std::string& root, const kld::platform::DiskTopology& topology,
    RecoveryContext& context) {
  // `root` must already exist and hold neither folder's name as a file, since create_directory
  // makes a single level.
  std::filesystem::create_directory(root + "/src");
  std::filesystem::create_directory(root + "/out");
  write_text(root + "/src/disk.img", "image");
  auto s = std::make_shared<SourceSpec>();
  s->path = root + "/src/disk.img";
  s->image = true;
  s->disks = DiskSet{2};
  context.source = unaliased_source();
  // Replaces the placeholder SourceSpec. The same object is returned, so the context and the test
  // share one.
  context.source.spec = s;
  context.source.verify_session_source = [](const SourceSpec&) -> std::expected<void, std::string> {
    return {};
  };
  // Only the address is kept, so the caller's topology must outlive the context.
  context.source.topology = &topology;
  context.gate = open_gate();
  return s;
}

}  // namespace kld::engine::testing
