/*
 * Tests the E01 reader from opening to reading, mostly on images put together in memory. A test
 * sets options on a builder, appends sections, builds the bytes and hands them to the reader as a
 * block source; it then compares the image's fields, its data or the exact error text. Damaged
 * images are made by patching the finished bytes and resealing the checksums that are not under
 * test, so that the intended rule is the one that fails. A counting source shows which stored
 * chunks are fetched, which is how caching and locking are observed. Two tests go outside memory:
 * one runs the ewf command-line tools, the other loads an image from the fixture directory.
 */
#include "zephrin/image/ewf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "zephrin/block/memory.h"
#include "zephrin/block/read.h"
#include "zephrin/image/ewf_inflate.h"
#include "zephrin/image/ewf_test_support.h"
#include "zephrin/image/image_test_support.h"

namespace zephrin::image {
namespace {

using ewftest::ascii;
using ewftest::Bytes;
using ewftest::E01Builder;
using ewftest::put32;
using ewftest::put64;
using ewftest::reseal_descriptor;
using ewftest::seal;
using ewftest::utf16_bom;
using ewftest::zlib_compress;
using image_testing::CountingHook;
using zephrin::block::BlockSource;
using zephrin::block::SharedSource;

// Serves as the image's name. The bytes are passed separately as a source, and the tests expect
// this text back as the description and as the one segment.
constexpr const char* kPath = "/cases/disk.E01";

// Deterministic bytes that deflate cannot shrink much.
Bytes noise(std::size_t n, std::uint32_t seed) {
  // The same size and seed give the same bytes on each run. The + 1 keeps seed 0 from producing
  // state 0, where the shifts and xors below would stay at zero for good.
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// Three full 32 KiB chunks and a 4 KiB one; chunk 1 is zeros and compressed.
E01Builder small_image() {
  // 102,400 bytes, or 200 sectors. The default mix of raw and compressed chunks lets one image
  // cover both storage forms, and a test can replace the compression rule before it appends
  // sections.
  E01Builder b;
  Bytes data = noise(3 * 32768 + 4096, 7);
  std::fill(data.begin() + 32768, data.begin() + 65536, 0);
  b.set_data(std::move(data));
  b.compress = [](std::uint64_t k) { return k == 1; };
  return b;
}

SharedSource memory(Bytes bytes) {
  return std::make_shared<zephrin::block::MemorySource>(std::move(bytes));
}

ImageResult<std::shared_ptr<const EwfImage>> open_bytes(Bytes bytes) {
  return ewf_reader_open(memory(std::move(bytes)), kPath);
}

// Success gives the text "opened", so a file that should have been refused shows up as a plain
// string mismatch in the case that built it.
std::string open_error(Bytes bytes) {
  auto r = open_bytes(std::move(bytes));
  return r ? std::string("opened") : r.error().message();
}

// A failed read is reported here and then returned as empty bytes, so the caller's comparison
// fails too instead of dereferencing an error.
Bytes read_all(const BlockSource& s, std::uint64_t offset, std::uint64_t n) {
  auto r = zephrin::block::read_exact_at(s, offset, n);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : Bytes{};
}

// Calls the source's own read with a buffer of the full length, so bounds and request-size errors
// are the ones the image itself returns. A read that succeeds gives "read", which matches no
// expected error.
std::string read_error(const BlockSource& s, std::uint64_t offset, std::uint64_t n) {
  Bytes buf(n);
  auto r = s.read_at(offset, buf);
  return r ? std::string("read") : r.error().message();
}

// A backing source that counts reads per offset and can be slowed or made
// to throw, so tests can watch what the reader fetches.
class ProbeSource final : public BlockSource {
 public:
  explicit ProbeSource(Bytes bytes) : inner_(std::move(bytes)) {}
  kld::base::Uuid id() const override { return inner_.id(); }
  std::uint64_t len() const override { return inner_.len(); }
  const zephrin::block::BlockGeometry& geometry() const override { return inner_.geometry(); }
  std::string description() const override { return "probe"; }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    {
      // The lock covers the counter and is released before any delay, so a slowed read in one
      // thread doesn't hold up the others here. Waiting seen in a test then comes from the reader.
      std::lock_guard g(mutex_);
      // Counted before the throw below, so a read that fails abnormally is recorded as well.
      ++reads_[offset];
    }
    if (throw_reads.load()) throw std::runtime_error("backing failed abnormally");
    if (auto ms = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return inner_.read_at(offset, buf);
  }
  // Counts the requests that began exactly at this offset. A larger read that merely covers it
  // isn't included, so callers pass the stored offset of a chunk. An offset not asked for gives 0.
  int reads_at(std::uint64_t offset) const {
    std::lock_guard g(mutex_);
    auto it = reads_.find(offset);
    return it == reads_.end() ? 0 : it->second;
  }
  // Atomic because a test changes these after the image is open, while reader threads may be
  // looking at them.
  std::atomic<int> delay_ms{0};
  std::atomic<bool> throw_reads{false};

 private:
  zephrin::block::MemorySource inner_;
  // The lock and the map change inside const methods, because reading a source is a const
  // operation.
  mutable std::mutex mutex_;
  mutable std::map<std::uint64_t, int> reads_;
};

// ---- the builder agrees with the independent tools ----

TEST(EwfBuilder, IndependentToolsReadItsImages) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time from writing over each other's files.
  const fs::path dir = fs::temp_directory_path() / fmt::format("kld-ewf-{}", ::getpid());
  fs::create_directories(dir);
  for (int variant = 0; variant < 3; ++variant) {
    // Variant 0 has relative table offsets, variant 1 absolute ones, and variant 2 goes back to
    // relative with the other zlib layout.
    const bool relative = variant != 1;
    E01Builder b = small_image();
    b.relative_base = relative;
    b.stored_zlib = variant == 2;  // the layout of the pinned digest
    b.standard();
    const Bytes file = b.build();
    const fs::path img = dir / "built.E01";
    std::FILE* out_file = std::fopen(img.c_str(), "wb");
    ASSERT_NE(out_file, nullptr);
    std::fwrite(file.data(), 1, file.size(), out_file);
    std::fclose(out_file);
    // Exit status 0 means that the tool accepted the file. This guards the rest of the tests: a
    // builder and a reader that shared one misunderstanding of the format would still agree with
    // each other.
    EXPECT_EQ(std::system(fmt::format("ewfverify -q '{}' > /dev/null 2>&1", img.string()).c_str()),
              0);
    const fs::path out = dir / "out";
    ASSERT_EQ(std::system(fmt::format("ewfexport -u -q -f raw -t '{}' '{}' > /dev/null 2>&1",
                                      out.string(), img.string())
                              .c_str()),
              0);
    // The export is compared byte for byte with the builder's data, which checks the mapping of
    // chunks and not just the checksums.
    std::ifstream in(out.string() + ".raw", std::ios::binary);
    Bytes exported((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(exported, b.data()) << "variant " << variant;
    // Both outputs go before the next round, so a later variant can't be compared with an export
    // left by an earlier one.
    fs::remove(out.string() + ".raw");
    fs::remove(out.string() + ".raw.info");
  }
  fs::remove_all(dir);
}

// ---- opening: what the image says about itself ----

TEST(EwfOpen, AssemblesTheImageInfo) {
  E01Builder b = small_image();
  b.standard();
  auto image = open_bytes(b.build());
  ASSERT_TRUE(image) << image.error().message();
  const EwfImage& e = **image;
  const ImageInfo& i = e.info();
  EXPECT_EQ(i.format, ImageFormat::Ewf);
  EXPECT_EQ(i.variant, "E01 (EnCase/FTK)");
  EXPECT_EQ(i.segments, std::vector<std::string>{kPath});
  EXPECT_TRUE(i.warnings.empty());
  EXPECT_EQ(i.compression, "deflate");
  EXPECT_EQ(i.details, "fixed disk");
  // No set identifier was given to the builder, so the field is absent and not a string of zeros.
  EXPECT_FALSE(i.identifier);
  // The stored MD5 is the real one of the data, while the stored SHA-1 is twenty bytes of 0x5a.
  // That the image still opens shows that stored digests are passed on and not compared with the
  // data.
  EXPECT_EQ(i.stored_md5, to_hex_lower(ewftest::md5_of(b.data())));
  EXPECT_EQ(i.stored_sha1, "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
  EXPECT_EQ(i.block_size, 32768u);
  EXPECT_EQ(i.size, b.logical_size());
  EXPECT_EQ(i.logical_sector_size, 512u);
  ASSERT_TRUE(i.acquisition);
  // The first section with a field wins: header2, in UTF-16.
  EXPECT_EQ(i.acquisition->case_number, "Case 1");
  EXPECT_EQ(i.acquisition->evidence_number, "EV 2");
  EXPECT_EQ(i.acquisition->description, "Desc");
  EXPECT_EQ(i.acquisition->model, "Model");
  EXPECT_EQ(i.acquisition->acquisition_date, "2023-11-14T22:13:20.000000Z");
  EXPECT_EQ(i.acquisition->system_date, "2023-11-14T22:15:00.000000Z");

  EXPECT_EQ(e.len(), b.logical_size());
  EXPECT_FALSE(e.is_empty());
  EXPECT_EQ(e.geometry(), (zephrin::block::BlockGeometry{512, std::nullopt, 0}));
  EXPECT_EQ(e.description(), kPath);
  ASSERT_EQ(e.chunks().size(), 4u);
  EXPECT_TRUE(e.chunks()[1].compressed);
  // The last chunk is raw: its 4,096 logical bytes are followed by a 4-byte checksum that counts
  // as stored length.
  EXPECT_EQ(e.chunks()[3].stored_length, 4096u + 4);
  // Chunk data begins right after the 76-byte descriptor of its sectors section.
  EXPECT_EQ(e.chunks()[0].offset, b.offset_of("sectors") + 76);
}

TEST(EwfOpen, InfoVariants) {
  {  // Raw chunks only, removable, a set identifier, no stored digests.
    E01Builder b = small_image();
    b.compress = [](std::uint64_t) { return false; };
    // Has to come before the volume body is made, since the identifier is part of that body. The
    // byte values run from 0xA0 to 0xAF so that each position can be recognised in the text.
    for (std::uint8_t i = 0; i < 16; ++i) b.set_identifier[i] = static_cast<std::uint8_t>(0xA0 + i);
    Bytes vol = b.volume_body(0);
    b.raw("volume", vol).sectors(0, 4).done();
    auto image = open_bytes(b.build());
    ASSERT_TRUE(image) << image.error().message();
    const ImageInfo& i = (*image)->info();
    EXPECT_EQ(i.compression, "none");
    EXPECT_EQ(i.details, "removable disk");
    // The first three groups are stored with the low byte first, so A0 A1 A2 A3 prints as
    // a3a2a1a0. The last eight bytes keep their stored order.
    EXPECT_EQ(i.identifier, "a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf");
    EXPECT_FALSE(i.stored_md5);
    EXPECT_FALSE(i.stored_sha1);
    EXPECT_FALSE(i.acquisition);
  }
  {  // Headers without a field leave the acquisition absent; an all-zero MD5 is ignored.
    E01Builder b = small_image();
    // The first header has a column with a blank value and the second has no category line.
    // Neither yields a field, and neither is an error.
    b.header("header", ascii("1\nmain\nc\tn\n\t \n")).header("header", ascii("no category\n"));
    b.volume().sectors(0, 4).hash(Bytes(16, 0)).done();
    auto image = open_bytes(b.build());
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_FALSE((*image)->info().acquisition);
    EXPECT_FALSE((*image)->info().stored_md5);
  }
  {  // A later header is still inflated and decoded, but only the first with a field is parsed.
    E01Builder b = small_image();
    // The first header has an empty value, so the search goes on to the second. The third also has
    // a value but comes too late, and the result is "first".
    b.header("header", ascii("main\nc\n\n"))
        .header("header", ascii("main\nc\tn\nfirst\t\n"))
        .header("header2", utf16_bom("main\nc\nsecond\n"));
    b.volume("disk").sectors(0, 4).done();
    auto image = open_bytes(b.build());
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_TRUE((*image)->info().acquisition);
    EXPECT_EQ((*image)->info().acquisition->case_number, "first");
  }
  {  // Description: invalid UTF-8 in the path shows as U+FFFD; the segment keeps the path.
    E01Builder b = small_image();
    b.standard();
    // The path is a byte string that need not be UTF-8. The text for display has the bad byte
    // replaced by the three bytes of U+FFFD, while the segment keeps the original so that it still
    // names the file.
    auto image = ewf_reader_open(memory(b.build()), "/cases/bad\xff.E01");
    ASSERT_TRUE(image);
    EXPECT_EQ((*image)->description(), "/cases/bad\xef\xbf\xbd.E01");
    EXPECT_EQ((*image)->info().segments[0], "/cases/bad\xff.E01");
  }
}

TEST(EwfOpen, SetIdentifierAndStoredDigestTexts) {
  const std::array<std::uint8_t, 16> id{0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xC0, 0xC1,
                                        0xD0, 0xD1, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5};
  // Shows the byte order with irregular input: groups of four, two and two bytes are reversed,
  // then two and six bytes are printed as stored.
  EXPECT_EQ(format_set_identifier(id), "a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5");

  std::optional<std::string> text;
  // All-zero bytes mean that no digest was stored: they succeed and leave the text unset.
  EXPECT_TRUE(record_stored_digest(text, Bytes(16, 0)));
  EXPECT_FALSE(text);
  EXPECT_TRUE(record_stored_digest(text, Bytes{0x01, 0xAB}));
  EXPECT_EQ(text, "01ab");
  // A digest may be recorded twice if it is the same, as happens when both a hash and a digest
  // section carry the MD5. Zeros after a real value don't clear it.
  EXPECT_TRUE(record_stored_digest(text, Bytes{0x01, 0xAB}));
  EXPECT_TRUE(record_stored_digest(text, Bytes{0, 0}));
  // One differing byte against the text already recorded is a conflict, whichever section came
  // first.
  auto conflict = record_stored_digest(text, Bytes{0x01, 0xAC});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "malformed EWF image: conflicting stored digest");
}

TEST(EwfOpen, AcceptedLayouts) {
  const struct {
    const char* what;
    std::function<void(E01Builder&)> layout;
  } cases[] = {
      {"absolute table offsets",
       [](E01Builder& b) {
         // Options are set before the sections that depend on them are appended.
         b.relative_base = false;
         b.standard();
       }},
      {"disk, then hash before digest",
       [](E01Builder& b) {
         // Both sections carry the same MD5, so the second one confirms the first. The refusal
         // cases below give them different values.
         const Bytes md5 = ewftest::md5_of(b.data());
         b.volume("disk").sectors(0, 4).hash(md5).digest(md5, Bytes(20, 1)).done();
       }},
      {"no data, hash or digest", [](E01Builder& b) { b.volume().sectors(0, 4).done(); }},
      {"three sectors groups",
       [](E01Builder& b) {
         // Groups of one, two and one chunks, each with its own tables. The chunk number has to
         // run on from one table to the next, or the lengths and the data read back would be
         // wrong.
         b.volume().sectors(0, 1).sectors(1, 2).sectors(3, 1).data_section().done();
       }},
      {"four headers",
       [](E01Builder& b) {
         // Four headers are the most that is allowed; a fifth is refused in the cases below.
         for (int i = 0; i < 4; ++i) b.header("header", ascii("main\nc\nx\n"));
         b.volume().sectors(0, 4).done();
       }},
      {"done of size 76",
       [](E01Builder& b) {
         // 76 is the size of the descriptor with no body. One byte more is refused below.
         b.done_size = 76;
         b.volume().sectors(0, 4).done();
       }},
  };
  for (const auto& c : cases) {
    E01Builder b = small_image();
    c.layout(b);
    auto image = open_bytes(b.build());
    ASSERT_TRUE(image) << c.what << ": " << image.error().message();
    // Reading the whole image back proves that the layout was mapped correctly and not just
    // accepted.
    EXPECT_EQ(read_all(**image, 0, b.logical_size()), b.data()) << c.what;
  }
}

// ---- opening: every rule of the grammar, the checksums and the budgets ----

struct Refusal {
  // The file is a function, not bytes, so an image is built when its case runs and released
  // afterwards. Otherwise the table would hold more than a hundred images at once.
  const char* what;
  std::function<Bytes()> file;
  std::string message;
};

// Builds the small image with the given layout, then lets the test patch it.
Bytes layout(const std::function<void(E01Builder&)>& items,
             const std::function<void(E01Builder&, Bytes&)>& patch = nullptr) {
  // The patch runs on the finished bytes and also gets the builder, whose recorded section offsets
  // tell it where to write. A patch that changes a checksummed range without resealing it tests
  // the checksum instead of the field.
  E01Builder b = small_image();
  items(b);
  Bytes file = b.build();
  if (patch) patch(b, file);
  return file;
}

// Gives the member call a plain function form, so it can be passed to the layout helper by name.
void standard(E01Builder& b) { b.standard(); }

// A 13-byte file header and a 76-byte done make 89 bytes, the shortest file that gets as far as
// the section rules. The case with 88 bytes fails on length alone, and one extra byte here trips
// the rule on trailing data.
Bytes header_then_done(std::size_t extra) {
  E01Builder b;
  b.done();
  Bytes f = b.build();
  f.resize(f.size() + extra, 0);
  return f;
}

TEST(EwfOpen, RefusesWithTheRuleText) {
  const std::string M = "malformed EWF image: ";
  const std::string U = "unsupported: ";
  const std::string chain = M + "invalid section chain, overlap, gap or truncated next descriptor";
  const Refusal cases[] = {
      // File header and length.
      {"88 bytes", [] { return Bytes(88, 0); }, M + "invalid EWF backing length"},
      {"only a done", [] { return header_then_done(0); }, M + "missing volume section"},
      {"a byte after done", [] { return header_then_done(1); },
       M + "invalid done terminator or trailing bytes"},
      {"Ex01 signature",
       [] {
         // The file header has no checksum to renew, so this patch and the next three simply
         // overwrite bytes.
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
      // Descriptors.
      {"descriptor checksum",
       [] {
         // The last four bytes of a descriptor, 72 to 75, are its checksum. It is left wrong here,
         // while the cases that follow reseal the descriptor to reach the rule behind it.
         return layout(standard,
                       [](E01Builder& b, Bytes& f) { f[b.offset_of("volume") + 72] ^= 1; });
       },
       M + "section descriptor checksum mismatch"},
      {"upper-case type",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           f[b.offset_of("volume")] = 'V';
           reseal_descriptor(f, b.offset_of("volume"));
         });
       },
       M + "invalid section name or reserved bytes"},
      {"byte after the type's zero",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           // The name takes six bytes and ends with a zero at byte 6. The rest of the 16-byte
           // field must be zero too, so byte 10 breaks the rule though the name still reads the
           // same.
           f[b.offset_of("volume") + 10] = 'x';
           reseal_descriptor(f, b.offset_of("volume"));
         });
       },
       M + "invalid section name or reserved bytes"},
      {"empty type",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           // Clears the six letters, which leaves a name of length zero.
           std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(b.offset_of("volume")), 6, 0);
           reseal_descriptor(f, b.offset_of("volume"));
         });
       },
       M + "invalid section name or reserved bytes"},
      {"padding not zero",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           // Byte 50 lies between the size field, which ends at byte 31, and the checksum at byte
           // 72.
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
           // A done has no body, so a size one above the descriptor's own 76 bytes is refused.
           b.done_size = 77;
           b.volume().sectors(0, 4).done();
         });
       },
       M + "invalid done terminator or trailing bytes"},
      {"done pointing elsewhere",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           // Bytes 16 to 23 of a descriptor hold the offset of the next one. In the final section
           // this field is checked as well, and 0 is not accepted.
           put64(f, b.offset_of("done") + 16, 0);
           reseal_descriptor(f, b.offset_of("done"));
         });
       },
       M + "invalid done terminator or trailing bytes"},
      {"section smaller than its descriptor",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           // Bytes 24 to 31 hold the section size, which includes the descriptor. 75 would make
           // the length of the body negative.
           put64(f, b.offset_of("volume") + 24, 75);
           reseal_descriptor(f, b.offset_of("volume"));
         });
       },
       chain},
      {"size and next disagree",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           const std::uint64_t p = b.offset_of("volume");
           // The size grows by one while the next offset stays, so the two ways of finding the end
           // of the section differ by a byte. Both fields must agree.
           put64(f, p + 24, *kld::base::le64(f, p + 24) + 1);
           reseal_descriptor(f, p);
         });
       },
       chain},
      {"next descriptor past the end",
       [] { return layout(standard, [](E01Builder&, Bytes& f) { f.pop_back(); }); }, chain},
      {"next descriptor cut short",
       [] {
         return layout(standard,
                       [](E01Builder& b, Bytes& f) { f.resize(b.offset_of("table") + 75); });
       },
       chain},
      {"size overflows",
       [] {
         return layout(standard, [](E01Builder& b, Bytes& f) {
           // Adding this size to the section's offset doesn't fit in 64 bits. It is reported as an
           // overflow, not as a broken chain.
           put64(f, b.offset_of("volume") + 24, ~std::uint64_t{0});
           reseal_descriptor(f, b.offset_of("volume"));
         });
       },
       "integer overflow"},
      // Budgets.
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
           // 262,165 is one byte more than the largest table, 24 + 4 x 65,534 + 4. The sectors
           // section is there to put the table in a valid place; its ten bytes are not decoded
           // when the image is opened.
           b.volume().raw("sectors", Bytes(10, 0)).raw("table", Bytes(262'165, 0)).done();
         });
       },
       M + "table section size exceeds budget"},
      {"hash of 37 bytes",
       [] {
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
           // The headers are valid on their own, so the count is what refuses the file.
           for (int i = 0; i < 5; ++i) b.header("header", ascii("main\nc\nx\n"));
           b.volume().sectors(0, 4).done();
         });
       },
       U + "EWF acquisition header count budget exceeded"},
      // Adjacency of sectors, table and table2.
      {"sectors then header",
       [] {
         return layout([](E01Builder& b) {
           // The eight bytes are never read as a chunk: the section after sectors has to be a
           // table, and the header there ends the open.
           b.volume().raw("sectors", Bytes(8, 0)).header("header", ascii("x")).done();
         });
       },
       M + "missing adjacent primary table"},
      {"table then done",
       [] {
         return layout([](E01Builder& b) {
           // Without the mirror the table is followed directly by done.
           b.write_mirror = false;
           b.volume().sectors(0, 4).done();
         });
       },
       M + "missing adjacent table2 mirror"},
      {"mirror differs",
       [] {
         return layout([](E01Builder& b) {
           // Byte 25 is inside the first table entry. The tweak touches the mirror alone, so the
           // primary table still parses.
           b.mirror_tweak = [](Bytes& t) { t[25] ^= 1; };
           b.volume().sectors(0, 4).done();
         });
       },
       M + "table2 mirror mismatch"},
      {"mirror one byte longer",
       [] {
         return layout([](E01Builder& b) {
           // The content up to the primary's length is the same, so the extra byte shows that the
           // lengths are compared too.
           b.mirror_tweak = [](Bytes& t) { t.push_back(0); };
           b.volume().sectors(0, 4).done();
         });
       },
       M + "table2 mirror mismatch"},
      {"empty sectors",
       [] { return layout([](E01Builder& b) { b.volume().raw("sectors", {}).done(); }); },
       M + "empty sectors section"},
      // Placement.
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
      {"data after hash",
       [] {
         return layout([](E01Builder& b) {
           // The hash section comes after the chunks are complete, so the position of data after
           // it is what is wrong.
           b.volume().sectors(0, 4).hash(Bytes(16, 1)).data_section().done();
         });
       },
       U + "EWF unsupported or misplaced section: data"},
      {"sectors after digest",
       [] {
         return layout([](E01Builder& b) {
           // Coverage is already complete here. Once a stored digest has been seen, no more
           // sectors are accepted.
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
           // Two of four chunks are mapped when the digest arrives. The other two follow, but a
           // digest can't come before the data it describes.
           b.volume().sectors(0, 2).digest(Bytes(16, 1), Bytes(20, 1)).sectors(2, 2).done();
         });
       },
       M + "stored hash before complete chunks"},
      {"unknown section",
       [] { return layout([](E01Builder& b) { b.raw("xheader", Bytes(4, 0)).done(); }); },
       U + "EWF unsupported or misplaced section: xheader"},
      // Coverage.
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
           // None of the volume's field rules looks at byte 100, so the difference is caught by
           // comparing the whole body with the stored volume.
           v[100] ^= 1;
           b.volume().sectors(0, 4).raw("data", v).done();
         });
       },
       M + "volume/data metadata mismatch"},
      {"hash before the chunks",
       [] {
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
      // Stored digests.
      {"second hash",
       [] {
         return layout([](E01Builder& b) {
           // The two hashes are equal, so this isn't a conflict of values: a second section of the
           // same kind is refused in itself.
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
           // Byte 50 is in the padding after the 16-byte MD5 and the 20-byte SHA-1. Sealing the
           // body makes the padding the one thing wrong with it.
           d[50] = 1;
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
           // The MD5 of the digest is recorded first, and the different one of the hash is then
           // refused.
           b.volume().sectors(0, 4).digest(Bytes(16, 1), Bytes(20, 2)).hash(Bytes(16, 3)).done();
         });
       },
       M + "conflicting stored digest"},
      // Volume and table through the chain.
      {"volume checksum",
       [] {
         return layout(standard,
                       [](E01Builder& b, Bytes& f) { f[b.offset_of("volume") + 76 + 30] ^= 1; });
       },
       M + "volume checksum mismatch"},
      {"table entry outside the sectors",
       [] {
         return layout([](E01Builder& b) { b.volume().sectors(0, 4).done(); },
                       [](E01Builder& b, Bytes& f) {
                         const std::uint64_t t = b.offset_of("table") + 76;
                         // Rewrites the fourth of four entries, at byte 12 of the entry area, with
                         // an offset far past the data. The table2 copy stays as it was, so the
                         // expected text also shows that the primary is parsed before the mirror
                         // is compared.
                         put32(f, t + 24 + 12, 0x7FFF'FFF0);
                         // Four entries of 4 bytes and their checksum make 20 bytes.
                         seal(f, t + 24, 4 * 4 + 4);
                       });
       },
       M + "chunk range outside preceding sectors or non-increasing"},
      // Header contents.
      {"header that is not zlib",
       [] { return layout([](E01Builder& b) { b.raw("header", ascii("plain text")).done(); }); },
       "I/O error: EWF invalid zlib stream/checksum"},
      {"header with bytes after its stream",
       [] {
         return layout([](E01Builder& b) {
           // The stream itself is complete and valid; the byte after it is what makes the section
           // unacceptable.
           Bytes z = zlib_compress(ascii("main\nc\nx\n"));
           z.push_back(0);
           b.raw("header", z).done();
         });
       },
       "I/O error: EWF zlib stream incomplete, trailing data or invalid decoded length"},
      {"header inflating past 1 MiB",
       [] {
         // A single repeated letter packs into a small body, well within the section budget. The
         // limit on the inflated size has to stop it, one byte past 1 MiB.
         return layout([](E01Builder& b) { b.header("header", Bytes(1'048'577, 'a')).done(); });
       },
       "I/O error: EWF zlib stream incomplete, trailing data or invalid decoded length"},
      {"UTF-16 header with an odd byte count",
       [] {
         return layout([](E01Builder& b) {
           // The first header already supplies a field. The second is still decoded, so a lone
           // byte after its byte order mark fails the open even though its content would not be
           // used.
           b.header("header", ascii("main\nc\nx\n"))
               .header("header2", Bytes{0xFF, 0xFE, 'a'})
               .done();
         });
       },
       M + "invalid UTF-16 acquisition header"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.file()), c.message) << c.what;
}

TEST(EwfOpen, BackingLengthCeiling) {
  class Huge final : public BlockSource {
   public:
    kld::base::Uuid id() const override { return {}; }
    // One byte above the ceiling. The length alone must decide, since no such amount of data
    // exists behind this source.
    std::uint64_t len() const override { return EWF_MAX_BACKING_LENGTH + 1; }
    const zephrin::block::BlockGeometry& geometry() const override { return g_; }
    std::string description() const override { return "huge"; }
    zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t,
                                                       std::span<std::uint8_t>) const override {
      // Turns any read into a test failure, which proves that the length is checked before the
      // first access.
      ADD_FAILURE() << "nothing may be read";
      return std::unexpected(zephrin::block::BlockError::unavailable());
    }

   private:
    zephrin::block::BlockGeometry g_;
  };
  auto r = ewf_reader_open(std::make_shared<Huge>(), kPath);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "malformed EWF image: invalid EWF backing length");
}

