/*
 * Feeds hand-built Ogg streams to the validator and compares the result text, with its length or
 * its reason for refusal. Most refusals start from a sound three-page Opus stream of
 * identification, comments and one audio page, and replace a single page or packet. Since page
 * CRCs are checked before packet contents, a damaged packet has to be changed before its page is
 * built; only the CRC case alters a finished page.
 */
#include "zephrin/health/validate/ogg.h"

#include "zephrin/health/validate/ogg_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

// The input is the nine digits, the customary check string for CRCs. The result differs from that
// of crc32_mpeg2 because this CRC starts at 0.
TEST(HealthOgg, PageCrc) {
  // The Ogg CRC of "OggS" with zeros: a known-answer check of the table.
  EXPECT_EQ(ogg_crc(text("123456789")), 0x89A1897Fu);
}

TEST(HealthOgg, StreamsAndTheirEnds) {
  // The expected length is the stream's own size; the case with 100 bytes behind the end page must
  // report the same number as the plain one.
  const Bytes opus = opus_stream();
  const Bytes vorbis = vorbis_stream();
  // A packet of 600 bytes spans two pages: 255, 255, then 90 on the next.
  Bytes lacing1{255, 255};
  // The page before ends on a lacing value of 255, so this one has to be marked as continued. Its
  // type 0x05 is that flag together with end of stream.
  Bytes lacing2{90};
  // The spanning packet is the third of its stream, so it is also the one audio packet that Opus
  // needs.
  const Bytes spanning =
      cat({ogg_page_of(0x02, 0, 0, {opus_head()}), ogg_page_of(0x00, 0, 1, {opus_tags()}),
           ogg_page(0x00, 0, 0x1234, 2, lacing1, Bytes(510, 1)),
           ogg_page(0x05, 960, 0x1234, 3, lacing2, Bytes(90, 2))});
  // A page that carries no granule position, then the EOS page.
  const Bytes no_granule =
      cat({ogg_page_of(0x02, 0, 0, {opus_head()}), ogg_page_of(0x00, 0, 1, {opus_tags()}),
           ogg_page_of(0x00, ~0ull, 2, {Bytes(10, 3)}), ogg_page_of(0x04, 960, 3, {Bytes(10, 4)})});
  // In the stream with an all-ones granule, the end page gives 960 and so clears the missing
  // position. The same value on the end page itself is refused in the next test.
  expect_cases(StructuredFormat::Ogg,
               {
                   {"opus", opus, ok("ogg", opus.size())},
                   {"vorbis", vorbis, ok("ogg", vorbis.size())},
                   {"packet across pages", spanning, ok("ogg", spanning.size())},
                   {"page without a granule", no_granule, ok("ogg", no_granule.size())},
                   {"bytes after the EOS page", cat({opus, Bytes(100, 9)}), ok("ogg", opus.size())},
               });
  auto r = run(StructuredFormat::Ogg, vorbis);
  // Stops the test before the result is dereferenced if validation failed.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->description, "Ogg Vorbis audio");
  EXPECT_EQ(run(StructuredFormat::Ogg, opus)->description, "Ogg Opus audio");
}

