/*
 * Checks the shared helpers of the file-system layer: ids and error texts, name and time
 * formatting, extent merging, the extent reader, probe ranking, the raw volume, cluster counting
 * and the default checks of a candidate source. Several tests are tables of input and expected
 * output run through one loop, so a new case is a new row. Small fakes stand in for a probe, a
 * slow source and a candidate source, and their answers are set by the test. Each test builds its
 * own objects, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "base/time.h"
#include "zephrin/block/memory.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/fs/candidate_name.h"
#include "zephrin/fs/disk_text.h"
#include "zephrin/fs/display_text.h"
#include "zephrin/fs/extent_reader.h"
#include "zephrin/fs/interfaces.h"
#include "zephrin/fs/probe.h"
#include "zephrin/fs/raw_volume.h"
#include "zephrin/fs/timestamps.h"

namespace zephrin::fs {
namespace {

using zephrin::block::BlockError;
using zephrin::block::MemorySource;

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The token is shorter than the display form: it leaves out the file-system prefix and the second
// number of NTFS and EXT ids, so ntfs:1234-2:notes becomes 1234:notes. A carved id is marked by a
// leading c and drops its format name.
TEST(ObjectId, DisplayAndToken) {
  struct Case {
    FileSystemObjectId id;
    const char* display;
    const char* token;
  };
  const Case cases[] = {
      {NtfsObject{5, 5, std::nullopt}, "ntfs:5-5", "5"},
      {NtfsObject{5, 5, "notes"}, "ntfs:5-5:notes", "5:notes"},
      {NtfsObject{1234, 2, "notes"}, "ntfs:1234-2:notes", "1234:notes"},
      {FatObject{49152}, "fat:49152", "49152"},
      {ExFatObject{0}, "exfat:0", "0"},
      {ExtObject{12, 3}, "ext:12-3", "12"},
      {CarvedObject{4096, "jpeg", "jpg"}, "carved:4096:jpeg", "c4096"},
      {NtfsObject{UINT64_MAX, 65535, std::nullopt}, "ntfs:18446744073709551615-65535",
       "18446744073709551615"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.id), c.display);
    EXPECT_EQ(fmt::format("{}", c.id), c.display);
    EXPECT_EQ(object_id_token(c.id), c.token);
  }
}

// The array index is taken as the enumerator's value, so inserting or reordering enumerators
// without changing this list fails here. The loop bound has to follow the array.
TEST(ObjectId, KindNamesInEnumerationOrder) {
  const char* names[] = {"NTFS", "FAT12", "FAT16", "FAT32", "exFAT",
                         "EXT",  "HFS",   "HFS+",  "APFS",  "Unknown"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(to_string(static_cast<FileSystemKind>(i)), names[i]);
  }
}

// The exact wording matters to the reader tests below: ExtentReader::read passes on the message
// but not the FsError kind, so they tell failures apart by these texts.
TEST(FsErrorTest, DisplayTexts) {
  EXPECT_EQ(FsError(BlockError::short_read(10, 4)).message(),
            "short read: expected 10, received 4");
  EXPECT_EQ(FsError::integer_overflow().message(), "integer overflow in filesystem structure");
  EXPECT_EQ(FsError::malformed("extent list", "no extent covers byte 4096").message(),
            "malformed extent list: no extent covers byte 4096");
  EXPECT_EQ(FsError::unsupported("LZNT1").message(), "unsupported: LZNT1");
  EXPECT_EQ(FsError::not_found("File identity changed").message(),
            "not found: File identity changed");
}

TEST(Helpers, FallbackName) {
  RecoveryCandidate c;
  c.filesystem_object = CarvedObject{4096, "jpeg", "jpg"};
  EXPECT_EQ(fallback_name(c), "carved-000000004096.jpg");
  c.filesystem_object = CarvedObject{1048576, "jpeg", "jpg"};
  EXPECT_EQ(fallback_name(c), "carved-000001048576.jpg");
  // Thirteen digits exceed the padded width of twelve, and the number is written whole rather than
  // cut.
  c.filesystem_object = CarvedObject{1'000'000'000'000, "jpeg", "jpg"};
  EXPECT_EQ(fallback_name(c), "carved-1000000000000.jpg");
  c.filesystem_object = NtfsObject{1234, 1, std::nullopt};
  EXPECT_EQ(fallback_name(c), "unnamed-1234");
  c.filesystem_object = NtfsObject{1234, 1, "notes"};
  EXPECT_EQ(fallback_name(c), "unnamed-1234:notes");
  c.filesystem_object = FatObject{49152};
  EXPECT_EQ(fallback_name(c), "unnamed-49152");
  // Only an absent name leads to the generated forms.
  c.original_name = "";
  EXPECT_EQ(fallback_name(c), "");
  c.original_name = "a.txt";
  EXPECT_EQ(fallback_name(c), "a.txt");
}

TEST(Helpers, FormatUnixTime) {
  struct Case {
    std::int64_t s;
    // A value of a million or more keeps its last six digits and adds nothing to the seconds:
    // 1234567 is shown as .234567 within the same second.
    std::uint32_t us;
    const char* text;
  };
  // Times before the epoch must round towards the earlier day: -1 is 23:59:59 on 1969-12-31,
  // -86400 is midnight of that day and -86401 already belongs to the day before. Division that
  // truncates towards zero would pick the wrong day.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00.000000Z"},
      {-1, 0, "1969-12-31T23:59:59.000000Z"},
      {-86400, 0, "1969-12-31T00:00:00.000000Z"},
      {-86401, 0, "1969-12-30T23:59:59.000000Z"},
      {253402300799, 0, "9999-12-31T23:59:59.000000Z"},
      {253402300800, 0, "10000-01-01T00:00:00.000000Z"},
      {951782400, 0, "2000-02-29T00:00:00.000000Z"},
      {1700000000, 123456, "2023-11-14T22:13:20.123456Z"},
      {1700000000, 1234567, "2023-11-14T22:13:20.234567Z"},
      {-11644473600, 0, "1601-01-01T00:00:00.000000Z"},
      {-62135596800, 0, "0001-01-01T00:00:00.000000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_unix_time(c.s, c.us), c.text) << c.s;
}

TEST(Helpers, DosDateTime) {
  const std::int64_t y1980 = kld::base::days_from_civil(1980, 1, 1) * 86400;
  struct Case {
    std::uint16_t date, time;
    // Hundredths of a second, of which only whole seconds count: 99 adds none, 199 adds one, and
    // 200 adds two instead of being refused.
    std::uint8_t cs;
    std::optional<std::int64_t> want;
  };
  // Year field 43 is 1980 + 43 = 2023, with month 2 and day 30. That February has 28 days, so the
  // two extra days run on and the result is 2 March, not nullopt.
  const std::uint16_t feb30_2023 = static_cast<std::uint16_t>((43 << 9) | (2 << 5) | 30);
  // Seconds are stored in steps of two, so field 29 means 58 and the last valid time of day is
  // second 86398. Field 30, minute 60 and hour 24 are refused; time fields do not carry over as
  // the day does.
  const Case cases[] = {
      {0x0021, 0, 0, y1980},
      {0x0021, 0, 199, y1980 + 1},
      {0x0021, 0, 99, y1980},
      {0x0021, 0, 200, y1980 + 2},
      {0x0021, 0xBFFF, 0, std::nullopt},                        // seconds 31, minute 63
      {0x0021, (23 << 11) | (59 << 5) | 29, 0, y1980 + 86398},  // 23:59:58
      {0x0021, (23 << 11) | (60 << 5), 0, std::nullopt},        // minute 60
      {0x0021, 30, 0, std::nullopt},                            // seconds field 30
      {0x0021, 0xC000, 0, std::nullopt},                        // hour 24
      {0, 0, 0, std::nullopt},
      {0x0020, 0, 0, std::nullopt},         // day 0
      {0x0001, 0, 0, std::nullopt},         // month 0
      {(13 << 5) | 1, 0, 0, std::nullopt},  // month 13
      {feb30_2023, 0, 0, kld::base::days_from_civil(2023, 3, 2) * 86400},
      {0xFF9F, 0, 0, kld::base::days_from_civil(2107, 12, 31) * 86400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos_datetime_to_unix(c.date, c.time, c.cs), c.want)
        << std::hex << c.date << " " << c.time << " " << std::dec << int(c.cs);
  }
  EXPECT_EQ(format_unix_time(*dos_datetime_to_unix(feb30_2023, 0, 0), 0),
            "2023-03-02T00:00:00.000000Z");
}

TEST(Helpers, NumbersAndText) {
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1000), "1,000");
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
  EXPECT_EQ(group_thousands(UINT64_MAX), "18,446,744,073,709,551,615");

  auto name = bytes_of({'N', 'O', ' ', 'N', 'A', 'M', 'E', 0, 0, 0, 0});
  EXPECT_EQ(printable_ascii(name), "NO NAME");
  // The last space survives: 0x20 is the lower bound of the printable range and nothing is
  // trimmed, so six bytes give six characters.
  EXPECT_EQ(printable_ascii(bytes_of({'A', 0x80, 0x09, 'B', 0x7F, 0x20})), "A??B? ");
  EXPECT_EQ(printable_ascii(bytes_of({0, 'A'})), "");

  EXPECT_EQ(utf16le_to_string(bytes_of({'A', 0, 'B'})), std::nullopt);
  // 0xD800 is a high surrogate and the next unit, 0x0041, is not a low one. The strict form gives
  // up, while the lossy form replaces the surrogate alone and keeps the A.
  EXPECT_EQ(utf16le_to_string(bytes_of({0x00, 0xD8, 0x41, 0x00})), std::nullopt);
  EXPECT_EQ(utf16le_to_string_lossy(bytes_of({0x00, 0xD8, 0x41, 0x00})),
            "\xEF\xBF\xBD"
            "A");
  // A valid pair, D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in
  // UTF-8.
  EXPECT_EQ(utf16le_to_string(bytes_of({0x3D, 0xD8, 0x00, 0xDE})), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16le_to_string(bytes_of({0x00, 0xDC})), std::nullopt);  // lone low surrogate
  EXPECT_EQ(utf16le_to_string_lossy(bytes_of({'A', 0, 'B'})), "A");
  EXPECT_EQ(utf16le_to_string(bytes_of({})), "");
}

TEST(Helpers, ParseCarvedToken) {
  using R = std::optional<std::pair<std::uint64_t, std::optional<std::string>>>;
  struct Case {
    const char* text;
    R want;
  };
  // White space around the token is ignored, a plus sign before the digits is accepted, and an
  // empty name after the colon counts as absent. The first colon splits, so c1:a:b keeps a:b as
  // its name. At least one digit is required, and 18446744073709551616 is refused as one more than
  // a u64 holds.
  const Case cases[] = {
      {" c123:jpeg ", R{{123, "jpeg"}}},
      {"c123:", R{{123, std::nullopt}}},
      {"c123", R{{123, std::nullopt}}},
      {"c+7", R{{7, std::nullopt}}},
      {"c1:a:b", R{{1, "a:b"}}},
      {"\tc18446744073709551615\n", R{{UINT64_MAX, std::nullopt}}},
      {"c18446744073709551616", std::nullopt},
      {"c:jpeg", std::nullopt},
      {"c-1", std::nullopt},
      {"x123", std::nullopt},
      {"C123", std::nullopt},
      {"c12a", std::nullopt},
      {"c", std::nullopt},
      {"", std::nullopt},
      {"c+", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_carved_token(c.text), c.want) << c.text;
}

TEST(Helpers, QuotedText) {
  EXPECT_EQ(quoted_text("abc"), "\"abc\"");
  EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_text("\n\r\t"), "\"\\n\\r\\t\"");
  // The explicit length is needed because the text begins with a NUL, where a plain char pointer
  // would end.
  EXPECT_EQ(quoted_text(std::string_view("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
  EXPECT_EQ(quoted_text("caf\xC3\xA9 \xE2\x98\x83"), "\"caf\xC3\xA9 \xE2\x98\x83\"");
  EXPECT_EQ(quoted_text("\xC2\x85"), "\"\\u{85}\"");
  // The literals are split because b would otherwise be read as a further hex digit of the escape.
  // C3 opens a two-byte sequence that the end cuts off, so it is escaped as a byte, like FF.
  EXPECT_EQ(quoted_text("a\xFF"
                        "b\xC3"),
            "\"a\\xffb\\xc3\"");
}

// In the last case {UINT64_MAX - 10, 6} ends at UINT64_MAX - 4, past the other's start at
// UINT64_MAX - 5, so the two merge. The end saturates at UINT64_MAX, which leaves a length of 10.
TEST(Extents, Normalize) {
  using V = std::vector<Extent>;
  EXPECT_EQ(normalize_extents(V{{10, 5}, {0, 0}, {0, 10}, {20, 5}}), (V{{0, 15}, {20, 5}}));
  EXPECT_EQ(normalize_extents(V{}), V{});
  EXPECT_EQ(normalize_extents(V{{5, 0}}), V{});
  EXPECT_EQ(normalize_extents(V{{0, 10}, {2, 3}}), (V{{0, 10}}));   // contained
  EXPECT_EQ(normalize_extents(V{{0, 10}, {10, 1}}), (V{{0, 11}}));  // touching
  EXPECT_EQ(normalize_extents(V{{0, 10}, {11, 1}}), (V{{0, 10}, {11, 1}}));
  // Ends saturate at the largest u64.
  EXPECT_EQ(normalize_extents(V{{UINT64_MAX - 5, 100}, {UINT64_MAX - 10, 6}}),
            (V{{UINT64_MAX - 10, 10}}));
}

// With i * 7 alone the bytes would repeat every 256, and offsets 4096 and 8192 would both hold 0.
// Adding i / 251 makes them 16 and 32, so a read from the wrong extent shows.
std::shared_ptr<MemorySource> pattern_source(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return std::make_shared<MemorySource>(std::move(v));
}

TEST(ExtentReaderTest, ReadsAcrossExtents) {
  auto src = pattern_source(16384);
  auto reader = new_extent_reader(src, {{4096, 4}, {8192, 6}}, 10);
  std::vector<std::uint8_t> buf(100);
  auto n = reader->read(buf);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 10u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], src->bytes()[4096 + i]);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(buf[4 + i], src->bytes()[8192 + i]);
  // At position 8 a read of 100 returns 2; at 10 it returns 0.
  ASSERT_TRUE(reader->seek(SeekFrom::start(8)));
  EXPECT_EQ(reader->read(buf).value(), 2u);
  EXPECT_EQ(buf[0], src->bytes()[8192 + 4]);
  EXPECT_EQ(reader->position(), 10u);
  EXPECT_EQ(reader->read(buf).value(), 0u);
  EXPECT_EQ(reader->read(std::span<std::uint8_t>()).value(), 0u);
}

TEST(ExtentReaderTest, ZeroLengthExtentsAndExactReads) {
  auto src = pattern_source(4096);
  // The logical starts are 0, 0, 3 and 3. A read from 0 begins in the extent at 100, and on
  // reaching logical byte 3 it has to step over the empty extent at 50.
  auto reader = new_extent_reader(src, {{0, 0}, {100, 3}, {50, 0}, {200, 5}}, 8);
  std::vector<std::uint8_t> all;
  ASSERT_TRUE(reader->read_to_end(all));
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[3], src->bytes()[200]);
  ASSERT_TRUE(reader->rewind());
  std::array<std::uint8_t, 9> nine{};
  auto exact = reader->read_exact(nine);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().kind(), StreamError::Kind::UnexpectedEof);
  EXPECT_EQ(exact.error().message(), "failed to fill whole buffer");
}

TEST(ExtentReaderTest, Failures) {
  auto src = pattern_source(16384);
  std::vector<std::uint8_t> buf(64);
  {
    // Extents totalling 10 bytes under a length of 20.
    auto r = new_extent_reader(src, {{0, 4}, {100, 6}}, 20);
    // Offset 10 is past the last extent but below the length of 20, so the read must report a bad
    // list and not the end of the stream.
    ASSERT_TRUE(r->seek(SeekFrom::start(10)));
    auto n = r->read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), StreamError::Kind::Other);
    EXPECT_EQ(n.error().message(), "malformed extent list: no extent covers byte 10");
    EXPECT_EQ(r->position(), 10u);  // unchanged on failure
    // A read starting inside the list reports where coverage ended.
    ASSERT_TRUE(r->seek(SeekFrom::start(2)));
    EXPECT_EQ(r->read(buf).error().message(), "malformed extent list: no extent covers byte 10");
  }
  {
    auto r = new_extent_reader(src, {}, 5);
    EXPECT_EQ(r->read(buf).error().message(), "malformed extent list: no extent covers byte 0");
  }
  {
    // An extent past the end of the source.
    auto r = new_extent_reader(src, {{16380, 10}}, 10);
    // 16380 + 10 = 16390 passes the source's 16384 bytes, and the whole piece is refused instead
    // of returning the four bytes that exist.
    EXPECT_EQ(r->read(buf).error().message(),
              BlockError::out_of_bounds(16380, 10, 16384).message());
  }
  {
    // The volume offset overflows.
    auto r = new_extent_reader(src, {{UINT64_MAX - 1, 10}}, 10);
    // Byte 5 of this extent would lie at UINT64_MAX + 4, which read_at detects before adding. From
    // position 0 the same extent would fail as out of bounds instead, because there only the end
    // of the piece overflows.
    ASSERT_TRUE(r->seek(SeekFrom::start(5)));
    EXPECT_EQ(r->read(buf).error().message(), "integer overflow in filesystem structure");
  }
}

TEST(ExtentReaderTest, Seek) {
  auto src = pattern_source(100);
  auto empty = new_extent_reader(src, {}, 0);
  auto r = empty->seek(SeekFrom::end(-1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StreamError::Kind::InvalidInput);
  EXPECT_EQ(r.error().message(), "seek out of range");

  auto s = new_extent_reader(src, {{0, 10}}, 10);
  EXPECT_EQ(s->seek(SeekFrom::start(1'000'000)).value(), 1'000'000u);
  std::vector<std::uint8_t> buf(4);
  EXPECT_EQ(s->read(buf).value(), 0u);
  EXPECT_EQ(s->seek(SeekFrom::end(-3)).value(), 7u);
  EXPECT_EQ(s->seek(SeekFrom::current(-7)).value(), 0u);
  EXPECT_FALSE(s->seek(SeekFrom::current(-1)));
  EXPECT_EQ(s->position(), 0u);
  EXPECT_EQ(s->seek(SeekFrom::start(UINT64_MAX)).value(), UINT64_MAX);
  EXPECT_FALSE(s->seek(SeekFrom::current(1)));
  // INT64_MIN has no positive counterpart in the signed type, so its size, 1 << 63, is a case of
  // its own. The result also shows that the refused seek before it left the position at
  // UINT64_MAX.
  EXPECT_EQ(s->seek(SeekFrom::current(INT64_MIN)).value(), UINT64_MAX - (1ull << 63));
  EXPECT_EQ(s->seek(SeekFrom::start(0)).value(), 0u);
  EXPECT_FALSE(s->seek(SeekFrom::current(INT64_MIN)));
}

// A source that answers at most `step` bytes per call, to show the reader
// continues a piece where the last call stopped.
class TrickleSource final : public zephrin::block::BlockSource {
 public:
  TrickleSource(std::vector<std::uint8_t> b, std::uint64_t step)
      : bytes_(std::move(b)), step_(step) {}
  kld::base::Uuid id() const override { return {}; }
  std::uint64_t len() const override { return bytes_.size(); }
  const zephrin::block::BlockGeometry& geometry() const override { return geometry_; }
  std::string description() const override { return "trickle"; }
  // Expects an offset within the bytes, since the subtraction from the size is unsigned;
  // ExtentReader checks the bounds before it reads.
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    if (offset == stall_at_) return 0;
    const std::uint64_t n = std::min<std::uint64_t>({buf.size(), step_, bytes_.size() - offset});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }
  std::uint64_t stall_at_ = UINT64_MAX;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t step_;
  zephrin::block::BlockGeometry geometry_;
};

TEST(ExtentReaderTest, PartialSourceReads) {
  std::vector<std::uint8_t> data(1000);
  // Each byte holds its offset modulo 256, and both extents lie below 256, so a byte that was read
  // names the place it came from.
  std::iota(data.begin(), data.end(), 0);
  auto src = std::make_shared<TrickleSource>(data, 3);
  auto r = new_extent_reader(src, {{100, 50}, {10, 20}}, 70);
  std::vector<std::uint8_t> buf(70);
  ASSERT_EQ(r->read(buf).value(), 70u);
  EXPECT_EQ(buf[0], 100);
  EXPECT_EQ(buf[49], 149);
  EXPECT_EQ(buf[50], 10);
  // At three bytes a call the reads begin at 100, 103 and 106, so the stall comes after 6 of the
  // extent's 50 bytes. The offset must be one at which a call begins, or it would have no effect.
  src->stall_at_ = 106;
  ASSERT_TRUE(r->rewind());
  EXPECT_EQ(r->read(buf).error().message(), BlockError::short_read(50, 6).message());
}

// Answers with a set confidence without looking at the source; with no confidence set it returns
// an error, as a failing probe does.
class FixedProbe final : public FileSystemProbe {
 public:
  FixedProbe(FileSystemKind k, std::optional<std::uint8_t> confidence)
      : kind_(k), conf_(confidence) {}
  FileSystemKind kind() const override { return kind_; }
  FsResult<ProbeMatch> probe(const zephrin::block::BlockSource&) const override {
    if (!conf_) return std::unexpected(FsError::malformed("test", "boom"));
    return ProbeMatch{{ProbeFinding{"seen", true}}, kind_, *conf_};
  }

 private:
  FileSystemKind kind_;
  std::optional<std::uint8_t> conf_;
};

TEST(Probe, RanksMatches) {
  MemorySource src(std::vector<std::uint8_t>(512));
  EXPECT_TRUE(probe_filesystems({}, src).matches.empty());
  EXPECT_FALSE(probe_filesystems({}, src).best);

  FixedProbe a(FileSystemKind::Ntfs, 40), b(FileSystemKind::Fat32, 30);
  // Given lowest first, so the order of the result proves the sorting. Both are kept as matches,
  // yet a confidence of 40 is too low to name a best one.
  std::vector<const FileSystemProbe*> low = {&b, &a};
  auto r = probe_filesystems(low, src);
  ASSERT_EQ(r.matches.size(), 2u);
  EXPECT_EQ(r.matches[0].kind, FileSystemKind::Ntfs);
  EXPECT_FALSE(r.best);

  // Failing probes add nothing; rejections (0) stay; ties keep probe order.
  FixedProbe fail(FileSystemKind::ExFat, std::nullopt), reject(FileSystemKind::Ext, 0),
      t1(FileSystemKind::Fat16, 50), t2(FileSystemKind::Ntfs, 50);
  std::vector<const FileSystemProbe*> mixed = {&reject, &fail, &t1, &t2};
  r = probe_filesystems(mixed, src);
  ASSERT_EQ(r.matches.size(), 3u);
  EXPECT_EQ(r.matches[0].kind, FileSystemKind::Fat16);
  EXPECT_EQ(r.matches[1].kind, FileSystemKind::Ntfs);
  EXPECT_EQ(r.matches[2].kind, FileSystemKind::Ext);
  ASSERT_TRUE(r.best);
  EXPECT_EQ(r.best->kind, FileSystemKind::Fat16);
}

TEST(RawVolumeTest, Operations) {
  MemorySource src(std::vector<std::uint8_t>(10000), "m",
                   zephrin::block::new_block_geometry(4096).value());
  auto v = new_raw_volume(src);
  EXPECT_EQ(v->cluster_size(), 4096u);
  EXPECT_EQ(v->size_bytes(), 10000u);
  EXPECT_FALSE(v->has_allocation_map());
  EXPECT_EQ(v->data_offset(), 0u);
  EXPECT_FALSE(v->scan_directory_owners(512, {}));
  EXPECT_FALSE(v->scan_record_owners({{0, 1}}, FatObject{0}, 8192, {}, {}));
  // No owner scan is told apart from an answer with no owners.
  EXPECT_EQ(v->scan_record_owners_outcome({{0, 1}}, FatObject{0}, 8192, {}, {}).status,
            OwnerScanOutcome::Status::Unsupported);
  // Without a map the whole volume is offered as one free extent, although cluster_usage counts
  // its clusters as unmapped and not as free.
  EXPECT_EQ(v->free_extents().value(), (std::vector<Extent>{{0, 10000}}));
  EXPECT_EQ(v->slack_extents().value(), std::nullopt);
  EXPECT_EQ(v->cluster_usage(0, 0), ClusterUsage{});
  EXPECT_EQ(v->cluster_usage(4095, 2), (ClusterUsage{0, 0, 2}));
  EXPECT_EQ(v->cluster_usage(4096, 4096), (ClusterUsage{0, 0, 1}));
  // The end of this range does not fit in a u64. What does fit lies within the last 4096-byte
  // cluster, so one cluster is counted.
  EXPECT_EQ(v->cluster_usage(UINT64_MAX - 10, 100).unmapped, 1u);
  EXPECT_EQ(RawVolume(5, 0).cluster_size(), 1u);
  EXPECT_EQ(RawVolume(5, 0).cluster_usage(0, UINT64_MAX).unmapped, UINT64_MAX);
}

TEST(ClusterUsageRules, SharedCounting) {
  // Map of 8 clusters of 512 bytes from data offset 1024; odd clusters allocated.
  auto allocated = [](std::uint64_t first, std::uint64_t count) {
    // The indices passed in count from the data offset, not from the start of the volume: volume
    // byte 1024 belongs to cluster 0.
    std::uint64_t n = 0;
    for (std::uint64_t c = first; c < first + count; ++c) n += c % 2;
    return n;
  };
  auto usage = [&](std::uint64_t off, std::uint64_t len) {
    return count_cluster_usage(off, len, 1024, 512, 8, allocated);
  };
  EXPECT_EQ(usage(1024, 0), ClusterUsage{});
  EXPECT_EQ(usage(1024, 512), (ClusterUsage{1, 0, 0}));
  EXPECT_EQ(usage(1024 + 511, 2), (ClusterUsage{1, 1, 0}));
  EXPECT_EQ(usage(1024, 8 * 512), (ClusterUsage{4, 4, 0}));
  // The range covers clusters 6 to 9 while the map ends at 7. Clusters 8 and 9 become unmapped,
  // and the odd cluster 9 must not be counted as allocated.
  EXPECT_EQ(usage(1024 + 6 * 512, 4 * 512), (ClusterUsage{1, 1, 2}));  // runs past the map
  // Starting inside the reserved area: every cluster of the range is unmapped.
  EXPECT_EQ(usage(0, 1024 + 1024), (ClusterUsage{0, 0, 2}));
  EXPECT_EQ(usage(100, 10), (ClusterUsage{0, 0, 1}));
  EXPECT_EQ(count_cluster_usage(1024, 1024, 1024, 512, std::nullopt, allocated),
            (ClusterUsage{0, 0, 2}));
}

// A candidate source whose rebuilt candidate and content the tests set.
class FakeSource final : public CandidateSource {
 public:
  SharedFileSystem filesystem() const override { return std::make_shared<RawVolume>(0, 1); }
  FsResult<RefreshedCandidate> refresh(const RecoveryCandidate&) const override {
    return std::unexpected(FsError::unsupported("refresh"));
  }
  BoxedCandidateIterator candidates() const override {
    return error_iterator(FsError::unsupported("x"));
  }
  FsResult<RecoveryCandidate> candidate(const FileSystemObjectId&) const override {
    return rebuilt;
  }
  FsResult<FileSystemObjectId> parse_reference(std::string_view) const override {
    return std::unexpected(FsError::not_found("x"));
  }
  FsResult<BoxedStream> open(const RecoveryCandidate&) const override {
    // Lets a test prove that a refused candidate was not opened at all.
    ++opens;
    return BoxedStream(new_extent_reader(data, {{0, 4}}, 4));
  }
  FsResult<std::vector<Extent>> extents(const RecoveryCandidate&) const override {
    if (extents_fail) return std::unexpected(FsError::unsupported("extents"));
    return std::vector<Extent>{{0, 4}};
  }

  FsResult<RecoveryCandidate> rebuilt;
  bool extents_fail = false;
  mutable int opens = 0;
  std::shared_ptr<MemorySource> data = pattern_source(16);
};

TEST(CandidateSourceDefaults, IdentityCheck) {
  RecoveryCandidate stored;
  stored.filesystem_object = FatObject{49152};
  stored.original_name = "A.TXT";
  stored.original_path = "/DIR/A.TXT";
  stored.logical_size = 4;
  stored.deleted = true;

  FakeSource src;
  src.rebuilt = stored;
  src.rebuilt->health.likelihood = 90;  // fields outside the check may differ
  auto ok = src.open_verified_layout(stored, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->extents, (std::vector<Extent>{{0, 4}}));
  EXPECT_EQ(ok->candidate.health.likelihood, 90);
  src.extents_fail = true;
  // The extents are an extra: when they cannot be had, the list stays empty and the open still
  // succeeds.
  EXPECT_TRUE(src.open_verified_layout(stored, true)->extents.empty());
  EXPECT_TRUE(src.open_verified_layout(stored, false)->extents.empty());
  EXPECT_TRUE(src.open_verified(stored));

  // Each call alters one field of an otherwise equal candidate on a fresh source, so a refusal can
  // only come from that field. The count of opens must stay 0, as the identity check has to come
  // before any content is opened.
  auto changed = [&](auto mutate) {
    FakeSource s;
    s.rebuilt = stored;
    mutate(*s.rebuilt);
    auto r = s.open_verified(stored);
    EXPECT_EQ(s.opens, 0);
    return r ? std::string("opened") : r.error().message();
  };
  const std::string text = "not found: File identity changed";
  EXPECT_EQ(changed([](RecoveryCandidate& c) { c.deleted = false; }), text);  // entry reused
  EXPECT_EQ(changed([](RecoveryCandidate& c) { c.logical_size.reset(); }), text);
  EXPECT_EQ(changed([](RecoveryCandidate& c) { c.original_name = "B.TXT"; }), text);
  EXPECT_EQ(changed([](RecoveryCandidate& c) { c.original_path.reset(); }), text);
  EXPECT_EQ(changed([](RecoveryCandidate& c) { c.filesystem_object = FatObject{0}; }), text);

  FakeSource gone;
  gone.rebuilt = std::unexpected(FsError::not_found("Not a matching filesystem object"));
  // An error from rebuilding the candidate comes through with its own text instead of the one for
  // a changed identity.
  EXPECT_EQ(gone.open_verified(stored).error().message(),
            "not found: Not a matching filesystem object");
}

TEST(CandidateIterators, ErrorAndVector) {
  auto it = error_iterator(FsError::unsupported("cannot list"));
  auto first = it->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error().message(), "unsupported: cannot list");
  EXPECT_FALSE(it->next());
  std::vector<FsResult<RecoveryCandidate>> items(2);
  auto v = vector_iterator(std::move(items));
  EXPECT_TRUE(v->next());
  EXPECT_TRUE(v->next());
  EXPECT_FALSE(v->next());
}

}  // namespace
}  // namespace zephrin::fs