// 16,384 descriptors at most: a chain that ends on the last one opens, one
// descriptor more does not.
TEST(EwfOpen, DescriptorBudget) {
  // The data comes from a function instead of a buffer, because the image in this test is about
  // 170 MiB of zeros.
  const auto zeros = [](std::uint64_t) { return Bytes(32768, 0); };
  const auto build = [&](std::uint64_t chunks) {
    E01Builder b;
    b.set_generated(chunks * 32768, zeros);
    b.compress = [](std::uint64_t) { return true; };
    b.volume();
    // One sectors section per chunk brings a table and a mirror each time, which uses up
    // descriptors as fast as possible.
    for (std::uint64_t k = 0; k < chunks; ++k) b.sectors(k, 1);
    b.data_section().hash(Bytes(16, 1)).done();
    return b.build();
  };
  // volume + 3 per chunk + data + hash + done.
  auto fits = open_bytes(build((16'384 - 4) / 3));
  EXPECT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(open_error(build((16'384 - 4) / 3 + 1)),
            "malformed EWF image: missing done/section budget or incomplete chunk coverage");
}

TEST(EwfOpen, CancellationAtEveryCheckPoint) {
  E01Builder b = small_image();
  b.standard();
  const Bytes file = b.build();
  // A first open counts how often the hook is asked. The loop below depends on that number to
  // cover each point.
  CountingHook counter;
  auto image = ewf_reader_open(memory(file), kPath, counter);
  ASSERT_TRUE(image);
  // Start, 10 descriptors, 8 bodies (sectors and done have none), assembly.
  EXPECT_EQ(counter.calls(), 1 + 10 + 8 + 1);
  for (int n = 1; n <= counter.calls(); ++n) {
    // This hook refuses at call n. Its count must then be n as well: the open stops at the refusal
    // and doesn't ask again.
    CountingHook refuse(n);
    auto r = ewf_reader_open(memory(file), kPath, refuse);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "unsupported: Source verification cancelled") << n;
    EXPECT_EQ(refuse.calls(), n);
  }
  // The flag is set before the open begins, so the first check already refuses. Without a hook the
  // same bytes open normally.
  zephrin::block::FlagCancelHook flag;
  flag.cancel();
  EXPECT_FALSE(ewf_reader_open(memory(file), kPath, flag));
  EXPECT_TRUE(ewf_reader_open(memory(file), kPath));
}

// ---- the mapping digest ----

TEST(EwfMappingDigest, GoldenAndStable) {
  E01Builder b = small_image();
  // The digest covers the section bodies as they are stored, compressed headers included. The
  // pinned value below is therefore tied to this layout and to the exact bytes that the builder
  // writes.
  b.stored_zlib = true;
  b.standard();
  const Bytes file = b.build();
  auto first = open_bytes(file);
  auto second = open_bytes(file);
  ASSERT_TRUE(first && second);
  // The digest depends on the content, so two opens of the same bytes agree, while each opened
  // image gets an id of its own.
  EXPECT_EQ((*first)->mapping_digest(), (*second)->mapping_digest());
  EXPECT_NE((*first)->id(), (*second)->id());
  EXPECT_EQ(to_hex_lower((*first)->mapping_digest()),
            "ea73af3fad4cb137e7412cec9c51a8d7c98820670d8a2a6ff3622abd5e28c40c");

  // Recomputed here from the composition: tag, NUL, length, file header, then
  // per descriptor its offset and bytes and per body read offset, length, bytes.
  kld::base::Sha256 h;
  hash_ewf_map_tag(h);
  h.update_u64_le(file.size());
  // The file header is 13 bytes long, and the first descriptor follows it directly.
  h.update(std::span(file).first(13));
  for (const auto& s : b.sections()) {
    h.update_u64_le(s.offset);
    h.update(std::span(file).subspan(s.offset, 76));
    // The bodies of these two are not read during the open: chunk data is left for later and done
    // has none. Their descriptors still count.
    if (s.type == "sectors" || s.type == "done") continue;
    const std::uint64_t next = *kld::base::le64(file, s.offset + 16);
    h.update_u64_le(s.offset + 76);
    // The body's length is the distance to the next descriptor less the 76 bytes of this one.
    // Hashing offset and length as well as content keeps the same bytes in another place from
    // giving the same digest.
    h.update_u64_le(next - s.offset - 76);
    h.update(std::span(file).subspan(s.offset + 76, next - s.offset - 76));
  }
  EXPECT_EQ(h.finish(), (*first)->mapping_digest());
  // The helper must leave the hash in the same state as feeding the tag and the length by hand. 5
  // is an arbitrary length.
  EXPECT_EQ(start_mapping_digest(EWF_MAP_TAG, 5).finish(), [] {
    kld::base::Sha256 t;
    hash_ewf_map_tag(t);
    t.update_u64_le(5);
    return t.finish();
  }());

  // Bytes the reader does not examine still count (hash bytes 16-31), but
  // chunk data does not.
  Bytes changed = file;
  const std::uint64_t hash = b.offset_of("hash") + 76;
  changed[hash + 20] ^= 0xFF;
  // The checksum has to be renewed, or the image would be refused before there was a digest to
  // compare.
  seal(changed, hash, 36);
  auto other = open_bytes(changed);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE((*other)->mapping_digest(), (*first)->mapping_digest());
  Bytes data_changed = file;
  // A damaged chunk doesn't stop the open, as chunk checksums are tested on reading. The digest
  // therefore identifies the map and the metadata, not the disk's data.
  data_changed[(*first)->chunks()[0].offset] ^= 1;
  auto same = open_bytes(data_changed);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->mapping_digest(), (*first)->mapping_digest());
}

// ---- volume and table bodies ----

TEST(EwfVolumeBody, FieldRules) {
  // Produces a body with the required flag and sector size in place. The caller has to pass a
  // chunk count that fits the other two numbers, or the count rule refuses it.
  const auto body = [](std::uint64_t sectors, std::uint32_t spc, std::uint32_t chunks) {
    Bytes v(1052, 0);
    v[0] = 1;
    put32(v, 4, chunks);
    put32(v, 8, spc);
    put32(v, 12, 512);
    put64(v, 16, sectors);
    v[36] = 1;
    return v;
  };
  // Takes its own copy and seals it last. An edit made after sealing would stop at the checksum
  // and never reach a field rule.
  const auto parse = [](Bytes v) {
    seal(v, 0, 1052);
    return parse_ewf_volume(v);
  };
  {
    auto v = parse(body(1'048'576, 64, 16'384));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->logical_size, 536'870'912u);
    EXPECT_EQ(v->chunk_size, 32'768u);
    EXPECT_EQ(v->chunk_count, 16'384u);
    EXPECT_EQ(v->body.size(), 1052u);
  }
  // The extra sector ends up in a 512-byte chunk of its own, number 16,384 counted from zero. The
  // line below has two chunks at the upper size limit, 2,048 x 512 = 1,048,576 bytes.
  EXPECT_TRUE(parse(body(1'048'577, 64, 16'385)));
  EXPECT_TRUE(parse(body(4096, 2048, 2)));

  const std::string M = "malformed EWF image: ";
  const std::string feature = "unsupported: EWF unsupported volume media type, flags or feature";
  // The accepted cases share the table with the refused ones, so both sides of a limit stand
  // together: compression level 2 passes and 3 fails, flags 0x0F pass and 0x11 fail.
  const struct {
    const char* what;
    std::function<void(Bytes&)> edit;
    std::string message;  // empty: accepted
  } cases[] = {
      {"flags 0x03", [](Bytes& v) { v[36] = 0x03; }, ""},
      {"flags 0x0F", [](Bytes& v) { v[36] = 0x0F; }, ""},
      {"compression level 2", [](Bytes& v) { v[52] = 2; }, ""},
      {"removable", [](Bytes& v) { v[0] = 0; }, ""},
      {"flags 0x02", [](Bytes& v) { v[36] = 0x02; }, feature},
      {"flags 0x11", [](Bytes& v) { v[36] = 0x11; }, feature},
      {"media type 2", [](Bytes& v) { v[0] = 2; }, feature},
      {"reserved byte 2", [](Bytes& v) { v[2] = 1; }, feature},
      {"reserved byte 38", [](Bytes& v) { v[38] = 1; }, feature},
      {"reserved byte 55", [](Bytes& v) { v[55] = 1; }, feature},
      {"PALM start", [](Bytes& v) { put32(v, 40, 1); }, feature},
      {"SMART start", [](Bytes& v) { put32(v, 48, 1); }, feature},
      {"compression level 3", [](Bytes& v) { v[52] = 3; }, feature},
      {"signature byte", [](Bytes& v) { v[1045] = 1; }, feature},
      {"4096-byte sectors", [](Bytes& v) { put32(v, 12, 4096); },
       "unsupported: EWF only supports 512-byte logical sectors"},
      {"2^55 sectors", [](Bytes& v) { put64(v, 16, std::uint64_t{1} << 55); }, "integer overflow"},
      {"no sectors", [](Bytes& v) { put64(v, 16, 0); },
       M + "invalid EWF logical capacity or chunk size"},
      {"over 4 TiB", [](Bytes& v) { put64(v, 16, (std::uint64_t{1} << 33) + 1); },
       M + "invalid EWF logical capacity or chunk size"},
      {"63 sectors per chunk", [](Bytes& v) { put32(v, 8, 63); },
       M + "invalid EWF logical capacity or chunk size"},
      {"32 sectors per chunk", [](Bytes& v) { put32(v, 8, 32); },
       M + "invalid EWF logical capacity or chunk size"},
      {"4096 sectors per chunk", [](Bytes& v) { put32(v, 8, 4096); },
       M + "invalid EWF logical capacity or chunk size"},
      {"one chunk too many", [](Bytes& v) { put32(v, 4, 16'385); },
       M + "EWF chunk count mismatch or budget exceeded"},
      {"one chunk too few", [](Bytes& v) { put32(v, 4, 16'383); },
       M + "EWF chunk count mismatch or budget exceeded"},
      {"over the map budget",
       [](Bytes& v) {
         // 4,194,305 chunks of 64 sectors agree with the count set on the next line. If just one
         // of the two fields were changed, the same message would appear for a mismatch and the
         // budget would go untested.
         put64(v, 16, std::uint64_t{4'194'305} * 64);
         put32(v, 4, 4'194'305);
       },
       M + "EWF chunk count mismatch or budget exceeded"},
  };
  for (const auto& c : cases) {
    Bytes v = body(1'048'576, 64, 16'384);
    c.edit(v);
    auto r = parse(v);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.message) << c.what;
  }
  Bytes bad = body(1'048'576, 64, 16'384);
  seal(bad, 0, 1052);
  // Changes the stored checksum and no field, so nothing but the trailer test can fail.
  bad[1050] ^= 1;
  EXPECT_EQ(parse_ewf_volume(bad).error().message(), M + "volume checksum mismatch");
  // The size test comes before the checksum, which gives a volume of another length a message
  // about support instead of damage.
  EXPECT_EQ(parse_ewf_volume(Bytes(94, 0)).error().message(),
            "unsupported: EWF only supports modern 1052-byte E01 volume (no SMART/legacy)");
}

// The base and the raw entry words, kept apart from the count and the checksums, which are worked
// out when the body is made.
struct TableCase {
  std::uint64_t base;
  std::vector<std::uint32_t> entries;
};

// The header is sealed over bytes 0 to 23 and the rest over entries plus trailer. A table of one
// entry takes 32 bytes, the minimum that the parser accepts.
Bytes table_body(const TableCase& t) {
  Bytes b(28 + 4 * t.entries.size(), 0);
  put32(b, 0, static_cast<std::uint32_t>(t.entries.size()));
  put64(b, 8, t.base);
  seal(b, 0, 24);
  for (std::size_t i = 0; i < t.entries.size(); ++i) put32(b, 24 + 4 * i, t.entries[i]);
  seal(b, 24, b.size() - 24);
  return b;
}

TEST(EwfTableBody, EntryRules) {
  // Five chunks of 32 KiB and a last one of 512 bytes; sectors descriptor at 1000.
  EwfVolume volume{Bytes(1052, 0), 5 * 32768 + 512, 32768, 6};
  // `s` is where chunk data begins, 76 bytes after the descriptor at `d`. Relative entries count
  // from `d` and absolute ones from the start of the file.
  const std::uint64_t d = 1000, s = d + 76;
  const std::uint32_t raw = 32768 + 4;
  const std::uint32_t C = 0x8000'0000u;
  const auto rel = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  // The blank entries stand for chunks mapped by earlier tables. With 2 of them the first new
  // entry is chunk 2, and with 5 it is the 512-byte last chunk, which has other length limits.
  const auto run = [&](const Bytes& body, std::uint64_t data_end, std::size_t already = 0) {
    std::vector<EwfChunkEntry> chunks(already);
    auto r = parse_ewf_table(body, {d, s, data_end}, volume, chunks);
    return std::make_pair(r ? std::string() : r.error().message(), chunks);
  };
  {  // Relative offsets: the first entry is 76; a raw last chunk is remainder + 4.
    // The ends follow from the next start: 76 to 32,848, then to 65,620, then 100 compressed bytes
    // to 65,720, and finally 516 bytes up to the end of the data.
    auto [err, chunks] =
        run(table_body({d, {76, 76 + raw, C | (76 + 2 * raw), 76 + 2 * raw + 100}}),
            s + 2 * raw + 100 + 512 + 4, 2);
    EXPECT_EQ(err, "");
    ASSERT_EQ(chunks.size(), 6u);
    EXPECT_EQ(chunks[2], (EwfChunkEntry{s, raw, false}));
    EXPECT_EQ(chunks[4], (EwfChunkEntry{s + 2 * raw, 100, true}));
    EXPECT_EQ(chunks[5], (EwfChunkEntry{s + 2 * raw + 100, 516, false}));
  }
  {  // Absolute offsets, compressed chunks of 8 bytes and of x + 4096.
    // Both ends of the compressed range in one table: 8 bytes, then 32,768 + 4,096.
    auto [err, chunks] = run(table_body({0, {C | rel(s), C | rel(s + 8)}}), s + 8 + 32768 + 4096);
    EXPECT_EQ(err, "");
    EXPECT_EQ(chunks.size(), 2u);
  }
  const std::string M = "malformed EWF image: ";
  const std::string range = M + "chunk range outside preceding sectors or non-increasing";
  const std::string length = M + "invalid stored chunk length";
  const std::string count = M + "invalid table count, size or padding";
  const struct {
    const char* what;
    Bytes body;
    std::uint64_t data_end;
    // For most cases 0 is right. 5 leaves room for a single chunk, which makes a two-entry table
    // too long and shrinks the length limit for the last one.
    std::size_t already;
    std::string message;
  } cases[] = {
      {"31 bytes", Bytes(31, 0), s + raw, 0, M + "truncated table"},
      {"header checksum",
       [&] {
         Bytes b = table_body({d, {76}});
         // Damages the stored header checksum at bytes 20 to 23 and leaves count and base intact.
         b[20] ^= 1;
         return b;
       }(),
       s + raw, 0, M + "table header checksum mismatch"},
      {"entries checksum",
       [&] {
         Bytes b = table_body({d, {76}});
         // The single entry ends at byte 27, so this hits the trailer of the entries and leaves
         // the header valid.
         b[28] ^= 1;
         return b;
       }(),
       s + raw, 0, M + "table entries checksum mismatch"},
      {"no entries",
       [&] {
         Bytes b(32, 0);
         seal(b, 0, 24);
         return b;
       }(),
       s + raw, 0, count},
      {"65,535 entries",
       [&] {
         Bytes b(32, 0);
         // One above the largest count. The body is far too short for it, which is harmless
         // because count and size are judged before an entry is read.
         put32(b, 0, 65'535);
         seal(b, 0, 24);
         return b;
       }(),
       s + raw, 0, count},
      {"size disagrees with count",
       [&] {
         Bytes b = table_body({d, {76, 76 + raw}});
         // Only the header is sealed again. The count of 1 calls for 32 bytes against the 36
         // present, and that is refused before the entries are checksummed.
         put32(b, 0, 1);
         seal(b, 0, 24);
         return b;
       }(),
       s + raw, 0, count},
      {"more entries than chunks left", table_body({d, {76, 76 + raw}}), s + 2 * raw, 5, count},
      {"padding",
       [&] {
         Bytes b = table_body({d, {76}});
         b[5] = 1;
         seal(b, 0, 24);
         return b;
       }(),
       s + raw, 0, count},
      {"other base", table_body({d + 1, {75}}), s + raw, 0,
       "unsupported: EWF table base must be zero or preceding sectors descriptor"},
      {"2 GiB sectors", table_body({d, {76}}), s + (std::uint64_t{1} << 31), 0,
       "unsupported: EWF sectors section exceeds 31-bit offset subset"},
      {"first entry after the data start", table_body({d, {77}}), s + raw + 1, 0, range},
      {"first entry before the data start", table_body({0, {rel(s - 1)}}), s + raw - 1, 0, range},
      {"equal starts", table_body({d, {76, 76, 76 + raw}}), s + 2 * raw, 0, range},
      {"last entry at the data end", table_body({d, {76, 76 + raw}}), s + raw, 0, range},
      {"entry past the data end", table_body({d, {76, 76 + 2 * raw}}), s + raw, 0, range},
      {"raw chunk one byte long", table_body({d, {76}}), s + raw + 1, 0, length},
      {"raw chunk without its trailer", table_body({d, {76}}), s + raw - 4, 0, length},
      {"compressed chunk of 7 bytes", table_body({d, {C | 76}}), s + 7, 0, length},
      {"compressed chunk over x + 4096", table_body({d, {C | 76}}), s + 32768 + 4097, 0, length},
      {"compressed last chunk over x + 4096", table_body({d, {C | 76}}), s + 512 + 4097, 5, length},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.body, c.data_end, c.already).first, c.message) << c.what;
  {  // A base near the top of the address space: the start overflows.
    std::vector<EwfChunkEntry> chunks;
    // 2^64 - 11 is also given as descriptor offset, data start and data end, so the base is
    // accepted and the section is empty. Adding 76 is then the first step that can fail.
    const std::uint64_t top = ~std::uint64_t{0} - 10;
    auto r = parse_ewf_table(table_body({top, {76}}), {top, top, top}, volume, chunks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "integer overflow");
  }
  {  // The largest table.
    EwfVolume big{Bytes(1052, 0), std::uint64_t{65'534} * 32768, 32768, 65'534};
    std::vector<std::uint32_t> entries(65'534);
    // The starts are 8 bytes apart and flagged as compressed, the densest packing allowed. The
    // last chunk starts at 76 + 8 x 65,533 and ends where the sectors data does.
    for (std::uint32_t i = 0; i < entries.size(); ++i) entries[i] = C | (76 + 8 * i);
    Bytes body = table_body({d, entries});
    EXPECT_EQ(body.size(), 262'164u);
    std::vector<EwfChunkEntry> chunks;
    EXPECT_TRUE(parse_ewf_table(body, {d, s, s + 8 * 65'534}, big, chunks));
    EXPECT_EQ(chunks.size(), 65'534u);
  }
}

// ---- inflation ----

TEST(EwfInflate, ExactLengthNoTrailingData) {
  const Bytes data = noise(5000, 3);
  const Bytes z = zlib_compress(data);
  {
    // With the exact flag set the result must have the expected length. Without it the expected
    // length is ignored and the limit alone applies, as the loose call with 0 shows.
    auto r = inflate_zlib_bounded(z, 5000, true, 5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, data);
    auto loose = inflate_zlib_bounded(z, 1'048'576, false, 0);
    ASSERT_TRUE(loose);
    EXPECT_EQ(*loose, data);
  }
  const std::string bad = "I/O error: EWF invalid zlib stream/checksum";
  const std::string incomplete =
      "I/O error: EWF zlib stream incomplete, trailing data or invalid decoded length";
  // Edits a copy, so the valid stream stays available for the cases that follow.
  const auto with = [&](const std::function<void(Bytes&)>& edit) {
    Bytes s = z;
    edit(s);
    return s;
  };
  // Two messages are told apart: a stream that is well formed as far as it goes but ends early,
  // runs on or has the wrong length is incomplete, while one that zlib rejects is invalid. Cutting
  // the trailer gives the first and changing it gives the second.
  const struct {
    const char* what;
    Bytes stream;
    std::uint64_t limit;
    bool exact;
    std::uint64_t expected;
    std::string message;
  } cases[] = {
      {"one byte short of expected", z, 5001, true, 5001, incomplete},
      {"one byte more than expected", z, 4999, true, 4999, incomplete},
      {"over the limit", z, 4999, false, 0, incomplete},
      {"trailing byte", with([](Bytes& s) { s.push_back(0); }), 5000, true, 5000, incomplete},
      {"trailer cut", with([](Bytes& s) { s.pop_back(); }), 5000, true, 5000, incomplete},
      {"stream cut in half", with([](Bytes& s) { s.resize(s.size() / 2); }), 5000, true, 5000,
       incomplete},
      {"empty input", Bytes{}, 5000, true, 5000, incomplete},
      {"damaged trailer", with([](Bytes& s) { s.back() ^= 1; }), 5000, true, 5000, bad},
      {"bad header check", with([](Bytes& s) { s[1] ^= 1; }), 5000, true, 5000, bad},
      {"not deflate", with([](Bytes& s) { s[0] = 0x79; }), 5000, true, 5000, bad},
      {"preset dictionary", Bytes{0x78, 0xBB, 0, 0, 0, 1, 3, 0}, 5000, false, 0, bad},
      {"invalid block type", Bytes{0x78, 0x9C, 0x07, 0, 0, 0, 0}, 5000, false, 0, bad},
  };
  // Success gives "inflated", which is no case's expected text, so a stream that slips through is
  // named in the failure.
  for (const auto& c : cases) {
    auto r = inflate_zlib_bounded(c.stream, c.limit, c.exact, c.expected);
    EXPECT_EQ(r ? std::string("inflated") : r.error().message(), c.message) << c.what;
  }
}

// ---- reading ----

TEST(EwfRead, LogicalBytesAndBounds) {
  E01Builder b = small_image();
  // The short last chunk is compressed here, so its decoded length has to be checked against 4,096
  // and not against the chunk size.
  b.compress = [](std::uint64_t k) { return k == 1 || k == 3; };  // also a compressed last chunk
  b.standard();
  auto image = open_bytes(b.build());
  ASSERT_TRUE(image);
  const EwfImage& e = **image;
  const std::uint64_t size = b.logical_size();
  // Fills the cache with all four chunks in order, which the last line of the test relies on.
  // 102,400 bytes fit easily within its capacity.
  EXPECT_EQ(read_all(e, 0, size), b.data());
  // Across chunk boundaries, and up to the last byte.
  EXPECT_EQ(read_all(e, 32760, 32790),
            Bytes(b.data().begin() + 32760, b.data().begin() + 32760 + 32790));
  EXPECT_EQ(read_all(e, size - 10, 10), Bytes(b.data().end() - 10, b.data().end()));
  // The range ends one byte past the image. The read fails as a whole, and the message repeats the
  // request and the image size.
  EXPECT_EQ(
      read_error(e, size - 10, 11),
      fmt::format("read out of bounds: offset={}, length=11, source length={}", size - 10, size));
  // The sum of offset and length wraps to 1 in 64 bits, so the bounds test must not rely on the
  // plain sum.
  EXPECT_EQ(read_error(e, ~std::uint64_t{0}, 2),
            fmt::format("read out of bounds: offset={}, length=2, source length={}",
                        ~std::uint64_t{0}, size));
  Bytes none;
  // The end of the image is a valid position for a read of no bytes, and it must not bring in or
  // move a chunk in the cache.
  auto zero = e.read_at(size, none);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(e.cache().order(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(EwfRead, SixteenMebibyteRequests) {
  E01Builder b;
  Bytes data(17 * 1'048'576);
  // Neighbouring chunks get different values and the cycle of 7 doesn't line up with the chunk
  // size, so a misplaced copy can't compare equal by chance.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i / 1'048'576 + i % 7);
  b.set_data(data);
  b.sectors_per_chunk = 2048;
  b.compress = [](std::uint64_t) { return true; };
  b.volume().sectors(0, 17).done();
  auto image = open_bytes(b.build());
  ASSERT_TRUE(image) << image.error().message();
  // From byte 512 to byte 16,777,728: the largest request allowed needs 17 chunks here, one more
  // than the cache can hold, and must still come back complete.
  EXPECT_EQ(read_all(**image, 512, 16'777'216),
            Bytes(data.begin() + 512, data.begin() + 512 + 16'777'216));
  // One byte over the limit but within the 17 MiB image, so bounds can't be the cause.
  EXPECT_EQ(read_error(**image, 0, 16'777'217),
            "read request too large: 16777217 bytes exceeds the 16777216-byte limit");
}

TEST(EwfRead, BadChunksAreNeverServed) {
  E01Builder b = small_image();
  b.compress = [](std::uint64_t k) { return k == 1 || k == 2; };
  const std::uint64_t x = 32768;
  // Chunk 2 inflates to one byte too few; chunk 3 (the 4 KiB last one) is raw.
  b.stored_override[2] = zlib_compress(std::span(b.data()).subspan(2 * x, x - 1));
  b.standard();
  Bytes file = b.build();
  auto probe = std::make_shared<ProbeSource>(file);
  auto image = ewf_reader_open(probe, kPath);
  ASSERT_TRUE(image) << image.error().message();
  const auto& chunks = (*image)->chunks();
  const std::string incomplete =
      "I/O error: EWF zlib stream incomplete, trailing data or invalid decoded length";
  EXPECT_EQ(read_error(**image, 2 * x + 5, 10), incomplete);
  // The first five bytes could be served from chunk 1, but the caller gets the error for the whole
  // range.
  EXPECT_EQ(read_error(**image, 2 * x - 5, 10), incomplete);  // starts in a good chunk
  EXPECT_EQ(read_error(**image, 2 * x, 1), incomplete);       // decoded again, not cached
  // Each of the three failed reads went back to the backing source, so neither the bad bytes nor
  // the failure was kept.
  EXPECT_EQ(probe->reads_at(chunks[2].offset), 3);
  // The neighbours on both sides of the bad chunk still read correctly, also after the failures.
  EXPECT_EQ(read_all(**image, 0, 2 * x), Bytes(b.data().begin(), b.data().begin() + 2 * x));
  EXPECT_EQ(read_all(**image, 3 * x, 4096), Bytes(b.data().begin() + 3 * x, b.data().end()));

  const struct {
    const char* what;
    std::uint64_t chunk;
    std::function<void(Bytes&, const EwfChunkEntry&)> edit;
    std::string message;
  } cases[] = {
      {"flipped byte in a raw chunk", 0,
       [](Bytes& f, const EwfChunkEntry& e) { f[e.offset + 100] ^= 1; },
       "I/O error: EWF raw chunk checksum mismatch"},
      {"flipped trailer of the raw last chunk", 3,
       [](Bytes& f, const EwfChunkEntry& e) { f[e.offset + e.stored_length - 1] ^= 1; },
       "I/O error: EWF raw chunk checksum mismatch"},
      {"damaged zlib trailer", 1,
       [](Bytes& f, const EwfChunkEntry& e) { f[e.offset + e.stored_length - 1] ^= 1; },
       "I/O error: EWF invalid zlib stream/checksum"},
  };
  for (const auto& c : cases) {
    Bytes broken = file;
    // The entries come from the image opened above. They hold for the copy too, since its table is
    // unchanged and the edit keeps the file's length.
    c.edit(broken, chunks[c.chunk]);
    auto img = open_bytes(broken);
    ASSERT_TRUE(img) << c.what;
    EXPECT_EQ(read_error(**img, c.chunk * x, 1), c.message) << c.what;
    // Asked twice, because bad bytes put in the cache by the first attempt would be served by the
    // second.
    EXPECT_EQ(read_error(**img, c.chunk * x, 1), c.message) << c.what << " (again)";
    // Limited to chunks 0 and 1, as chunk 2 carries the short stream in each copy.
    for (std::uint64_t k = 0; k < 2; ++k) {
      if (k == c.chunk) continue;
      EXPECT_EQ(read_all(**img, k * x, 10),
                Bytes(b.data().begin() + k * x, b.data().begin() + k * x + 10))
          << c.what;
    }
  }
  {  // One byte more than expected.
    E01Builder over = small_image();
    over.compress = [](std::uint64_t k) { return k == 1; };
    // One zero too many inflates without an error from zlib. The reader has to notice the surplus
    // byte instead of cutting it off.
    over.stored_override[1] = zlib_compress(Bytes(x + 1, 0));
    over.standard();
    auto img = open_bytes(over.build());
    ASSERT_TRUE(img);
    EXPECT_EQ(read_error(**img, x, 1), incomplete);
  }
}

// ---- the decoded-chunk cache ----

TEST(EwfChunkCacheTest, FirstInFirstOutWithinItsBytes) {
  // A capacity of 100 and chunks of 40 bytes allow two at a time: the third makes 120, and
  // dropping the oldest brings it back to 80.
  EwfChunkCache cache(100);
  const auto chunk = [](std::size_t n) { return std::make_shared<const Bytes>(n, 0); };
  auto one = chunk(40);
  cache.insert(1, one);
  cache.insert(2, chunk(40));
  EXPECT_EQ(cache.get(1), one);
  cache.insert(3, chunk(40));  // 120 bytes: the oldest goes, though it was just read
  EXPECT_EQ(cache.order(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(cache.bytes(), 80u);
  EXPECT_EQ(cache.get(1), nullptr);
  auto two = cache.get(2);
  cache.insert(2, chunk(40));  // already there: the stored chunk stays
  EXPECT_EQ(cache.get(2), two);
  EXPECT_EQ(cache.bytes(), 80u);
  // 500 is more than the cache may hold, so evicting the others can't make it fit. The newest
  // chunk stays anyway, and the next insert pushes it out.
  cache.insert(9, chunk(500));  // larger than the capacity: kept alone
  EXPECT_EQ(cache.order(), (std::vector<std::uint64_t>{9}));
  EXPECT_EQ(cache.bytes(), 500u);
  cache.insert(10, chunk(10));
  EXPECT_EQ(cache.order(), (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(cache.bytes(), 10u);
  EXPECT_EQ(two->size(), 40u);  // a holder keeps an evicted chunk alive
}

E01Builder mebibyte_chunks(std::uint64_t n) {
  E01Builder b;
  Bytes data(n * 1'048'576);
  // The byte value is the number of the chunk, so reading one byte is enough to tell which chunk
  // was served. This holds for up to 256 chunks.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i >> 20);
  b.set_data(std::move(data));
  b.sectors_per_chunk = 2048;
  b.compress = [](std::uint64_t) { return true; };
  b.volume().sectors(0, n).done();
  return b;
}

TEST(EwfChunkCacheTest, SixteenMebibyteBoundAndEvictionOrder) {
  // 17 chunks of 1 MiB against a cache of 16 MiB: the last one forces exactly one eviction.
  E01Builder b = mebibyte_chunks(17);
  auto probe = std::make_shared<ProbeSource>(b.build());
  auto image = ewf_reader_open(probe, kPath);
  ASSERT_TRUE(image);
  const EwfImage& e = **image;
  // The number of fetches of a chunk tells a cache hit from a new decode, which the returned bytes
  // alone could not.
  const auto reads = [&](std::uint64_t k) { return probe->reads_at(e.chunks()[k].offset); };
  // Reads one byte at position 7 of the chunk, which still decodes the whole chunk, and checks
  // after each step that the cache is within its capacity.
  const auto touch = [&](std::uint64_t k) {
    EXPECT_EQ(read_all(e, k * 1'048'576 + 7, 1), Bytes{static_cast<std::uint8_t>(k)});
    EXPECT_LE(e.cache().bytes(), EWF_CACHE_CAPACITY);
  };
  // Sixteen chunks fill the cache to the last byte without an eviction, so the limit itself is
  // allowed.
  for (std::uint64_t k = 0; k < 16; ++k) touch(k);
  EXPECT_EQ(e.cache().bytes(), EWF_CACHE_CAPACITY);
  touch(0);  // a hit: no read, and chunk 0 stays at the front
  EXPECT_EQ(reads(0), 1);
  touch(16);
  std::vector<std::uint64_t> want;
  // Chunk 0 is gone although it was read just before: the order is that of insertion, and a hit
  // doesn't renew it.
  for (std::uint64_t k = 1; k <= 16; ++k) want.push_back(k);
  EXPECT_EQ(e.cache().order(), want);
  touch(1);
  EXPECT_EQ(reads(1), 1);
  // Bringing chunk 0 back costs a second fetch and pushes out chunk 1, now the oldest. The order
  // then runs from 2 to 16 and ends with 0.
  touch(0);  // evicted: decoded again
  EXPECT_EQ(reads(0), 2);
  EXPECT_EQ(e.cache().order().back(), 0u);
  EXPECT_EQ(e.cache().order().front(), 2u);
  // A read spanning all 17 chunks still returns them in order.
  Bytes all = read_all(e, 0, 16 * 1'048'576);
  EXPECT_EQ(all, Bytes(b.data().begin(), b.data().begin() + 16 * 1'048'576));
  EXPECT_LE(e.cache().bytes(), EWF_CACHE_CAPACITY);
}

TEST(EwfChunkCacheTest, ThreadsMissingTogetherDecodeOnce) {
  E01Builder b = small_image();
  b.compress = [](std::uint64_t) { return true; };
  b.standard();
  auto probe = std::make_shared<ProbeSource>(b.build());
  auto image = ewf_reader_open(probe, kPath);
  ASSERT_TRUE(image);
  const EwfImage& e = **image;
  // Set after the open, so that the open itself is not slowed down.
  probe->delay_ms = 100;  // the first decoder holds the lock long enough for all to miss
  constexpr int kThreads = 8;
  // Holds the threads until the last one has arrived, which makes them ask for the same chunks at
  // nearly the same moment.
  std::latch start(kThreads);
  std::vector<Bytes> got(kThreads);
  {
    // The block ends with the threads being joined by their destructors, so the results below are
    // complete when they are read. Each thread writes to a slot of its own and needs no lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        const std::uint64_t k = static_cast<std::uint64_t>(t % 2);  // chunks 0 and 1
        got[t] = read_all(e, k * 32768, 32768);
      });
  }
  for (int t = 0; t < kThreads; ++t) {
    const std::uint64_t k = static_cast<std::uint64_t>(t % 2);
    EXPECT_EQ(got[t], Bytes(b.data().begin() + k * 32768, b.data().begin() + (k + 1) * 32768));
  }
  // Four threads wanted each chunk, yet it was fetched once. A thread that waited for the decode
  // lock therefore has to look in the cache again before it decodes.
  EXPECT_EQ(probe->reads_at(e.chunks()[0].offset), 1);
  EXPECT_EQ(probe->reads_at(e.chunks()[1].offset), 1);
}

TEST(EwfChunkCacheTest, AbnormalDecodeBreaksTheDecodeLock) {
  E01Builder b = small_image();
  b.standard();
  auto probe = std::make_shared<ProbeSource>(b.build());
  auto image = ewf_reader_open(probe, kPath);
  ASSERT_TRUE(image);
  const EwfImage& e = **image;
  // Puts chunk 0 in the cache while the source still works; the last check of the test needs it
  // there.
  EXPECT_EQ(read_all(e, 0, 10), Bytes(b.data().begin(), b.data().begin() + 10));
  probe->throw_reads = true;
  const std::string poisoned = "I/O error: EWF decode lock poisoned";
  // Chunk 1 isn't cached, so the source is asked and throws. The exception must not reach the
  // caller: it comes out as an ordinary read error.
  EXPECT_EQ(read_error(e, 32768, 1), poisoned);
  // The source works again, so the next failure is due to the state left in the image and not to
  // the backing.
  probe->throw_reads = false;
  EXPECT_EQ(read_error(e, 2 * 32768, 1), poisoned);  // every later miss fails
  // Cached chunks were decoded before the failure and don't need the lock, so they can still be
  // read.
  EXPECT_EQ(read_all(e, 5, 10),
            Bytes(b.data().begin() + 5, b.data().begin() + 15));  // hits still serve
}

// ---- an intact image from the acquisition tool, with a few bytes changed ----

Bytes fixture(const char* name) {
  // A missing variable is reported as a failure, not skipped. The empty result then stops the
  // calling test at its first assertion.
  const char* dir = std::getenv("KLD_FIXTURES");
  if (dir == nullptr) {
    ADD_FAILURE() << "KLD_FIXTURES is not set";
    return {};
  }
  std::ifstream in(std::string(dir) + "/ewf/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Offsets of the descriptors of a file the tool wrote, by walking the chain.
std::vector<std::pair<std::string, std::uint64_t>> walk(const Bytes& f) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  // The first descriptor follows the 13-byte file header.
  std::uint64_t p = 13;
  while (p + 76 <= f.size()) {
    std::string type(f.begin() + static_cast<std::ptrdiff_t>(p),
                     f.begin() + static_cast<std::ptrdiff_t>(p) + 16);
    // Cuts the 16-byte field at its first zero, so that the name compares equal to a plain
    // literal.
    type = type.c_str();
    out.emplace_back(type, p);
    const std::uint64_t next = *kld::base::le64(f, p + 16);
    // Stops at done, and also when the next offset doesn't move forward, which would otherwise
    // loop for ever.
    if (type == "done" || next <= p) break;
    p = next;
  }
  return out;
}

TEST(EwfToolImage, DamageIsRefusedOrNeverServed) {
  const Bytes file = fixture("e6-fast.E01");
  ASSERT_FALSE(file.empty());
  // This image stays open for the whole test: the chunk list is a reference into it, and its reads
  // are the standard for the damaged copies.
  auto intact = open_bytes(file);
  ASSERT_TRUE(intact) << intact.error().message();
  const auto& chunks = (*intact)->chunks();
  const std::uint64_t x = *(*intact)->info().block_size;
  std::uint64_t table = 0;
  // Later tables overwrite earlier ones, so the last table of the file is used. The 76 skips its
  // descriptor.
  for (const auto& [type, p] : walk(file))
    if (type == "table") table = p + 76;
  ASSERT_NE(table, 0u);

  {  // A table entry pointing past the end of the file.
    Bytes f = file;
    const std::uint32_t n = *kld::base::le32(f, table);
    // Changes the last entry, at 4 x (n - 1) bytes into the entry area. The top bit is clear, so
    // it says raw at an offset far beyond the sectors data. Resealing the entries makes the range
    // rule the one that answers.
    put32(f, table + 24 + 4 * (n - 1), 0x7FFF'0000);
    seal(f, table + 24, 4 * n + 4);
    EXPECT_EQ(open_error(f),
              "malformed EWF image: chunk range outside preceding sectors or non-increasing");
  }
  {  // Cut inside the sectors: the chain's next descriptor is gone.
    Bytes f(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
    EXPECT_EQ(
        open_error(f),
        "malformed EWF image: invalid section chain, overlap, gap or truncated next descriptor");
  }
  // One flipped byte in a raw and in a compressed chunk: only that chunk fails.
  const auto raw =
      std::find_if(chunks.begin(), chunks.end(), [](const auto& e) { return !e.compressed; });
  // A compressed chunk of text: flipping a bit of a chunk of zeros may only
  // change which zeros a match copies.
  const auto packed = std::find_if(chunks.begin(), chunks.end(), [&](const auto& e) {
    // The distance from the first element gives the chunk number, and times the chunk size its
    // logical offset. The first 64 bytes are enough to tell text from zeros.
    const Bytes bytes = read_all(**intact, static_cast<std::uint64_t>(&e - chunks.data()) * x, 64);
    return e.compressed && std::any_of(bytes.begin(), bytes.end(), [](auto v) { return v != 0; });
  });
  ASSERT_NE(raw, chunks.end());
  ASSERT_NE(packed, chunks.end());
  // The same damage is done to both kinds of storage: one bit in the middle of the stored bytes,
  // well away from the trailer.
  for (auto it : {raw, packed}) {
    Bytes f = file;
    f[it->offset + it->stored_length / 2] ^= 0x40;
    auto img = open_bytes(f);
    ASSERT_TRUE(img);
    const std::uint64_t k = static_cast<std::uint64_t>(it - chunks.begin());
    const std::string err = read_error(**img, k * x, x);
    // A flipped bit in deflate data can break a code, shift the end of the stream or just change
    // the output and fail its checksum, so either message is right. A raw chunk has a single way
    // to fail.
    if (it->compressed)
      EXPECT_TRUE(
          err == "I/O error: EWF invalid zlib stream/checksum" ||
          err == "I/O error: EWF zlib stream incomplete, trailing data or invalid decoded length")
          << err;
    else
      EXPECT_EQ(err, "I/O error: EWF raw chunk checksum mismatch");
    // Chunk 0 serves as the undamaged one unless it is the damaged chunk itself. It must read the
    // same as in the intact image.
    const std::uint64_t other = k == 0 ? 1 : 0;
    EXPECT_EQ(read_all(**img, other * x, x), read_all(**intact, other * x, x));
  }
}

}  // namespace
}  // namespace zephrin::image
