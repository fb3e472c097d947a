// The content gates on real volumes (tests/fixtures: FAT made by mtools,
// NTFS made by ntfs-3g, the carving image), each copied to a scratch folder
// so the test can change bytes: recovered content against icat and the
// planted files, a changed image, a carved JPEG overwritten by another, and
// the deleted FAT directory before and after a letter of its name changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/store/content_gates.h"
#include "engine/store/store_test_support.h"
#include "zephrin/block/raw.h"
#include "zephrin/carve/run.h"
#include "zephrin/device/device_path.h"
#include "zephrin/fat/candidate_source.h"
#include "zephrin/fat/candidates.h"
#include "zephrin/fat/volume.h"
#include "zephrin/fat/walk.h"
#include "zephrin/fs/candidate_source_test_support.h"
#include "zephrin/fs/raw_volume.h"
#include "zephrin/ntfs/undelete.h"
#include "zephrin/ntfs/volume.h"

namespace kld::store {
namespace {

using namespace zephrin::fs;
using testing::run_command;

std::string fixture(const std::string& family, const std::string& name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  return std::string(dir ? dir : "build/fixtures") + "/" + family + "/" + name;
}

// The sources' check of a single-file RAW image: a regular file whose length
// and last-write time are the ones recorded at scan time. (The source
// verification of every kind belongs to the sources; this is its RAW rule.)
std::expected<void, std::string> verify_raw_image(const SourceSpec& spec) {
  struct stat st {};
  if (::stat(spec.path.c_str(), &st) != 0) return std::unexpected(std::strerror(errno));
  const std::uint64_t written = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 10'000'000 +
                                static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100 +
                                engine::UNIX_EPOCH_FILE_TIME;
  if (!S_ISREG(st.st_mode) || spec.len != static_cast<std::uint64_t>(st.st_size) ||
      spec.modified != written)
    return std::unexpected("Source image changed. Start a new scan.");
  return {};
}

const SourceGate RAW_GATE{verify_raw_image, nullptr};

// A scratch copy of a fixture image with its modification time kept aside,
// and the SourceSpec a scan of it records.
struct Scratch {
  std::string dir;
  std::string image;

  explicit Scratch(const std::string& source) {
    dir = testing::temp_path("gates-" + std::to_string(std::hash<std::string>{}(source)));
    image = dir + "/image.img";
    auto made =
        run_command("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && cp --sparse=always '" +
                    source + "' '" + image + "' && touch -r '" + image + "' '" + dir + "/mtime'");
    EXPECT_TRUE(made) << made.error();
  }
  ~Scratch() { (void)run_command("rm -rf '" + dir + "'"); }

