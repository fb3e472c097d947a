// E01 opening: every rule of the section grammar, the checksums and the
// budgets, each refusal with its text.
#include <gtest/gtest.h>

#include <functional>

#include "zephrin/image/ewf.h"
#include "zephrin/image/ewf_test_support.h"

namespace zephrin::image {
namespace {

using testing::ewf::ascii;
using testing::ewf::Bytes;
using testing::ewf::E01Builder;
using testing::ewf::get64;
using testing::ewf::open_error;
using testing::ewf::put32;
using testing::ewf::put64;
using testing::ewf::reseal_descriptor;
using testing::ewf::seal;
using testing::ewf::small_image;
using testing::ewf::zlib_compress;

// ---- opening: every rule of the grammar, the checksums and the budgets ----

struct Refusal {
  const char* what;
  // A function rather than the bytes, so each file is built only when its case runs.
  std::function<Bytes()> file;
  // The whole expected text, prefix included, because the comparison is for equality.
  std::string message;
};

// Builds the small image with the given layout, then lets the test patch it.
Bytes layout(const std::function<void(E01Builder&)>& items,
             const std::function<void(E01Builder&, Bytes&)>& patch = nullptr) {
  // The patch runs on the finished bytes and gets the builder too, so it can find sections by
  // name. Nothing is resealed after it: a patch that means to break a rule other than a checksum
  // has to reseal what it touched.
  E01Builder b = small_image();
  items(b);
  Bytes file = b.build();
  if (patch) patch(b, file);
  return file;
}

void standard(E01Builder& b) { b.standard(); }

// With no extra bytes the file is the 13-byte file header and one 76-byte descriptor, 89 bytes in
// all. That is one more than the 88 refused for its length, so the refusal comes from a later
// rule.
Bytes header_then_done(std::size_t extra) {
  E01Builder b;
  b.done();
  Bytes f = b.build();
  f.resize(f.size() + extra, 0);
  return f;
}

// The two prefixes of the refusal texts, and the chain rule's text.
const std::string M = "malformed EWF image: ";
const std::string U = "unsupported: ";
// Built from M, which must stay above it: strings at namespace scope in one file are initialised
// in the order they are declared.
const std::string CHAIN = M + "invalid section chain, overlap, gap or truncated next descriptor";

// File header and length.
std::vector<Refusal> file_header_refusals() {
  // The file with a byte after done has no volume either, but the expected text is about the
  // terminator, so that rule has to be applied before the one for a missing volume.
  return {
      {"88 bytes", [] { return Bytes(88, 0); }, M + "invalid EWF backing length"},
      {"only a done", [] { return header_then_done(0); }, M + "missing volume section"},
      {"a byte after done", [] { return header_then_done(1); },
       M + "invalid done terminator or trailing bytes"},
      {"Ex01 signature",
       [] {
         // The count of 8 is given because the signature ends in a zero byte, which a copy by
         // string length would drop.
         return layout(standard,
                       [](E01Builder&, Bytes& f) { std::copy_n("EVF2\r\n\x81\0", 8, f.begin()); });
       },
       U + "EWF-E01 physical media signature required (not Ex01/L01)"},
      {"L01 signature", [] { return layout(standard, [](E01Builder&, Bytes& f) { f[0] = 'L'; }); },
       U + "EWF-E01 physical media signature required (not Ex01/L01)"},
      {"segment 2", [] { return layout(standard, [](E01Builder&, Bytes& f) { f[9] = 2; }); },
       U + "EWF single segment 1 header required"},
      {"fields end not zero",
       [] { return layout(standard, [](E01Builder&, Bytes& f) { f[12] = 1; }); },
       U + "EWF single segment 1 header required"},
  };
}

// Descriptors.
std::vector<Refusal> descriptor_refusals() {
  // The patches rely on the descriptor's layout: the type name from byte 0, the next offset at 16,
  // the section size at 24, padding that must be zero, and the checksum at 72. A type may fill all
  // 16 bytes with no closing zero; such a name gets past the name rule and is refused only as
  // unknown.
  return {
      {"descriptor checksum",
       [] {
         // Changes the stored checksum itself and does not reseal, so the other fields remain
         // valid.
         return layout(standard,
                       [](E01Builder& b, Bytes& f) { f[b.offset_of("volume") + 72] ^= 1; });
       },
       M + "section descriptor checksum mismatch"},
      {"upper-case type",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           f[b.offset_of("volume")] = 'V';
           // With the checksum made good again, the capital letter is the only thing wrong with
           // the descriptor.
           reseal_descriptor(f, b.offset_of("volume"));
         });
       },
       M + "invalid section name or reserved bytes"},
      {"byte after the type's zero",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           // "volume" takes bytes 0 to 5 and its closing zero is byte 6, so byte 10 lies after the
           // end of the name.
           f[b.offset_of("volume") + 10] = 'x';
           reseal_descriptor(f, b.offset_of("volume"));
         });
       },
       M + "invalid section name or reserved bytes"},
      {"empty type",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           // Six is the length of "volume"; clearing it leaves the whole type field zero.
           std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(b.offset_of("volume")), 6, 0);
           reseal_descriptor(f, b.offset_of("volume"));
         });
       },
       M + "invalid section name or reserved bytes"},
      {"padding not zero",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           f[b.offset_of("volume") + 50] = 1;
           reseal_descriptor(f, b.offset_of("volume"));
         });
       },
       M + "invalid section name or reserved bytes"},
      {"16-character type",
       [] { return layout([](E01Builder& b) { b.raw("abcdefghijklmnop", Bytes(4, 0)).done(); }); },
       U + "EWF unsupported or misplaced section: abcdefghijklmnop"},
      {"next section",
       [] {
         return layout([](E01Builder& b) { b.volume().sectors(0, 4).raw("next", {}).done(); });
       },
       U + "EWF multipart segment requires verified inventory"},
      {"done of size 77",
       [] {
         return layout([](E01Builder& b) {
           // One more than the 76 bytes of a bare descriptor.
           b.done_size = 77;
           b.volume().sectors(0, 4).done();
         });
       },
       M + "invalid done terminator or trailing bytes"},
      {"done pointing elsewhere",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           // The file's length stays right, so the next offset alone causes the refusal.
           put64(f, b.offset_of("done") + 16, 0);
           reseal_descriptor(f, b.offset_of("done"));
         });
       },
       M + "invalid done terminator or trailing bytes"},
      {"section smaller than its descriptor",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           // One less than the descriptor's own 76 bytes, which a section's size includes.
           put64(f, b.offset_of("volume") + 24, 75);
           reseal_descriptor(f, b.offset_of("volume"));
         });
       },
       CHAIN},
      {"size and next disagree",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           const std::uint64_t p = b.offset_of("volume");
           // The size grows by one while the next offset stays, so the two name different ends for
           // the section.
           put64(f, p + 24, get64(f, p + 24) + 1);
           reseal_descriptor(f, p);
         });
       },
       CHAIN},
      {"next descriptor past the end",
       [] { return layout(standard, [](E01Builder&, Bytes& f) { f.pop_back(); }); }, CHAIN},
      {"next descriptor cut short",
       [] {
         // Leaves 75 of the 76 bytes of the table's descriptor. The fault shows at the section
         // before it, whose next offset points at a descriptor that no longer fits in the file.
         return layout(standard,
                       [](E01Builder& b, Bytes& f) { f.resize(b.offset_of("table") + 75); });
       },
       CHAIN},
      {"size overflows",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           // Added to any offset but zero, the largest 64-bit value wraps around. The text for
           // this has neither of the two prefixes.
           put64(f, b.offset_of("volume") + 24, ~std::uint64_t{0});
           reseal_descriptor(f, b.offset_of("volume"));
         });
       },
       "integer overflow"},
  };
}

