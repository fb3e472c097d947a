/*
 * Tests the naming of derived images and their writing to a real temporary folder, with a fake
 * topology placing source and output on different disks. The naming test is a plain table. The
 * others share a fixture and run several writes in a row, each relying on the files the previous
 * one left. Expected content comes from photo fixtures found through KLD_FIXTURES, and for the
 * embedded JPEG from the manifest beside the RAW file.
 */
#include "engine/output/derived_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/digest.h"
#include "engine/output/output_test_support.h"
#include "engine/preview/embedded_jpeg.h"
#include "engine/preview/image_decode.h"
#include "engine/preview/jpeg_salvage.h"
#include "platform/fake_topology_test_support.h"
#include "platform/temp_dir_test_support.h"

namespace kld::engine {
namespace {

using kld::platform::testing::FakeDiskTopology;
using kld::platform::testing::TempDir;
using testing::MemoryRow;
using testing::read_text;
using testing::write_text;
using P = ExistingFilePolicy;

// A missing file is recorded as a failure but does not stop the test; the caller goes on with an
// empty string. With KLD_FIXTURES unset the path is "photo/..." relative to the working directory.
std::string photo_fixture(const std::string& name) {
  const char* root = std::getenv("KLD_FIXTURES");
  std::ifstream in(std::filesystem::path(root != nullptr ? root : "") / "photo" / name,
                   std::ios::binary);
  if (!in) ADD_FAILURE() << "missing photo fixture " << name << " (KLD_FIXTURES)";
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only a view: the string must outlive the span, so pass a named string and not a temporary that
// the span would survive.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DerivedOutputs, Names) {
  const std::string emoji = "\xF0\x9F\x93\xB7";  // four bytes, one character
  std::string emojis;
  for (int i = 0; i < 120; ++i) emojis += emoji;
  struct Case {
    std::string file;
    const char* suffix;
    std::string want;
  };
  // In order: a plain name, both separators with a dot inside the stem, no extension, a leading
  // dot that is not an extension, characters replaced by "_", and a stem cut from 300 to 110
  // characters.
  const Case cases[] = {
      {"IMG_0001.CR2", EMBEDDED_JPEG_SUFFIX, "IMG_0001.embedded.jpg"},
      {"dir/sub\\a.b.nef", EMBEDDED_JPEG_SUFFIX, "a.b.embedded.jpg"},
      {"photo", SALVAGED_PNG_SUFFIX, "photo.salvaged.png"},
      {".profile", SALVAGED_PNG_SUFFIX, ".profile.salvaged.png"},
      {"a:b?.jpg", SALVAGED_PNG_SUFFIX, "a_b_.salvaged.png"},
      {std::string(300, 'x') + ".nef", EMBEDDED_JPEG_SUFFIX,
       std::string(110, 'x') + ".embedded.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(derived_output_name(c.file, c.suffix), c.want) << c.file;
  // 110 four-byte characters: the stem gives way at a character boundary,
  // the suffix stays whole, and the staged name fits 255 bytes.
  const std::string long_name = derived_output_name(emojis + ".nef", EMBEDDED_JPEG_SUFFIX);
  EXPECT_TRUE(long_name.ends_with(".embedded.jpg"));
  // "_9999.partial" is 13 bytes, so the name itself may have at most 242.
  EXPECT_LE(long_name.size() + std::string("_9999.partial").size(), 255u);
  // 13 is the length of ".embedded.jpg". A name of at most 242 bytes leaves at most 229 for the
  // stem, and whole four-byte characters then allow no more than 228, which is 57 of them.
  const std::string stem = long_name.substr(0, long_name.size() - 13);
  EXPECT_EQ(stem.size() % 4, 0u);
  // The stem must be an unchanged beginning of the input; a length divisible by four alone would
  // not show that.
  EXPECT_TRUE(stem == emojis.substr(0, stem.size()));
}

// A source image on disk 2, the output folder on disk 5.
class DerivedOutputsOnDisk : public ::testing::Test {
 protected:
  // The topology string maps "src" to disk 2 and "out" to disk 5 under the temporary root, so
  // writes to dest pass the fences without an acknowledgement.
  DerivedOutputsOnDisk()
      : topology(*FakeDiskTopology::parse(root.path() + "/src=2;" + root.path() + "/out=5")) {
    spec = testing::recover_from_image_on_disk_2(root.path(), topology, context);
    dest = root / "out";
  }

  // Must stay ahead of topology: members are initialized in declaration order, and the topology is
  // parsed from root's path.
  TempDir root;
  FakeDiskTopology topology;
  std::shared_ptr<const SourceSpec> spec;
  RecoveryContext context;
  std::string dest;
};

// The steps build on one another. The first write creates p.salvaged.png, the second finds it
// identical, a changed file then forces a rename, and Overwrite finally replaces that changed
// file.
TEST_F(DerivedOutputsOnDisk, GeneratedOutputUnderEachPolicy) {
  const std::string bytes = "generated image bytes";
  auto write = [&](P policy) {
    return write_generated_output(context.source, dest, "p.salvaged.png", bytes_of(bytes), policy,
                                  false, "NOTE");
  };
  auto first = write(P::Smart);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->written);
  EXPECT_EQ(first->message, "NOTE: " + dest + "/p.salvaged.png");
  EXPECT_EQ(read_text(dest + "/p.salvaged.png"), bytes);
  EXPECT_FALSE(std::filesystem::exists(dest + "/p.salvaged.png.partial"));

  auto again = write(P::Smart);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->skipped_existing && again->duplicate);
  EXPECT_EQ(again->message, "Skipped identical SHA-256: " + dest + "/p.salvaged.png");
  RecoverySummary summary;
  tally_raw_decode_status(summary, *again, true);
  // One skip of an identical file counts in both duplicates and skipped_existing, and not as a
  // written JPEG.
  EXPECT_EQ(summary.duplicates, 1u);
  EXPECT_EQ(summary.skipped_existing, 1u);
  EXPECT_EQ(summary.jpeg_written, 0u);

  // Same name, different content: Smart may neither skip nor replace it, so the new bytes have to
  // go to "p.salvaged_1.png".
  write_text(dest + "/p.salvaged.png", "other bytes of the same name");
  auto renamed = write(P::Smart);
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(renamed->renamed);
  EXPECT_EQ(read_text(dest + "/p.salvaged_1.png"), bytes);

  auto replaced = write(P::Overwrite);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(replaced->overwritten);
  EXPECT_TRUE(replaced->message.ends_with(" \u00b7 Replaced existing output"));
  // The name held the other text until now, so reading the generated bytes shows that the file
  // itself was replaced and not written beside it.
  EXPECT_EQ(read_text(dest + "/p.salvaged.png"), bytes);

  // The destination on the source's disk is fenced before anything is made.
  auto fenced = write_generated_output(context.source, root / "src", "x.png", bytes_of(bytes),
                                       P::Smart, false, "NOTE");
  // "src" lies on the source's disk 2 and no acknowledgement is given. No partial may exist there,
  // because the fence comes before staging.
  ASSERT_FALSE(fenced);
  EXPECT_FALSE(std::filesystem::exists(root / "src/x.png.partial"));
}

TEST_F(DerivedOutputsOnDisk, EmbeddedJpegIsTheManifestsLargest) {
  const std::string nef = photo_fixture("IMG_0001.nef");
  const std::string manifest = photo_fixture("IMG_0001.nef.json");
  ASSERT_FALSE(nef.empty());
  // The manifest's JPEGs: the most pixels wins, more bytes break a tie.
  // Each object is flat, so its members are found by their keys.
  auto member = [](std::string_view object, std::string_view key) {
    // Gives a member's value without quotes: from "width": 640, it returns 640. A missing key
    // gives an empty string, on which stoull throws and fails the test.
    const std::string quoted = "\"" + std::string(key) + "\":";
    const std::size_t at = object.find(quoted);
    if (at == std::string_view::npos) return std::string();
    std::string_view rest = object.substr(at + quoted.size());
    // find_first_not_of returns npos when only blanks or quotes are left; the minimum keeps
    // remove_prefix within the view.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \""), rest.size()));
    return std::string(rest.substr(0, rest.find_first_of(",\"}")));
  };
  std::string best_sha;
  std::uint64_t best_pixels = 0, best_length = 0;
  for (std::size_t open = manifest.find('{'); open != std::string::npos;
       open = manifest.find('{', open + 1)) {
    const std::string_view e(manifest.data() + open, manifest.find('}', open) - open);
    const std::uint64_t pixels = std::stoull(member(e, "width")) * std::stoull(member(e, "height"));
    const std::uint64_t length = std::stoull(member(e, "length"));
    // More bytes count only between equal pixel numbers: 200 x 100 and 100 x 200 both have 20000
    // pixels, so the longer one wins.
    if (pixels > best_pixels || (pixels == best_pixels && length > best_length)) {
      best_pixels = pixels;
      best_length = length;
      best_sha = member(e, "sha256");
    }
  }
  // A SHA-256 is 64 hex digits. This also stops the test when the manifest yielded no object or no
  // digest, before an empty value is compared.
  ASSERT_EQ(best_sha.size(), 64u);

  MemoryRow row("IMG_0001.NEF", nef, spec);
  auto o = write_embedded_jpeg(row.entry, dest, false, false, P::Smart, {}, context);
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->written);
  const std::string written = read_text(dest + "/IMG_0001.embedded.jpg");
  EXPECT_EQ(kld::base::sha256_hex(bytes_of(written)), best_sha);
  EXPECT_TRUE(o->message.starts_with("Embedded JPEG ("));
  // The byte count in the message is checked against the file on disk, not against the manifest.
  EXPECT_NE(o->message.find(std::to_string(written.size()) + " bytes at logical offset "),
            std::string::npos);
  EXPECT_TRUE(o->message.ends_with("; original JPEG bytes, not original RAW): " + dest +
                                   "/IMG_0001.embedded.jpg"));