  std::shared_ptr<const SourceSpec> spec() const {
    struct stat st {};
    EXPECT_EQ(::stat(image.c_str(), &st), 0);
    auto s = std::make_shared<SourceSpec>();
    s->path = image;
    s->image = true;
    s->len = static_cast<std::uint64_t>(st.st_size);
    s->modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 10'000'000 +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100 +
                  engine::UNIX_EPOCH_FILE_TIME;
    return s;
  }
  // Writes the file's bytes at the offset, as a tool that does not touch the
  // modification time would (dd, then the old time put back), or not.
  void overwrite(std::uint64_t offset, const std::string& bytes_file, bool keep_time) const {
    auto done = run_command("dd if='" + bytes_file + "' of='" + image +
                            "' bs=1 seek=" + std::to_string(offset) + " conv=notrunc status=none" +
                            (keep_time ? " && touch -r '" + dir + "/mtime' '" + image + "'" : ""));
    EXPECT_TRUE(done) << done.error();
  }
  std::string file_with(const std::string& bytes) const {
    const std::string path = dir + "/bytes";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

// The FAT volume of the image and its candidate source.
struct FatImage {
  zephrin::fat::SharedFatVolume volume;
  std::shared_ptr<const zephrin::fat::FatCandidateSource> source;
};

FatImage open_fat(const std::string& image) {
  auto raw = zephrin::device::open_image_file(image);
  EXPECT_TRUE(raw) << image;
  if (!raw) return {};
  auto volume = zephrin::fat::open_fat_volume(*raw);
  EXPECT_TRUE(volume) << image;
  if (!volume) return {};
  return {*volume, zephrin::fat::FatCandidateSource::create(*volume, {})};
}

CandidateEntry entry_for(const RecoveryCandidate& c, SharedCandidateSource provider,
                         std::shared_ptr<const SourceSpec> spec, bool directory = false) {
  CandidateEntry e;
  e.candidate = c;
  e.row = directory ? label_deleted_directory(c, "Volume", 0) : candidate_labels(c, "Volume", 0);
  e.provider = std::move(provider);
  e.label = "Volume";
  e.spec = std::move(spec);
  e.directory = directory;
  return e;
}

std::vector<RecoveryCandidate> listed(const CandidateSource& source) {
  std::vector<RecoveryCandidate> out;
  auto it = source.candidates();
  while (auto c = it->next())
    if (*c) out.push_back(**c);
  return out;
}

// The SHA-256 of what the recovery gate streams, or why it refused.
std::string recovered_sha(const CandidateEntry& entry, const SourceGate& gate) {
  auto content = check_recovery_content(entry, gate);
  if (!content) return "refused: " + content.error().message();
  std::vector<std::uint8_t> bytes;
  if (auto read = content->stream->read_to_end(bytes); !read)
    return "read: " + read.error().message();
  return kld::base::sha256_hex(bytes);
}

std::string icat_sha(const std::string& image, const std::string& inode) {
  auto out = run_command("icat '" + image + "' " + inode + " | sha256sum");
  EXPECT_TRUE(out) << out.error();
  return out ? out->substr(0, 64) : "icat failed";
}

// fls path -> inode of the deleted entries.
std::map<std::string, std::string> fls_inodes(const std::string& image) {
  auto out = run_command("fls -rd -p '" + image + "'");
  EXPECT_TRUE(out) << out.error();
  std::map<std::string, std::string> inodes;
  std::istringstream lines(out ? *out : "");
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    const auto colon = line.rfind(':', tab);
    if (tab == std::string::npos || colon == std::string::npos) continue;
    const std::string head = line.substr(0, colon);
    inodes[line.substr(tab + 1)] = head.substr(head.rfind(' ') + 1);
  }
  EXPECT_FALSE(inodes.empty()) << image;
  return inodes;
}

// The fls form of a candidate's path: "/" between names, and the lost first
// letter of a deleted short name as "_" (the reader shows "?").
std::string fls_form(const RecoveryCandidate& c) {
  std::string p = c.original_path.value_or("");
  if (!p.empty() && p.front() == '\\') p.erase(0, 1);
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
    if (ch == '?') ch = '_';
  }
  if (const auto* ntfs = std::get_if<NtfsObject>(&c.filesystem_object); ntfs && ntfs->stream)
    p += ":" + *ntfs->stream;
  return p;
}

// manifest.tsv of the FAT fixtures: path -> SHA-256 of each deleted file of the image.
std::map<std::string, std::string> planted_fat(const std::string& image) {
  std::map<std::string, std::string> out;
  std::ifstream in(fixture("fat", "manifest.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() == 4 && f[0] == image && f[3] == "deleted") out[f[1]] = f[2];
  }
  EXPECT_FALSE(out.empty()) << image;
  return out;
}

// Whether the fls form of a reader's path names the planted path (a lost
// first letter matches any).
bool names(const std::string& form, const std::string& planted) {
  if (form.size() != planted.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i)
    if (form[i] != planted[i] && form[i] != '_') return false;
  return true;
}

TEST(ContentGatesFixtures, FatRecoveryStreamsThePlantedBytes) {
  for (const std::string name : {"fat12.img", "fat16.img", "fat32.img"}) {
    const Scratch scratch(fixture("fat", name));
    const auto [volume, source] = open_fat(scratch.image);
    ASSERT_TRUE(source);
    const auto spec = scratch.spec();
    const auto inodes = fls_inodes(scratch.image);
    const auto planted = planted_fat(name);
    std::size_t compared = 0;
    for (const auto& c : listed(*source)) {
      const std::string form = fls_form(c);
      for (const auto& [path, sha] : planted) {
        if (!names(form, path)) continue;
        ++compared;
        const std::string ours = recovered_sha(entry_for(c, source, spec), RAW_GATE);
        EXPECT_EQ(ours, sha) << name << " " << path;
        ASSERT_TRUE(inodes.contains(form)) << name << " " << form;
        const std::string theirs = icat_sha(scratch.image, inodes.at(form));
        if (path == "Holiday Photo.jpg") {
          // Its start cluster's high word was cleared, as common drivers
          // leave it; icat follows the low word alone into a live file.
          EXPECT_NE(theirs, sha) << name;
        } else {
          EXPECT_EQ(ours, theirs) << name << " " << path;
        }
      }
    }
    EXPECT_EQ(compared, planted.size()) << name << ": a deleted file had no candidate";
  }
}

TEST(ContentGatesFixtures, NtfsRecoveryStreamsIcatsBytes) {
  const Scratch scratch(fixture("ntfs", "undelete.img"));
  auto raw = zephrin::device::open_image_file(scratch.image);
  ASSERT_TRUE(raw);
  auto volume = zephrin::ntfs::open_ntfs_volume(*raw);
  ASSERT_TRUE(volume);
  std::shared_ptr<const CandidateSource> source = zephrin::ntfs::load_ntfs_bitmap(*volume, {});
  const auto spec = scratch.spec();
  const auto inodes = fls_inodes(scratch.image);
  std::size_t compared = 0;
  for (const auto& c : listed(*source)) {
    const std::string form = fls_form(c);
    ASSERT_TRUE(inodes.contains(form)) << form;
    const std::string ours = recovered_sha(entry_for(c, source, spec), RAW_GATE);
    EXPECT_EQ(ours, icat_sha(scratch.image, inodes.at(form))) << form;
    auto original =
        run_command("sha256sum < '" + fixture("ntfs", "undelete-originals/" + form) + "'");
    ASSERT_TRUE(original) << original.error();
    EXPECT_EQ(ours, original->substr(0, 64)) << form;
    ++compared;
  }
  EXPECT_GT(compared, 0u);
}

TEST(ContentGatesFixtures, AChangedImageIsRefusedUntilItsTimeIsBack) {
  const Scratch scratch(fixture("fat", "fat16.img"));
  const auto [volume, source] = open_fat(scratch.image);
  ASSERT_TRUE(source);
  const auto candidates = listed(*source);
  ASSERT_FALSE(candidates.empty());
  const CandidateEntry entry = entry_for(candidates.front(), source, scratch.spec());
  ASSERT_TRUE(check_recovery_content(entry, RAW_GATE));
  // A byte in the last sector, which no file uses, written without keeping the time.
  scratch.overwrite(16 * 1024 * 1024 - 1, scratch.file_with("x"), false);
  for (auto answer : {check_recovery_content(entry, RAW_GATE).error().message(),
                      check_preview_content(entry, RAW_GATE).error().message(),
                      check_candidate_content(entry, true, RAW_GATE).error().message()})
    EXPECT_EQ(answer, "Source image changed. Start a new scan.");
  scratch.overwrite(16 * 1024 * 1024 - 1, scratch.file_with(std::string(1, '\0')), true);
  EXPECT_TRUE(check_recovery_content(entry, RAW_GATE));
}

TEST(ContentGatesFixtures, CarvedJpegReplacedByAnotherSize) {
  const Scratch scratch(fixture("carve", "carve.img"));
  auto raw = zephrin::device::open_image_file(scratch.image);
  ASSERT_TRUE(raw);
  auto carver =
      zephrin::carve::new_carver(*raw, new_raw_volume(**raw), FileSystemKind::Unknown, {});
  auto report = zephrin::carve::carve_source(*carver, nullptr, nullptr);
  ASSERT_TRUE(report) << report.error().message();
  // The first planted object of carve.tsv is a JPEG.
  std::ifstream truth(fixture("carve", "carve.tsv"));
  std::string offset, type, length, sha;
  truth >> offset >> type >> length >> sha;
  ASSERT_EQ(type, "jpeg");
  const RecoveryCandidate* jpeg = nullptr;
  for (const auto& c : report->candidates) {
    const auto& object = std::get<CarvedObject>(c.filesystem_object);
    if (std::to_string(object.offset) == offset) jpeg = &c;
  }
  ASSERT_NE(jpeg, nullptr) << "nothing carved at " << offset;
  const CandidateEntry entry = entry_for(*jpeg, carver, scratch.spec());
  EXPECT_EQ(recovered_sha(entry, RAW_GATE), sha);

  // Another, smaller JPEG written over it, the image's time kept.
  const std::string small = fixture("carve", "samples/small.jpg");
  struct stat st {};
  ASSERT_EQ(::stat(small.c_str(), &st), 0);
  ASSERT_NE(static_cast<std::uint64_t>(st.st_size), std::stoull(length));
  scratch.overwrite(std::stoull(offset), small, true);
  EXPECT_EQ(recovered_sha(entry, RAW_GATE), "refused: not found: File identity changed");
  auto preview = check_preview_content(entry, RAW_GATE);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message(), "not found: File identity changed");
}

// The FAT source with deleted directories rebuilt from the directory walk,
// as the scan's volume source does for its directory rows.
class FatTreeSource final : public CandidateSource {
 public:
  explicit FatTreeSource(std::shared_ptr<const zephrin::fat::FatCandidateSource> files)
      : files_(std::move(files)) {}
  SharedFileSystem filesystem() const override { return files_->filesystem(); }
  FsResult<RefreshedCandidate> refresh(const RecoveryCandidate& c) const override {
    return files_->refresh(c);
  }
  BoxedCandidateIterator candidates() const override { return files_->candidates(); }
  FsResult<RecoveryCandidate> candidate(const FileSystemObjectId& id) const override {
    const auto* fat = std::get_if<FatObject>(&id);
    if (!fat) return files_->candidate(id);
    auto walk = zephrin::fat::walk_fat_tree(files_->volume());
    if (!walk) return std::unexpected(FsError::not_found("walk failed"));
    for (std::size_t i = 0; i < walk->items().size(); ++i) {
      const auto& e = walk->items()[i].entry;
      if (e.entry_offset == fat->entry_offset && e.deleted && e.is_directory())
        return zephrin::fat::fat_metadata_candidate(files_->volume(), files_->settings(),
                                                    walk->entry(i));
    }
    return files_->candidate(id);
  }
  FsResult<FileSystemObjectId> parse_reference(std::string_view text) const override {
    return files_->parse_reference(text);
  }
  FsResult<BoxedStream> open(const RecoveryCandidate& c) const override {
    return zephrin::fs::CandidateSourceTestAccess::open(*files_, c);
  }
  FsResult<std::vector<Extent>> extents(const RecoveryCandidate& c) const override {
    return files_->extents(c);
  }

