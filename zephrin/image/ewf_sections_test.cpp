// The E01 volume and chunk table bodies.
#include <gtest/gtest.h>

#include <functional>

#include "zephrin/image/ewf.h"
#include "zephrin/image/ewf_test_support.h"

namespace zephrin::image {
namespace {

using testing::ewf::Bytes;
using testing::ewf::put32;
using testing::ewf::put64;
using testing::ewf::seal;

// ---- volume and table bodies ----

TEST(EwfVolumeBody, FieldRules) {
  // Gives a body that meets the field rules when the three arguments agree. It is not sealed yet,
  // so a case can edit it first.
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
  // Sealing after the edit makes the checksum right again, so a refusal comes from the field rule
  // under test and not from the trailer.
  const auto parse = [](Bytes v) {
    seal(v, 0, 1052);
    return parse_ewf_volume(v);
  };
  {
    // 1,048,576 sectors of 512 bytes are 536,870,912 bytes; 64 sectors per chunk make 32,768
    // bytes, hence 16,384 chunks.
    auto v = parse(body(1'048'576, 64, 16'384));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->logical_size, 536'870'912u);
    EXPECT_EQ(v->chunk_size, 32'768u);
    EXPECT_EQ(v->chunk_count, 16'384u);
    EXPECT_EQ(v->body.size(), 1052u);
  }
  // One sector more needs a chunk of its own, so the count rises by one. The next line takes the
  // largest chunk size: 2 MiB in two chunks of 1 MiB.
  EXPECT_TRUE(parse(body(1'048'577, 64, 16'385)));
  EXPECT_TRUE(parse(body(4096, 2048, 2)));

  const std::string M = "malformed EWF image: ";
  const std::string feature = "unsupported: EWF unsupported volume media type, flags or feature";
  // The expected text also pins the order of the rules, since a body that breaks several of them
  // reports the first.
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
         // Sectors and count are raised together so that they still agree, and the size stays near
         // 128 GiB, far below 4 TiB. That leaves the limit on map entries as the rule that
         // refuses.
         put64(v, 16, std::uint64_t{4'194'305} * 64);
         put32(v, 4, 4'194'305);
       },
       M + "EWF chunk count mismatch or budget exceeded"},
  };
  for (const auto& c : cases) {
    // A new body for each case, so one edit can't leak into the next.
    Bytes v = body(1'048'576, 64, 16'384);
    c.edit(v);
    auto r = parse(v);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.message) << c.what;
  }
  Bytes bad = body(1'048'576, 64, 16'384);
  seal(bad, 0, 1052);
  // Byte 1050 belongs to the stored checksum itself (bytes 1048 to 1051), so the fields are still
  // valid and the trailer alone is wrong.
  bad[1050] ^= 1;
  EXPECT_EQ(parse_ewf_volume(bad).error().message(), M + "volume checksum mismatch");
  // 94 zero bytes would fail the checksum as well. The size is tested first, so the caller hears
  // that the layout is unsupported, not that the image is damaged.
  EXPECT_EQ(parse_ewf_volume(Bytes(94, 0)).error().message(),
            "unsupported: EWF only supports modern 1052-byte E01 volume (no SMART/legacy)");
}

// The entries are the raw 32-bit words, with the compression flag already in the top bit.
struct TableCase {
  std::uint64_t base;
  std::vector<std::uint32_t> entries;
};

// Lays out 24 header bytes, the entries and a 4-byte checksum. The two sealed ranges don't
// overlap, so a case can change the header and reseal it without touching the entries' checksum.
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
  // The data starts at 1076, so the same first chunk is written as 76 with base 1000 and as 1076
  // with base 0.
  const std::uint64_t d = 1000, s = d + 76;
  const std::uint32_t raw = 32768 + 4;
  const std::uint32_t C = 0x8000'0000u;
  const auto rel = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  // `already` puts that many blank entries in the vector in place of chunks from earlier tables.
  // The parser takes its chunk number from the vector's length, so 5 makes the table's first entry
  // the short last chunk.
  const auto run = [&](const Bytes& body, std::uint64_t data_end, std::size_t already = 0) {
    std::vector<EwfChunkEntry> chunks(already);
    auto r = parse_ewf_table(body, {d, s, data_end}, volume, chunks);
    return std::make_pair(r ? std::string() : r.error().message(), chunks);
  };
  {  // Relative offsets: the first entry is 76; a raw last chunk is remainder + 4.
    // Two chunks are already there, so these are chunks 2 to 5: two raw ones of 32,772 bytes, a
    // compressed one of 100 bytes, and the last with 512 + 4 = 516 bytes.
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
    // The first chunk runs from 1076 to 1084, the shortest compressed length. The second has
    // 36,864 bytes, the longest one allowed for 32,768 logical bytes.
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
    std::size_t already;
    std::string message;
  } cases[] = {
      {"31 bytes", Bytes(31, 0), s + raw, 0, M + "truncated table"},
      {"header checksum",
       [&] {
         // Byte 20 is the start of the header's checksum; the fields stay valid.
         Bytes b = table_body({d, {76}});
         b[20] ^= 1;
         return b;
       }(),
       s + raw, 0, M + "table header checksum mismatch"},
      {"entries checksum",
       [&] {
         // With one entry at bytes 24 to 27, byte 28 starts the checksum of the entries.
         Bytes b = table_body({d, {76}});
         b[28] ^= 1;
         return b;
       }(),
       s + raw, 0, M + "table entries checksum mismatch"},
      {"no entries",
       [&] {
         Bytes b(32, 0);
         // The entries are left unsealed here because the count is refused before their checksum
         // is looked at.
         seal(b, 0, 24);
         return b;
       }(),
       s + raw, 0, count},
      {"65,535 entries",
       [&] {
         Bytes b(32, 0);
         put32(b, 0, 65'535);
         seal(b, 0, 24);
         return b;
       }(),
       s + raw, 0, count},
      {"size disagrees with count",
       [&] {
         // Two entries make 36 bytes while a count of 1 calls for 32. Resealing the header gets
         // the body past the header checksum to the size rule.
         Bytes b = table_body({d, {76, 76 + raw}});
         put32(b, 0, 1);
         seal(b, 0, 24);
         return b;
       }(),
       s + raw, 0, count},
      {"more entries than chunks left", table_body({d, {76, 76 + raw}}), s + 2 * raw, 5, count},
      {"padding",
       [&] {
         Bytes b = table_body({d, {76}});
         // Byte 5 lies in the header word at bytes 4 to 7, which must be zero.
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
    // Base 2^64 - 11 plus 76 doesn't fit in 64 bits. Using the same value for the whole range
    // makes the base match the descriptor and the section length 0, so the earlier rules pass and
    // the addition is reached.
    const std::uint64_t top = ~std::uint64_t{0} - 10;
    auto r = parse_ewf_table(table_body({top, {76}}), {top, top, top}, volume, chunks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "integer overflow");
  }
  {  // The largest table.
    // The size is 24 + 4 x 65,534 + 4 = 262,164 bytes. Each chunk takes the minimum of 8 stored
    // bytes, which keeps the offsets far below the 31-bit limit.
    EwfVolume big{Bytes(1052, 0), std::uint64_t{65'534} * 32768, 32768, 65'534};
    std::vector<std::uint32_t> entries(65'534);
    for (std::uint32_t i = 0; i < entries.size(); ++i) entries[i] = C | (76 + 8 * i);
    Bytes body = table_body({d, entries});
    EXPECT_EQ(body.size(), 262'164u);
    std::vector<EwfChunkEntry> chunks;
    EXPECT_TRUE(parse_ewf_table(body, {d, s, s + 8 * 65'534}, big, chunks));
    EXPECT_EQ(chunks.size(), 65'534u);
  }
}

}  // namespace
}  // namespace zephrin::image