TEST(HealthOgg, EveryRefusal) {
  // These three pages have sequence numbers 0, 1 and 2. A case that puts a page in between has to
  // number its own end page 3, or it would fail for the sequence instead.
  const Bytes head = ogg_page_of(0x02, 0, 0, {opus_head()});
  const Bytes tags = ogg_page_of(0x00, 0, 1, {opus_tags()});
  const Bytes audio = ogg_page_of(0x04, 960, 2, {Bytes(10, 1)});
  // Replaces the three packets but keeps sound page headers, so the refusal comes from the packet
  // checks.
  auto opus_with = [&](const Bytes& id, const Bytes& comments, const Bytes& first_audio) {
    return cat({ogg_page_of(0x02, 0, 0, {id}), ogg_page_of(0x00, 0, 1, {comments}),
                ogg_page_of(0x04, 960, 2, {first_audio})});
  };
  Bytes bad_crc = opus_stream();
  // Flips a bit in the last body byte, after the CRC was stored.
  bad_crc[bad_crc.size() - 1] ^= 1;
  // The signature still matches, but 20 bytes is not the exact size of 19.
  Bytes head20 = opus_head();
  head20.push_back(0);
  Bytes bad_version = opus_head();
  // Byte 8 is the version, and byte 18, changed further down, is the channel mapping family.
  bad_version[8] = 2;
  Bytes mapping = opus_head();
  mapping[18] = 1;
  Bytes vendor_long = opus_tags();
  // The vendor length sits right behind the 8-byte signature. At 1,000 it reaches past the end of
  // the packet.
  put_le32(vendor_long, 8, 1'000);
  Bytes comment_long = opus_tags();
  // Offset 22 is the length of the first comment: 8 for the signature, 4 for the vendor length, 6
  // for the vendor and 4 for the count.
  put_le32(comment_long, 8 + 4 + 6 + 4, 1'000);
  Bytes count_huge = opus_tags();
  // 70,000 is above the ceiling of 65,536, so the answer is a limit before a single comment is
  // walked.
  put_le32(count_huge, 8 + 4 + 6, 70'000);
  Bytes count_short = opus_tags();
  // The count promises more comments than the packet holds, so the walk runs out of room for the
  // next length field.
  put_le32(count_short, 8 + 4 + 6, 5);
  Bytes no_framing = vorbis_comment();
  // Clears the framing bit, which is in the last byte of the Vorbis comment packet.
  no_framing.back() = 0;
  // The two short comment cases sit on either side of the size check: 16 bytes with a wrong
  // signature fail on the signature, and 15 with the right one fall short of 8 + 8. The Opus
  // stream with headers only has two packets where three are needed, and the Vorbis one has three
  // where four are needed. Without an end page the reader looks for another header and reports the
  // end of the source, not a malformed stream.
  expect_cases(
      StructuredFormat::Ogg,
      {
          {"capture pattern", cat({text("OggT"), Bytes(60, 0)}), "malformed: Ogg page header"},
          {"not BOS first", cat({ogg_page_of(0x00, 0, 0, {opus_head()}), tags, audio}),
           "malformed: Ogg BOS page"},
          {"first granule not 0", cat({ogg_page_of(0x02, 5, 0, {opus_head()}), tags, audio}),
           "malformed: Ogg BOS page"},
          {"second BOS", cat({head, ogg_page_of(0x02, 0, 1, {opus_tags()}), audio}),
           "malformed: Ogg sequence/serial/continuation"},
          {"other serial", cat({head, ogg_page_of(0x00, 0, 1, {opus_tags()}, 99), audio}),
           "malformed: Ogg sequence/serial/continuation"},
          {"sequence gap", cat({head, ogg_page_of(0x00, 0, 2, {opus_tags()}), audio}),
           "malformed: Ogg sequence/serial/continuation"},
          {"continued without an open packet",
           cat({head, ogg_page_of(0x01, 0, 1, {opus_tags()}), audio}),
           "malformed: Ogg sequence/serial/continuation"},
          {"open packet not continued",
           cat({head, tags, ogg_page(0x00, 0, 0x1234, 2, {255}, Bytes(255, 1)),
                ogg_page_of(0x04, 960, 3, {Bytes(10, 1)})}),
           "malformed: Ogg sequence/serial/continuation"},
          {"granule regressed",
           cat({head, tags, ogg_page_of(0x00, 2000, 2, {Bytes(9, 1)}),
                ogg_page_of(0x04, 1000, 3, {Bytes(9, 1)})}),
           "malformed: Ogg granule regressed"},
          {"page CRC", bad_crc, "malformed: Ogg page CRC"},
          {"identification shares its page",
           cat({ogg_page_of(0x02, 0, 0, {opus_head(), opus_tags()}), audio}),
           "malformed: Ogg identification must occupy BOS page"},
          {"OpusHead of 20 bytes", opus_with(head20, opus_tags(), Bytes(5, 1)),
           "malformed: unsupported Ogg identification packet"},
          {"Opus version 2", opus_with(bad_version, opus_tags(), Bytes(5, 1)),
           "malformed: unsupported Ogg identification packet"},
          {"channel mapping 1", opus_with(mapping, opus_tags(), Bytes(5, 1)),
           "malformed: unsupported Ogg identification packet"},
          {"Vorbis block sizes 0x56",
           cat({ogg_page_of(0x02, 0, 0, {vorbis_id(0x56)}), tags, audio}),
           "malformed: unsupported Ogg identification packet"},
          {"comment header", opus_with(opus_head(), text("OpusTagz12345678"), Bytes(5, 1)),
           "malformed: Ogg comment header"},
          {"comment too short", opus_with(opus_head(), text("OpusTags1234567"), Bytes(5, 1)),
           "malformed: Ogg comment length"},
          {"vendor length", opus_with(opus_head(), vendor_long, Bytes(5, 1)),
           "malformed: Ogg vendor length"},
          {"comment overrun", opus_with(opus_head(), comment_long, Bytes(5, 1)),
           "malformed: Ogg comment overrun"},
          {"comment count short", opus_with(opus_head(), count_short, Bytes(5, 1)),
           "malformed: Ogg comment size"},
          {"comment count above 65,536", opus_with(opus_head(), count_huge, Bytes(5, 1)), "limit"},
          {"Vorbis comment framing",
           cat({ogg_page_of(0x02, 0, 0, {vorbis_id()}),
                ogg_page_of(0x00, 0, 1, {no_framing, vorbis_setup()}),
                ogg_page_of(0x04, 2048, 2, {Bytes(50, 1)})}),
           "malformed: Vorbis comment framing"},
          {"Vorbis setup",
           cat({ogg_page_of(0x02, 0, 0, {vorbis_id()}),
                ogg_page_of(0x00, 0, 1, {vorbis_comment(), text("\x05vorbiX!")}),
                ogg_page_of(0x04, 2048, 2, {Bytes(50, 1)})}),
           "malformed: Vorbis setup packet"},
          {"empty first Opus packet", opus_with(opus_head(), opus_tags(), {}),
           "malformed: empty first Opus audio packet"},
          {"Opus headers only", cat({head, ogg_page_of(0x04, 0, 1, {opus_tags()})}),
           "malformed: Ogg incomplete EOS"},
          {"Vorbis without audio",
           cat({ogg_page_of(0x02, 0, 0, {vorbis_id()}),
                ogg_page_of(0x04, 0, 1, {vorbis_comment(), vorbis_setup()})}),
           "malformed: Ogg incomplete EOS"},
          {"EOS without a granule", cat({head, tags, ogg_page_of(0x04, ~0ull, 2, {Bytes(5, 1)})}),
           "malformed: Ogg incomplete EOS"},
          {"no EOS page", cat({head, tags}), "eof: structure exceeds source"},
      });
}

}  // namespace
}  // namespace zephrin::health::testing