 private:
  std::shared_ptr<const zephrin::fat::FatCandidateSource> files_;
};

TEST(ContentGatesFixtures, DeletedFatDirectoryAndARenamedEntry) {
  const Scratch scratch(fixture("fat", "fat16.img"));
  const auto [volume, files] = open_fat(scratch.image);
  ASSERT_TRUE(files);
  auto tree = std::make_shared<const FatTreeSource>(files);
  // The directory mdeltree removed.
  auto walk = zephrin::fat::walk_fat_tree(*volume);
  ASSERT_TRUE(walk);
  std::optional<RecoveryCandidate> dir;
  for (std::size_t i = 0; i < walk->items().size(); ++i) {
    const auto& e = walk->items()[i].entry;
    if (e.deleted && e.is_directory() && e.name() == "Old Project")
      dir = zephrin::fat::fat_metadata_candidate(*volume, files->settings(), walk->entry(i));
  }
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->original_path, "\\Old Project");
  const CandidateEntry entry = entry_for(*dir, tree, scratch.spec(), true);
  EXPECT_EQ(entry.row.kind, "Folders");
  auto recreated = check_directory_recreation(entry, RAW_GATE);
  EXPECT_TRUE(recreated) << recreated.error().message();
  EXPECT_EQ(check_recovery_content(entry, RAW_GATE).error().message(),
            "File content is unavailable");

  // Its long-name slot sits right before the short slot; its second letter
  // ("l", UTF-16 at bytes 3-4) becomes "L".
  const std::uint64_t slot = std::get<FatObject>(dir->filesystem_object).entry_offset - 32;
  auto letter = run_command("dd if='" + scratch.image + "' bs=1 skip=" + std::to_string(slot + 3) +
                            " count=1 status=none");
  ASSERT_TRUE(letter);
  ASSERT_EQ(*letter, "l");
  scratch.overwrite(slot + 3, scratch.file_with("L"), true);
  auto found = tree->candidate(dir->filesystem_object);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->original_name, "OLd Project");
  auto changed = check_directory_recreation(entry, RAW_GATE);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "Directory metadata changed since scan");
}

}  // namespace
}  // namespace kld::store