  // The same again is a duplicate; a skip policy skips by name.
  auto dup = write_embedded_jpeg(row.entry, dest, false, false, P::Smart, {}, context);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->duplicate);
  auto skip = write_embedded_jpeg(row.entry, dest, false, false, P::Skip, {}, context);
  ASSERT_TRUE(skip);
  // This text comes from derived_target, so the skip was decided from the name before the JPEG was
  // extracted.
  EXPECT_EQ(skip->message, "Skipped existing path: " + dest + "/IMG_0001.embedded.jpg");

  MemoryRow jpeg("photo.jpg", photo_fixture("tagged.jpg"), spec);
  auto refused = write_embedded_jpeg(jpeg.entry, dest, false, false, P::Smart, {}, context);
  ASSERT_FALSE(refused);
  // No "photo.embedded.jpg" exists yet, so no skip hides the refusal of a row that is not RAW.
  EXPECT_EQ(refused.error(), EXPORT_NOT_RAW);
}

TEST_F(DerivedOutputsOnDisk, SalvagedPng) {
  MemoryRow row("cut.jpg", photo_fixture("cut.jpg"), spec);
  auto message = write_salvaged_image(row.entry, dest, false, false, P::Smart, {}, context);
  ASSERT_TRUE(message) << message.error();
  EXPECT_TRUE(message->starts_with("Derived PNG saved (640 x 480). "));
  EXPECT_TRUE(message->ends_with(". Not the original file: " + dest + "/cut.salvaged.png"));
  const std::string png = read_text(dest + "/cut.salvaged.png");
  auto decoded = decode_image_bytes(bytes_of(png));
  ASSERT_TRUE(decoded);
  // Decoding alone would accept another image format under the ".png" name, so the format is
  // checked from the bytes.
  EXPECT_EQ(guess_image_format(bytes_of(png)), ImageFormat::Png);
  EXPECT_EQ(decoded->width, 640u);

  // Overwrite replaces an existing output and says so.
  write_text(dest + "/cut.salvaged.png", "old");
  auto replaced = write_salvaged_image(row.entry, dest, false, false, P::Overwrite, {}, context);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(replaced->ends_with(" \u00b7 Replaced existing output"));
  // Equal to the first PNG byte for byte, so salvaging and encoding the same row must give the
  // same result each time.
  EXPECT_EQ(read_text(dest + "/cut.salvaged.png"), png);

  MemoryRow noise("noise.jpg", photo_fixture("noise.jpg"), spec);
  auto nothing = write_salvaged_image(noise.entry, dest, false, false, P::Smart, {}, context);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), SALVAGE_NOTHING);

  // A journal-only row is refused before the destination is looked at.
  MemoryRow journal("j.jpg", photo_fixture("cut.jpg"), spec);
  // The bytes are those of cut.jpg, which was salvaged above, so only the journal_only flag can
  // cause the refusal. The folder that does not exist would give a different error if the
  // destination were resolved first.
  auto display = std::make_shared<kld::store::JournalNameDisplay>();
  display->journal_only = true;
  journal.entry.row.journal_name = display;
  auto refused = write_salvaged_image(journal.entry, "/nonexistent/folder", false, false, P::Smart,
                                      {}, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), JOURNAL_ONLY_RECOVERY);
}

}  // namespace
}  // namespace kld::engine
