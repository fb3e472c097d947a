/*
 * Pins the built-in signature table, the index built from it, header matching, selection by id and
 * the texts of carve errors. Most tests build the real table afresh and compare ids rather than
 * positions, so a failure names the signature at fault. Expected lists are ordered on purpose:
 * table order decides slot order, default set order and the wording of selection errors. Small
 * hand-made signatures cover cases the table does not contain, such as a signature without
 * patterns.
 */
#include "zephrin/carve/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "zephrin/carve/carve_error.h"
#include "zephrin/carve/signature_index.h"

namespace zephrin::carve {
namespace {

using ::testing::ElementsAre;

// Written out by hand instead of taken from the table, so a row that is added, renamed or moved
// fails the test. The selection test also builds its expected "known" list from it.
const std::vector<std::string> TABLE_IDS = {
    "jpeg",        "png",         "gif",         "bmp",         "pdf",         "zip",
    "sqlite",      "riff",        "mp4",         "tiff-le",     "tiff-be",     "rar4",
    "rar5",        "7z",          "psd",         "psb",         "ogg",         "gzip",
    "tar",         "ole",         "flac",        "ebml",        "mp3",         "mp3-xing-13",
    "mp3-xing-21", "mp3-xing-36", "mp3-info-13", "mp3-info-21", "mp3-info-36", "ts-pat",
    "ts-sdt",      "cab",         "dxf-lf",      "dxf-crlf"};

// Pads with zeros up to the given size and never shortens, so a header can be long enough for a
// pattern at a later offset without spelling out the gap.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list, std::size_t size = 0) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  if (out.size() < size) out.resize(size);
  return out;
}

// Positions are used unchecked, so they must come from the same index.
std::vector<std::string> ids_of(const SignatureIndex& index, const std::vector<std::uint32_t>& is) {
  std::vector<std::string> out;
  for (auto i : is) out.push_back(index.signatures[i].id);
  return out;
}

TEST(SignatureTable, RowsInOrderWithTheirKindsAndSizes) {
  auto table = build_signature_table();
  ASSERT_EQ(table.size(), BUILTIN_SIGNATURE_COUNT);
  EXPECT_EQ(signature_ids(table), TABLE_IDS);
  std::set<std::string> unique;
  for (const auto& s : table) {
    unique.insert(s.id);
    // The built-in rows rely on format-specific or structured validators, so none carries a footer
    // or one of the two generic kinds.
    EXPECT_FALSE(s.footer.has_value()) << s.id;
    EXPECT_NE(s.validator, ValidatorKind::HeaderFooter) << s.id;
    EXPECT_NE(s.validator, ValidatorKind::HeaderOnly) << s.id;
    for (const auto& p : s.patterns) EXPECT_FALSE(p.bytes.empty()) << s.id;
    if (s.structured()) {
      // Same value as STRUCTURED_HIT_LIMIT in the bridge, so taking the smaller of the two there
      // cuts nothing off for these rows.
      EXPECT_EQ(s.max_size, 67'108'864u) << s.id;
    }
  }
  // Selection looks signatures up by id alone, so a duplicate would make one request pick two
  // rows.
  EXPECT_EQ(unique.size(), table.size());
  // A few rows in full, the ones whose bytes are easy to get wrong.
  EXPECT_EQ(table[6].patterns[0].bytes.size(), 16u);  // sqlite keeps its zero byte
  EXPECT_EQ(table[6].patterns[0].bytes.back(), 0);
  EXPECT_EQ(table[8].patterns[0].offset, 4u);  // mp4: ftyp at 4
  EXPECT_EQ(table[18].patterns[1].offset, 263u);
  EXPECT_EQ(table[18].min_size, 1536u);
  EXPECT_EQ(table[11].max_size, 68'719'476'736u);
  EXPECT_EQ(table[13].validator, ValidatorKind::SevenZip);
  EXPECT_EQ(table[9].validator, ValidatorKind::Tiff);
  EXPECT_EQ(table[33].patterns[0].bytes.size(), 27u);
  EXPECT_EQ(table[33].description, "ASCII DXF drawing");
  EXPECT_EQ(table[4].max_size, 2'147'483'648u);
}

TEST(SignatureTable, DefaultSetIsTheFourteenUnstructuredRows) {
  auto set = retain_unstructured_signatures(build_signature_table());
  EXPECT_THAT(signature_ids(set),
              ElementsAre("jpeg", "png", "gif", "bmp", "pdf", "zip", "sqlite", "riff", "mp4",
                          "tiff-le", "tiff-be", "rar4", "rar5", "7z"));
  // The generic kinds 23 and 24 lie just above the structured range 12 to 22 and must survive the
  // filter; Gzip is 14 and must go.
  std::vector<CarveSignature> own;
  own.push_back(new_carve_signature("a", "A", "a", {}, 0, 1, ValidatorKind::HeaderFooter));
  own.push_back(new_carve_signature("b", "B", "b", {}, 0, 1, ValidatorKind::Gzip));
  own.push_back(new_carve_signature("c", "C", "c", {}, 0, 1, ValidatorKind::HeaderOnly));
  EXPECT_THAT(signature_ids(retain_unstructured_signatures(own)), ElementsAre("a", "c"));
  EXPECT_TRUE(retain_unstructured_signatures({}).empty());
}

TEST(SignatureIndex, SlotsAnchorlessAndLongestEnd) {
  auto index = build_signature_index(build_signature_table());
  EXPECT_EQ(index.longest_pattern_end, 565u);
  // Neither has a pattern at offset 0, so no first byte can lead to them.
  EXPECT_THAT(ids_of(index, index.anchorless), ElementsAre("mp4", "tar"));
  // Seven rows share this byte, and the slot keeps them in table order because the index is filled
  // in one ascending pass.
  EXPECT_THAT(ids_of(index, index.first_byte[0xFF]),
              ElementsAre("jpeg", "mp3-xing-13", "mp3-xing-21", "mp3-xing-36", "mp3-info-13",
                          "mp3-info-21", "mp3-info-36"));
  EXPECT_THAT(ids_of(index, index.first_byte[0x52]), ElementsAre("riff", "rar4", "rar5"));
  EXPECT_THAT(ids_of(index, index.first_byte[0x47]), ElementsAre("gif", "ts-pat", "ts-sdt"));
  EXPECT_THAT(ids_of(index, index.first_byte[0x49]), ElementsAre("tiff-le", "mp3"));
  EXPECT_THAT(ids_of(index, index.first_byte[0x4D]), ElementsAre("tiff-be", "cab"));
  EXPECT_THAT(ids_of(index, index.first_byte[0x38]), ElementsAre("psd", "psb"));
  EXPECT_THAT(ids_of(index, index.first_byte[0x20]), ElementsAre("dxf-lf", "dxf-crlf"));
  // Counts list entries, so a signature that was dropped would make the sum too small and one
  // filed twice would make it too large.
  std::size_t placed = index.anchorless.size();
  for (const auto& slot : index.first_byte) placed += slot.size();
  EXPECT_EQ(placed, index.signatures.size());  // each in exactly one list
}

TEST(SignatureIndex, MatchesAtAHeader) {
  auto index = build_signature_index(build_signature_table());
  auto match = [&](const std::vector<std::uint8_t>& header) {
    return ids_of(index, matching_signatures(index, header));
  };
  EXPECT_THAT(match(bytes({0xFF, 0xD8, 0xFF})), ElementsAre("jpeg"));
  // The two leading bytes fit the whole mp3-xing family, so the offset of the tag alone decides:
  // 36 here, 21 in the next case.
  auto xing = bytes({0xFF, 0xFB, 0x90, 0x00}, 64);
  std::copy_n("Xing", 4, xing.begin() + 36);
  EXPECT_THAT(match(xing), ElementsAre("mp3-xing-36"));
  auto xing21 = bytes({0xFF, 0xFB}, 64);
  std::copy_n("Xing", 4, xing21.begin() + 21);
  EXPECT_THAT(match(xing21), ElementsAre("mp3-xing-21"));
  EXPECT_THAT(match(bytes({0xFF, 0xD8})), ElementsAre());  // shorter than the pattern
  // The pattern covers bytes 4 to 7 and ends at 8, exactly the header size, so this also shows
  // that a pattern may end flush with the data.
  EXPECT_THAT(match(bytes({0x00, 0, 0, 0, 'f', 't', 'y', 'p'})), ElementsAre("mp4"));
  // This header and the next differ only in the byte at index 6, 0x01 against 0x00, which is
  // enough to tell the two rar rows apart.
  EXPECT_THAT(match(bytes({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00})), ElementsAre("rar5"));
  EXPECT_THAT(match(bytes({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00, 0x00})), ElementsAre("rar4"));
  // 'G' is 0x47, so both ts rows are candidates here too and have to be turned away by their
  // patterns.
  EXPECT_THAT(match(bytes({'G', 'I', 'F', '8', '7', 'a'})), ElementsAre("gif"));
  EXPECT_THAT(match(bytes({'G', 'I', 'F', '8', '9', 'b'})), ElementsAre());
  EXPECT_THAT(match({}), ElementsAre());
  // Several signatures at one position are each a match, slot before
  // anchorless.
  auto both = bytes({0xFF, 0xD8, 0xFF, 0xE0, 'f', 't', 'y', 'p'});
  EXPECT_THAT(match(both), ElementsAre("jpeg", "mp4"));
}

TEST(SignatureIndex, SignatureWithoutPatternsNeverMatches) {
  std::vector<CarveSignature> own;
  own.push_back(new_carve_signature("none", "None", "x", {}, 0, 1, ValidatorKind::HeaderOnly));
  auto index = build_signature_index(std::move(own));
  // It is still filed, so that positions and list totals stay consistent; the match rule is what
  // rejects it.
  EXPECT_EQ(index.anchorless.size(), 1u);
  EXPECT_TRUE(matching_signatures(index, bytes({1, 2, 3})).empty());
  auto empty = build_signature_index({});
  EXPECT_EQ(empty.longest_pattern_end, 0u);
  EXPECT_TRUE(matching_signatures(empty, bytes({0xFF, 0xD8, 0xFF})).empty());
}

TEST(SignatureSelection, KeepsTableOrderAndNamesTheUnknownId) {
  // Reversed and with a duplicate: the result follows the table and holds each row once.
  std::vector<std::string> req = {"rar5", "rar4", "rar5"};
  auto sel = select_signatures(build_signature_table(), req);
  ASSERT_TRUE(sel);
  EXPECT_THAT(signature_ids(sel->signatures), ElementsAre("rar4", "rar5"));

  std::vector<std::string> bad = {"jpeg", "nope"};
  auto err = select_signatures(build_signature_table(), bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), CarveError::Kind::InvalidSignature);
  EXPECT_THAT(err.error().message(),
              ::testing::StartsWith("invalid signature definition: unknown signature nope; "
                                    "known: jpeg, png, gif,"));

  // The id must be exact; "jpg" does not find "jpeg". Here text() is compared, which lacks the
  // "invalid signature definition: " prefix that message() puts in front.
  std::vector<std::string> jpg = {"jpg"};
  auto e2 = select_signatures(build_signature_table(), jpg);
  ASSERT_FALSE(e2);
  std::string known;
  for (const auto& id : TABLE_IDS) known += (known.empty() ? "" : ", ") + id;
  EXPECT_EQ(e2.error().text(), "unknown signature jpg; known: " + known);

  // An empty request succeeds with an empty index. It does not fall back to the default set.
  auto none = select_signatures(build_signature_table(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->signatures.empty());
}

TEST(CarveError, TextsAndConversionToTheFileSystemError) {
  // The read would end at 116, six bytes past the region end of 110.
  EXPECT_EQ(CarveError::region_end(100, 16, 110).message(),
            "read of 16 bytes at offset 100 exceeds the region end 110");
  EXPECT_EQ(CarveError::structured_limit().message(), "structured format validation limit reached");
  EXPECT_EQ(CarveError::overflow().message(),
            "arithmetic overflow while interpreting on-disk values");

  // A plain message turns into a not-found error with its text unchanged, while the region error
  // below becomes Malformed and gains a prefix.
  auto m = carve_error_to_fs_error(CarveError::with_message("Not a carved object"));
  EXPECT_EQ(m, zephrin::fs::FsError::not_found("Not a carved object"));
  auto r = carve_error_to_fs_error(CarveError::region_end(100, 16, 110));
  EXPECT_EQ(r.kind(), zephrin::fs::FsError::Kind::Malformed);
  EXPECT_EQ(r.message(),
            "malformed carving: read of 16 bytes at offset 100 exceeds the region end 110");
  // Block and file system errors keep their identity through the conversion instead of being
  // flattened into a malformed-carving text.
  auto b = zephrin::block::BlockError::permission_denied();
  EXPECT_EQ(carve_error_to_fs_error(CarveError::block(b)), zephrin::fs::FsError(b));
  auto f = zephrin::fs::FsError::unsupported("x");
  EXPECT_EQ(carve_error_to_fs_error(CarveError::fs(f)), f);
  // Both prefixes stack: the conversion adds the outer one and the signature error brings its own.
  EXPECT_EQ(
      carve_error_to_fs_error(CarveError::invalid_signature("Signature worker stopped")).message(),
      "malformed carving: invalid signature definition: Signature worker stopped");
}

}  // namespace
}  // namespace zephrin::carve