// Budgets.
std::vector<Refusal> budget_refusals() {
  // Sizes are judged before contents. The body of 1,048,577 zero bytes is no zlib stream either,
  // but the expected text is about its size.
  return {
      {"empty header body",
       [] { return layout([](E01Builder& b) { b.raw("header", {}).done(); }); },
       M + "header section size exceeds budget"},
      {"header body over 1 MiB",
       [] { return layout([](E01Builder& b) { b.raw("header2", Bytes(1'048'577, 0)).done(); }); },
       M + "header2 section size exceeds budget"},
      {"volume of 1053 bytes",
       [] { return layout([](E01Builder& b) { b.raw("volume", Bytes(1053, 0)).done(); }); },
       M + "volume section size exceeds budget"},
      {"volume of 94 bytes",
       [] { return layout([](E01Builder& b) { b.raw("volume", Bytes(94, 0)).done(); }); },
       U + "EWF only supports modern 1052-byte E01 volume (no SMART/legacy)"},
      {"table over its budget",
       [] {
         return layout([](E01Builder& b) {
           // A table is only looked at directly after sectors, so ten filler bytes come first;
           // without them the refusal would be for a misplaced section.
           b.volume().raw("sectors", Bytes(10, 0)).raw("table", Bytes(262'165, 0)).done();
         });
       },
       M + "table section size exceeds budget"},
      {"hash of 37 bytes",
       [] {
         // A hash body is 36 bytes. One byte more breaks the budget, while 35 bytes pass it and
         // are refused later with another text; a digest body behaves the same way around 80.
         return layout(
             [](E01Builder& b) { b.volume().sectors(0, 4).raw("hash", Bytes(37, 0)).done(); });
       },
       M + "hash section size exceeds budget"},
      {"digest of 81 bytes",
       [] {
         return layout(
             [](E01Builder& b) { b.volume().sectors(0, 4).raw("digest", Bytes(81, 0)).done(); });
       },
       M + "digest section size exceeds budget"},
      {"fifth header",
       [] {
         return layout([](E01Builder& b) {
           // Four header sections are allowed, so the fifth is refused although its text equals
           // that of the accepted ones.
           for (int i = 0; i < 5; ++i) b.header("header", ascii("main\nc\nx\n"));
           b.volume().sectors(0, 4).done();
         });
       },
       U + "EWF acquisition header count budget exceeded"},
  };
}

// Adjacency of sectors, table and table2.
std::vector<Refusal> adjacency_refusals() {
  return {
      {"sectors then header",
       [] {
         return layout([](E01Builder& b) {
           // A header after the volume is misplaced as well, but after sectors the demand for a
           // table comes first and decides the text.
           b.volume().raw("sectors", Bytes(8, 0)).header("header", ascii("x")).done();
         });
       },
       M + "missing adjacent primary table"},
      {"table then done",
       [] {
         return layout([](E01Builder& b) {
           // The builder's sectors call also writes the table and its mirror; this leaves out the
           // mirror, so the table is followed by done.
           b.write_mirror = false;
           b.volume().sectors(0, 4).done();
         });
       },
       M + "missing adjacent table2 mirror"},
      {"mirror differs",
       [] {
         return layout([](E01Builder& b) {
           // Changes only the mirror. The primary table stays valid, so nothing but the comparison
           // of the two can find the difference.
           b.mirror_tweak = [](Bytes& t) { t[25] ^= 1; };
           b.volume().sectors(0, 4).done();
         });
       },
       M + "table2 mirror mismatch"},
      {"mirror one byte longer",
       [] {
         return layout([](E01Builder& b) {
           // The shared bytes are all equal here, so the lengths have to be compared too.
           b.mirror_tweak = [](Bytes& t) { t.push_back(0); };
           b.volume().sectors(0, 4).done();
         });
       },
       M + "table2 mirror mismatch"},
      {"empty sectors",
       [] { return layout([](E01Builder& b) { b.volume().raw("sectors", {}).done(); }); },
       M + "empty sectors section"},
  };
}

// Placement.
std::vector<Refusal> placement_refusals() {
  // Tables are read as part of the sectors section before them, so one that turns up anywhere else
  // counts as misplaced. "volume" and "disk" fill the same single place, which is why a disk after
  // a volume is refused like a second volume.
  return {
      {"table2 without a table",
       [] { return layout([](E01Builder& b) { b.volume().raw("table2", Bytes(32, 0)).done(); }); },
       U + "EWF unsupported or misplaced section: table2"},
      {"table without sectors",
       [] { return layout([](E01Builder& b) { b.volume().raw("table", Bytes(32, 0)).done(); }); },
       U + "EWF unsupported or misplaced section: table"},
      {"second volume",
       [] { return layout([](E01Builder& b) { b.volume().volume().sectors(0, 4).done(); }); },
       U + "EWF unsupported or misplaced section: volume"},
      {"disk after volume",
       [] { return layout([](E01Builder& b) { b.volume().volume("disk").sectors(0, 4).done(); }); },
       U + "EWF unsupported or misplaced section: disk"},
      {"header after volume",
       [] { return layout([](E01Builder& b) { b.volume().header("header", ascii("x")).done(); }); },
       U + "EWF unsupported or misplaced section: header"},
      {"sectors before volume",
       [] { return layout([](E01Builder& b) { b.sectors(0, 4).volume().done(); }); },
       U + "EWF unsupported or misplaced section: sectors"},
      {"second data, after the stored hash",
       [] {
         return layout([](E01Builder& b) {
           // A data section may stand before or after the stored hash, but only once; the hash in
           // between does not allow another.
           b.volume().sectors(0, 4).data_section().hash(Bytes(16, 1)).data_section().done();
         });
       },
       U + "EWF unsupported or misplaced section: data"},
      {"second data, back to back",
       [] {
         return layout(
             [](E01Builder& b) { b.volume().sectors(0, 4).data_section().data_section().done(); });
       },
       U + "EWF unsupported or misplaced section: data"},
      {"sectors after data",
       [] {
         return layout([](E01Builder& b) {
           // All four chunks are covered by now, and the data section has closed the list of
           // sectors, so the eight bytes are never examined as chunk data.
           b.volume().sectors(0, 4).data_section().raw("sectors", Bytes(8, 0)).done();
         });
       },
       U + "EWF unsupported or misplaced section: sectors"},
      {"sectors after digest",
       [] {
         return layout([](E01Builder& b) {
           // A stored digest closes the list of sectors just as a data section does.
           b.volume()
               .sectors(0, 4)
               .digest(Bytes(16, 1), Bytes(20, 1))
               .raw("sectors", Bytes(8, 0))
               .done();
         });
       },
       U + "EWF unsupported or misplaced section: sectors"},
      {"digest before full coverage",
       [] {
         return layout([](E01Builder& b) {
           // Only chunks 0 and 1 are covered when the digest is reached. The other two follow
           // later in the file, but coverage is judged at the digest's own position.
           b.volume().sectors(0, 2).digest(Bytes(16, 1), Bytes(20, 1)).sectors(2, 2).done();
         });
       },
       M + "stored hash before complete chunks"},
      {"unknown section",
       [] { return layout([](E01Builder& b) { b.raw("xheader", Bytes(4, 0)).done(); }); },
       U + "EWF unsupported or misplaced section: xheader"},
  };
}

// Coverage.
std::vector<Refusal> coverage_refusals() {
  return {
      {"data before full coverage",
       [] {
         return layout(
             [](E01Builder& b) { b.volume().sectors(0, 2).data_section().sectors(2, 2).done(); });
       },
       M + "data section before complete chunk coverage"},
      {"data differs from volume",
       [] {
         return layout([](E01Builder& b) {
           Bytes v = b.volume_body();
           // The body is not resealed after this change, and the expected text is still the
           // mismatch with the volume, not a checksum error.
           v[100] ^= 1;
           b.volume().sectors(0, 4).raw("data", v).done();
         });
       },
       M + "volume/data metadata mismatch"},
      {"data after the stored hash differs from volume",
       [] {
         return layout([](E01Builder& b) {
           Bytes v = b.volume_body();
           v[100] ^= 1;
           // The comparison with the volume also holds for a data section that comes after the
           // stored hash.
           b.volume().sectors(0, 4).hash(Bytes(16, 1)).raw("data", v).done();
         });
       },
       M + "volume/data metadata mismatch"},
      {"hash before the chunks",
       [] {
         // No chunk is covered yet. A hash with no volume at all gets this same text, not the one
         // for a missing volume, because the hash is reached before done.
         return layout([](E01Builder& b) { b.volume().hash(Bytes(16, 1)).sectors(0, 4).done(); });
       },
       M + "stored hash before complete chunks"},
      {"hash without a volume",
       [] { return layout([](E01Builder& b) { b.hash(Bytes(16, 1)).done(); }); },
       M + "stored hash before complete chunks"},
      {"done before full coverage",
       [] { return layout([](E01Builder& b) { b.volume().sectors(0, 3).done(); }); },
       M + "missing done/section budget or incomplete chunk coverage"},
      {"done without a volume",
       [] { return layout([](E01Builder& b) { b.header("header", ascii("x")).done(); }); },
       M + "missing volume section"},
  };
}

// Stored digests.
std::vector<Refusal> stored_digest_refusals() {
  return {
      {"second hash",
       [] {
         return layout([](E01Builder& b) {
           // The two hashes are equal and still refused: the rule counts sections and does not
           // compare values.
           b.volume().sectors(0, 4).hash(Bytes(16, 1)).hash(Bytes(16, 1)).done();
         });
       },
       M + "duplicate stored hash/digest section"},
      {"second digest",
       [] {
         return layout([](E01Builder& b) {
           b.volume()
               .sectors(0, 4)
               .digest(Bytes(16, 1), Bytes(20, 1))
               .digest(Bytes(16, 1), Bytes(20, 1))
               .done();
         });
       },
       M + "duplicate stored hash/digest section"},
      {"hash of 35 bytes",
       [] {
         // Within the budget of 36 but one byte short; the size must be exact.
         return layout(
             [](E01Builder& b) { b.volume().sectors(0, 4).raw("hash", Bytes(35, 0)).done(); });
       },
       M + "invalid hash body size"},
      {"digest of 79 bytes",
       [] {
         return layout(
             [](E01Builder& b) { b.volume().sectors(0, 4).raw("digest", Bytes(79, 0)).done(); });
       },
       M + "invalid digest body size or padding"},
      {"digest padding",
       [] {
         return layout([](E01Builder& b) {
           Bytes d(80, 0);
           d[0] = 1;
           // The two digests take 16 + 20 = 36 bytes, so byte 50 falls in the padding before the
           // checksum.
           d[50] = 1;
           // The length given includes the four checksum bytes at the end. Sealing leaves the
           // padding as the only broken rule.
           seal(d, 0, 80);
           b.volume().sectors(0, 4).raw("digest", d).done();
         });
       },
       M + "invalid digest body size or padding"},
      {"hash checksum",
       [] {
         return layout([](E01Builder& b) { b.volume().sectors(0, 4).hash(Bytes(16, 1)).done(); },
                       [](E01Builder& b, Bytes& f) { f[b.offset_of("hash") + 76 + 20] ^= 1; });
       },
       M + "hash checksum mismatch"},
      {"digest checksum",
       [] {
         return layout(
             [](E01Builder& b) {
               b.volume().sectors(0, 4).digest(Bytes(16, 1), Bytes(20, 2)).done();
             },
             [](E01Builder& b, Bytes& f) { f[b.offset_of("digest") + 76 + 5] ^= 1; });
       },
       M + "digest checksum mismatch"},
      {"hash and digest disagree",
       [] {
         return layout([](E01Builder& b) {
           // The 16-byte value is recorded from the digest section first, as all ones; the hash
           // section then brings all threes for the same value. Equal bytes would be accepted
           // here.
           b.volume().sectors(0, 4).digest(Bytes(16, 1), Bytes(20, 2)).hash(Bytes(16, 3)).done();
         });
       },
       M + "conflicting stored digest"},
  };
}

// Volume and table through the chain.
std::vector<Refusal> body_refusals() {
  return {
      {"volume checksum",
       [] {
         // The body starts 76 bytes after the descriptor, so this breaks the volume's own checksum
         // and leaves the descriptor's intact.
         return layout(standard,
                       [](E01Builder& b, Bytes& f) { f[b.offset_of("volume") + 76 + 30] ^= 1; });
       },
       M + "volume checksum mismatch"},
      {"table entry outside the sectors",
       [] {
         return layout([](E01Builder& b) { b.volume().sectors(0, 4).done(); },
                       [](E01Builder& b, Bytes& f) {
                         const std::uint64_t t = b.offset_of("table") + 76;
                         // Entries of four bytes start after the table's 24-byte head, so + 12 is
                         // the fourth, for chunk 3. Its new offset lies far beyond the end of this
                         // small file.
                         put32(f, t + 24 + 12, 0x7FFF'FFF0);
                         // Covers four entries of four bytes and their checksum, 20 bytes. The
                         // mirror is left as it was and now differs from the table, but the
                         // expected text is about the range, so entries are checked before the
                         // mirror is compared.
                         seal(f, t + 24, 4 * 4 + 4);
                       });
       },
       M + "chunk range outside preceding sectors or non-increasing"},
  };
}

// Header contents.
std::vector<Refusal> header_text_refusals() {
  // Failures while inflating are reported as I/O errors, without the prefix for malformed images;
  // that prefix returns once the text has been inflated and is being decoded.
  return {
      {"header that is not zlib",
       [] { return layout([](E01Builder& b) { b.raw("header", ascii("plain text")).done(); }); },
       "I/O error: EWF invalid zlib stream/checksum"},
      {"header with bytes after its stream",
       [] {
         return layout([](E01Builder& b) {
           Bytes z = zlib_compress(ascii("main\nc\nx\n"));
           // The stream itself is complete and valid; the section must end where the stream ends.
           z.push_back(0);
           b.raw("header", z).done();
         });
       },
       "I/O error: EWF zlib stream incomplete, trailing data or invalid decoded length"},
      {"header inflating past 1 MiB",
       [] {
         // One byte over 1 MiB after inflating. A run of equal letters compresses to very little,
         // so the section passes its size budget and the limit on the decoded length is what
         // refuses it.
         return layout([](E01Builder& b) { b.header("header", Bytes(1'048'577, 'a')).done(); });
       },
       "I/O error: EWF zlib stream incomplete, trailing data or invalid decoded length"},
      {"UTF-16 header with an odd byte count",
       [] {
         return layout([](E01Builder& b) {
           b.header("header", ascii("main\nc\nx\n"))
               .header("header2", Bytes{0xFF, 0xFE, 'a'})
               .done();
         });
       },
       M + "invalid UTF-16 acquisition header"},
  };
}

TEST(EwfOpen, RefusesWithTheRuleText) {
  // A new group of refusals runs only if it is listed here. The check does not stop at a failure,
  // so one run reports every case that differs, each by its name.
  for (const auto& group : {file_header_refusals(), descriptor_refusals(), budget_refusals(),
                            adjacency_refusals(), placement_refusals(), coverage_refusals(),
                            stored_digest_refusals(), body_refusals(), header_text_refusals()})
    for (const auto& c : group) EXPECT_EQ(open_error(c.file()), c.message) << c.what;
}

}  // namespace
}  // namespace zephrin::image
