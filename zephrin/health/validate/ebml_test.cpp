/*
 * Feeds hand-built EBML byte strings to the validator and compares the result with an expected
 * outcome or an exact refusal text. Small builders assemble tracks, blocks and whole files, so
 * that a case can break one rule while what is checked earlier stays valid. The validator stops at
 * its first failure, so the expected text also fixes the order of its checks. Accepted cases state
 * the file type and the length, which ends at the Segment.
 */
#include "zephrin/health/validate/ebml.h"

#include <cmath>
#include <limits>

#include "zephrin/health/validate/ebml_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

constexpr std::uint32_t SEGMENT = 0x18538067, TRACKS = 0x1654AE6B, INFO = 0x1549A966,
                        CLUSTER = 0x1F43B675;

Bytes tracks(std::initializer_list<Bytes> entries) { return ebml_el(TRACKS, cat(entries)); }
// One Cluster with a single SimpleBlock on track 1, so it needs a file whose track table contains
// number 1. The defaults give an unlaced 20-byte payload.
Bytes block1(std::uint8_t flags = 0x80, Bytes payload = Bytes(20, 7)) {
  return ebml_cluster({ebml_simple_block(1, flags, payload)});
}
Bytes mkv(std::initializer_list<Bytes> segment) { return ebml_file("matroska", segment); }
// The usual frame for a test of one track or one Cluster: the other parts are valid, so a refusal
// comes from the argument under test.
Bytes mkv_with_track(const Bytes& track, const Bytes& cluster) {
  return mkv({ebml_info(), tracks({track}), cluster});
}
// Builds the block byte by byte, so a case can choose the element ID, the flags and whatever
// follows them. The track number goes through ebml_size because it has the same variable-length
// form as a size. The two zero bytes are the timestamp.
Bytes raw_block(std::uint32_t id, std::uint64_t track, std::uint8_t flags, const Bytes& rest) {
  Bytes d = ebml_size(track);
  d.push_back(0);
  d.push_back(0);
  d.push_back(flags);
  append(d, rest);
  return ebml_el(id, d);
}
// The lacing kind sits in bits 1 and 2 of the flags, so 1, 2 and 3 become 0x02, 0x04 and 0x06.
// after_flags must begin with the count byte, which is the number of frames minus one.
Bytes laced(std::uint8_t lacing, const Bytes& after_flags) {
  return mkv_with_track(
      ebml_audio_track(),
      ebml_cluster({raw_block(0xA3, 1, static_cast<std::uint8_t>(lacing << 1), after_flags)}));
}
// Takes the complete frequency element rather than a number, so a case can choose its width as
// well as its value. Everything else in the track is valid.
Bytes audio_track_with_rate(const Bytes& frequency) {
  return ebml_el(0xAE, {ebml_uint(0xD7, 1), ebml_uint(0x73C5, 5), ebml_uint(0x83, 2),
                        ebml_str(0x86, "A_OPUS"), ebml_el(0xE1, {frequency})});
}
// An 8-byte big-endian sampling rate, which exercises the double branch of the decoder.
Bytes float8(double v) {
  Bytes d;
  be(d, std::bit_cast<std::uint64_t>(v), 8);
  return ebml_el(0xB5, d);
}
// The UID is 900 plus the number, so track 3 gets 903 and does not clash with the audio track it
// is paired with. Type 17 requires a codec name that starts with S_.
Bytes subtitle_track(std::uint64_t number, std::string_view codec = "S_TEXT/UTF8") {
  return ebml_el(0xAE, {ebml_uint(0xD7, number), ebml_uint(0x73C5, 900 + number),
                        ebml_uint(0x83, 17), ebml_str(0x86, codec)});
}

// Valid files that must be accepted, each with the exact length. They cover the optional parts:
// Void, CRC, BlockGroup, defaults, subtitles and the three lacing kinds.
TEST(HealthEbml, SoundFilesAndTheirLengths) {
  const Bytes minimal = mkv_minimal();
  // The blocks name track 2 before track 1: the order of blocks need not follow the order of
  // tracks. The second block has flags 0x00, so a SimpleBlock without bit 0x80 passes as well.
  const Bytes webm = ebml_file(
      "webm", {ebml_info(), tracks({ebml_audio_track(1, "A_OPUS"), ebml_video_track(2, "V_VP9")}),
               ebml_cluster({ebml_simple_block(2, 0x80, Bytes(30, 1)),
                             ebml_simple_block(1, 0x00, Bytes(10, 2))})});
  // The Void stands between the header and the Segment, the place where one is allowed.
  const Bytes with_void =
      cat({ebml_header(), ebml_el(0xEC, Bytes(8, 0)),
           ebml_el(SEGMENT, {ebml_info(), tracks({ebml_audio_track()}), block1()})});
  // Puts a CRC in Info, Tracks and Cluster, which are all listed by the same child walk and so
  // have their checksums verified there.
  const Bytes crc_masters = mkv(
      {ebml_with_crc(INFO, cat({ebml_str(0x4D80, "mux"), ebml_str(0x5741, "w")})),
       ebml_with_crc(TRACKS, ebml_audio_track()),
       ebml_with_crc(CLUSTER, cat({ebml_uint(0xE7, 0), ebml_simple_block(1, 0x80, Bytes(9, 1))}))});
  // The Block has flags 0x00 because 0x80 is reserved outside a SimpleBlock. The 0x9B element
  // beside it shows that other children of the group are tolerated.
  const Bytes block_group = mkv_with_track(
      ebml_audio_track(),
      ebml_cluster({ebml_el(0xA0, {raw_block(0xA1, 1, 0x00, Bytes(5, 1)), ebml_uint(0x9B, 20)})}));
  // Info has no timestamp scale here, so the fallback of 1,000,000 has to pass the range check.
  const Bytes default_scale = mkv({ebml_el(INFO, {ebml_str(0x4D80, "m"), ebml_str(0x5741, "w")}),
                                   tracks({ebml_audio_track()}), block1()});
  // The subtitle block is checked but not counted. The audio block after it is what makes the file
  // acceptable.
  const Bytes with_subtitles = mkv({ebml_info(), tracks({ebml_audio_track(), subtitle_track(3)}),
                                    ebml_cluster({ebml_simple_block(3, 0x80, Bytes(4, 1)),
                                                  ebml_simple_block(1, 0x80, Bytes(4, 1))})});
  // The children's payloads are zero bytes, which would fail as an element ID. The file passes
  // only because these masters are walked one level deep. The empty 0x1254C367 master shows that
  // no child is required, and 0x1C53BB6B shows that a master may follow the Cluster.
  const Bytes optional_masters =
      mkv({ebml_el(0x114D9B74, {ebml_el(0x4DBB, Bytes(4, 0))}), ebml_info(),
           tracks({ebml_audio_track()}), ebml_el(0x1254C367, Bytes{}), block1(),
           ebml_el(0x1C53BB6B, {ebml_el(0xBB, Bytes(3, 0))})});
  // The size bytes are 3 for the first frame and 255 + 1 = 256 for the second. They add up to 259
  // of the 264 payload bytes, which leaves 5 for the last frame.
  Bytes xiph{2, 3, 255, 1};  // 3 frames: 3, 256, rest
  append(xiph, Bytes(3 + 256 + 5, 0x11));
  Bytes ebml_lacing{2};  // 3 frames: 10, 10 + 2 = 12, rest
  append(ebml_lacing, ebml_size(10));
  // 0xBF + 2 is 0xC1. Without the marker bit that is 65, and 65 - 63 = +2. The coded sizes sum to
  // 22 of 26 bytes, so the last frame gets 4.
  append(ebml_lacing, Bytes{0xBF + 2});  // 1-byte signed delta +2 (bias 63)
  append(ebml_lacing, Bytes(10 + 12 + 4, 0x22));
  // Fixed lacing stores no sizes: 9 bytes divide into three frames of 3.
  Bytes fixed{2};  // 3 frames over 9 bytes
  append(fixed, Bytes(9, 0x33));
  // The expected length is the size of the whole input, except where 50 bytes follow the Segment.
  // There it stays that of the minimal file, so trailing data neither fails the file nor lengthens
  // it.
  expect_cases(
      StructuredFormat::Ebml,
      {
          {"minimal Matroska", minimal, ok("mkv", minimal.size())},
          {"WebM with audio and video", webm, ok("webm", webm.size())},
          {"one Void before the Segment", with_void, ok("mkv", with_void.size())},
          {"CRC-32 in masters", crc_masters, ok("mkv", crc_masters.size())},
          {"BlockGroup", block_group, ok("mkv", block_group.size())},
          {"default TimestampScale", default_scale, ok("mkv", default_scale.size())},
          {"subtitles beside audio", with_subtitles, ok("mkv", with_subtitles.size())},
          {"optional masters listed", optional_masters, ok("mkv", optional_masters.size())},
          {"Xiph lacing", laced(1, xiph), ok("mkv", laced(1, xiph).size())},
          {"EBML lacing", laced(3, ebml_lacing), ok("mkv", laced(3, ebml_lacing).size())},
          {"fixed lacing over 9 bytes", laced(2, fixed), ok("mkv", laced(2, fixed).size())},
          {"bytes after the Segment", cat({minimal, Bytes(50, 0xAA)}), ok("mkv", minimal.size())},
          {"48 kHz as a double", mkv_with_track(audio_track_with_rate(float8(48'000)), block1()),
           ok("mkv", mkv_with_track(audio_track_with_rate(float8(48'000)), block1()).size())},
      });
}

// Refusals from the header, the element framing, Info and the top levels of the Segment and
// Cluster. Faults in tracks and in block contents have their own tests below.
TEST(HealthEbml, FramingAndHeaderRefusals) {
  const Bytes minimal = mkv_minimal();
  // 0x01 announces an 8-byte size, and the seven 0xFF bytes set all 56 value bits, which means
  // unknown length.
  Bytes unknown_size = cat({ebml_header(), ebml_id(SEGMENT),
                            Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ebml_info()});
  // 0x40 0x01 is a two-byte ID with value 1, which would fit in one byte. It stands where the
  // Segment is expected, so the header has already passed.
  Bytes bad_id = cat({ebml_header(), Bytes{0x40, 0x01, 0x80}, ebml_el(SEGMENT, Bytes(4, 0))});
  // The explicit length of 5 keeps the trailing zero in the string. Without it the view would end
  // at "webm" and the document type would be accepted.
  Bytes nul_doc = ebml_el(0x1A45DFA3, {ebml_str(0x4282, std::string_view("webm\0", 5))});
  // Many header cases use a Segment filled with three zero bytes. Those would fail as an element
  // ID if they were read, so the expected text also proves that the header is judged first. The
  // oversized header holds a Void of 4,100 bytes, just above the limit of 4,096. In the case with
  // two Voids only the first is skipped, so the second is taken for the Segment. Both cut files
  // fail because an element now ends beyond the file.
  expect_cases(
      StructuredFormat::Ebml,
      {
          {"not an EBML header", ebml_el(0x1A45DFA4, Bytes(4, 0)), "malformed: EBML header"},
          {"header above 4 KiB", ebml_el(0x1A45DFA3, {ebml_el(0xEC, Bytes(4'100, 0))}),
           "malformed: EBML header"},
          {"VINT zero lead", cat({ebml_id(0x1A45DFA3), Bytes{0x00, 0x81}}),
           "malformed: EBML VINT zero lead"},
          {"ID with a shorter form", bad_id, "malformed: EBML element ID encoding"},
          {"unknown-size Segment", unknown_size, "unsupported: EBML unknown-size element"},
          {"Segment of size 0", cat({ebml_header(), ebml_el(SEGMENT, Bytes{})}),
           "malformed: EBML finite Segment required"},
          {"two Voids",
           cat({ebml_header(), ebml_el(0xEC, Bytes(2, 0)), ebml_el(0xEC, Bytes(2, 0)),
                ebml_el(SEGMENT, {ebml_info()})}),
           "malformed: EBML finite Segment required"},
          {"cut inside the Segment", Bytes(minimal.begin(), minimal.end() - 5),
           "malformed: EBML child exceeds parent"},
          {"cut inside the header", Bytes(minimal.begin(), minimal.begin() + 10),
           "malformed: EBML child exceeds parent"},
          {"unknown header child",
           cat({ebml_header("matroska", {ebml_uint(0x4281, 1)}), ebml_el(SEGMENT, Bytes(3, 0))}),
           "unsupported: unsupported EBML header extension"},
          {"DocType mkv", cat({ebml_header("mkv"), ebml_el(SEGMENT, Bytes(3, 0))}),
           "unsupported: EBML document type is not Matroska or WebM"},
          {"DocType with a trailing zero", nul_doc, "malformed: EBML string NUL"},
          {"max size length 4",
           cat({ebml_el(0x1A45DFA3, {ebml_str(0x4282, "webm"), ebml_uint(0x42F3, 4)}),
                ebml_el(SEGMENT, Bytes(3, 0))}),
           "malformed: EBML version/width"},
          {"read version above version",
           cat({ebml_el(0x1A45DFA3,
                        {ebml_str(0x4282, "webm"), ebml_uint(0x4287, 2), ebml_uint(0x4285, 3)}),
                ebml_el(SEGMENT, Bytes(3, 0))}),
           "malformed: EBML version/width"},
          {"two DocTypes",
           cat({ebml_el(0x1A45DFA3, {ebml_str(0x4282, "webm"), ebml_str(0x4282, "webm")}),
                ebml_el(SEGMENT, Bytes(3, 0))}),
           "malformed: EBML duplicate singleton"},
          {"CRC-32 as the second child",
           mkv({ebml_el(INFO,
                        {ebml_str(0x4D80, "m"), ebml_el(0xBF, Bytes(4, 0)), ebml_str(0x5741, "w")}),
                tracks({ebml_audio_track()}), block1()}),
           "malformed: EBML CRC element position/size"},
          {"CRC-32 mismatch",
           [] {
             // Only Info carries a CRC, so the changed byte can be noticed in that one place.
             Bytes b =
                 mkv({ebml_with_crc(INFO, cat({ebml_str(0x4D80, "mux"), ebml_str(0x5741, "w")})),
                      tracks({ebml_audio_track()}), block1()});
             const std::size_t at =
                 std::search(b.begin(), b.end(), std::begin("mux"), std::begin("mux") + 3) -
                 b.begin();
             // Flipping the lowest bit turns "mux" into "lux": the length and the UTF-8 stay
             // valid, so nothing but the checksum can object.
             b[at] ^= 1;
             return b;
           }(),
           "malformed: EBML CRC32"},
          {"unsigned integer of 9 bytes",
           mkv({ebml_el(INFO, {ebml_el(0x2AD7B1, Bytes(9, 0)), ebml_str(0x4D80, "m"),
                               ebml_str(0x5741, "w")}),
                tracks({ebml_audio_track()}), block1()}),
           "malformed: EBML unsigned integer width"},
          {"TimestampScale 0",
           mkv({ebml_el(INFO,
                        {ebml_uint(0x2AD7B1, 0), ebml_str(0x4D80, "m"), ebml_str(0x5741, "w")}),
                tracks({ebml_audio_track()}), block1()}),
           "malformed: EBML timestamp scale"},
          {"empty MuxingApp",
           mkv({ebml_el(INFO, {ebml_el(0x4D80, Bytes{}), ebml_str(0x5741, "w")}),
                tracks({ebml_audio_track()}), block1()}),
           "malformed: EBML string length"},
          {"WritingApp not UTF-8",
           mkv({ebml_el(INFO, {ebml_str(0x4D80, "m"), ebml_el(0x5741, Bytes{0xC3, 0x28})}),
                tracks({ebml_audio_track()}), block1()}),
           "malformed: EBML UTF-8 string"},
          {"no Tracks", mkv({ebml_info(), block1()}), "malformed: EBML required field absent"},
          {"two Info", mkv({ebml_info(), ebml_info(), tracks({ebml_audio_track()}), block1()}),
           "malformed: EBML duplicate singleton"},
          {"Cluster before Tracks", mkv({ebml_info(), block1(), tracks({ebml_audio_track()})}),
           "unsupported: EBML Info/Tracks after Cluster unsupported"},
          {"unknown Segment child",
           mkv({ebml_info(), tracks({ebml_audio_track()}), ebml_el(0x4444, Bytes(2, 0)), block1()}),
           "malformed: unsupported EBML Segment child"},
          {"unknown Cluster child",
           mkv_with_track(ebml_audio_track(), ebml_cluster({ebml_el(0xA6, Bytes(2, 0))})),
           "malformed: unsupported EBML Cluster child"},
          {"Cluster without a Timestamp",
           mkv_with_track(ebml_audio_track(),
                          ebml_el(CLUSTER, {ebml_simple_block(1, 0x80, Bytes(3, 0))})),
           "malformed: EBML required field absent"},
          {"Cluster without media blocks", mkv_with_track(ebml_audio_track(), ebml_cluster({})),
           "malformed: EBML no media blocks"},
          {"no Cluster", mkv({ebml_info(), tracks({ebml_audio_track()})}),
           "malformed: EBML no media blocks"},
      });
}

// Refusals from the track table: identity, type, codec, geometry and lacing flag, and finally
// files without playable tracks or blocks.
TEST(HealthEbml, TrackRefusals) {
  // Builds a track entry from arbitrary children, so that required fields can be left out or given
  // wrong values.
  auto track = [](std::initializer_list<Bytes> children) { return ebml_el(0xAE, cat(children)); };
  // Returns the children of a valid audio track with number 1 and does not wrap them, so callers
  // put them in a track entry themselves. The UID is a parameter because the cases need it zero,
  // repeated or distinct.
  auto base = [](std::uint64_t uid) {
    return cat({ebml_uint(0xD7, 1), ebml_uint(0x73C5, uid), ebml_uint(0x83, 2),
                ebml_str(0x86, "A_OPUS"), ebml_el(0xE1, {ebml_float4(0xB5, 48000.0f)})});
  };
  // Infinity is greater than 0, so the positive-rate test alone would not refuse it. It and the
  // NaN below are there to exercise the finiteness check.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // UIDs are compared before track numbers. base(1001) repeats the UID of the first audio track as
  // well as its number and gets the identity message, while base(77) has a new UID and gets as far
  // as the duplicate-number check. The type 3 track still has a codec, because that field is read
  // before the type is judged. The empty 0x6D80 element is refused for being present. In the last
  // case audio exists in the table, but the only block belongs to the subtitle track, so no media
  // block is counted.
  expect_cases(
      StructuredFormat::Ebml,
      {
          {"Tracks child", mkv({ebml_info(), ebml_el(TRACKS, {ebml_uint(0xD7, 1)}), block1()}),
           "malformed: EBML Tracks child"},
          {"no TrackUID", mkv_with_track(track({ebml_uint(0xD7, 1), ebml_uint(0x83, 2)}), block1()),
           "malformed: EBML required field absent"},
          {"TrackUID 0", mkv_with_track(track({base(0)}), block1()),
           "malformed: EBML track identity/type"},
          {"TrackType 3",
           mkv_with_track(track({ebml_uint(0xD7, 1), ebml_uint(0x73C5, 1), ebml_uint(0x83, 3),
                                 ebml_str(0x86, "A_X")}),
                          block1()),
           "malformed: EBML track identity/type"},
          {"same TrackUID twice",
           mkv({ebml_info(), tracks({ebml_audio_track(1), ebml_el(0xAE, {base(1001)})}), block1()}),
           "malformed: EBML track identity/type"},
          {"same track number twice",
           mkv({ebml_info(), tracks({ebml_audio_track(1), ebml_el(0xAE, {base(77)})}), block1()}),
           "malformed: EBML duplicate track or invalid lacing flag"},
          {"encoded track",
           mkv_with_track(ebml_audio_track(1, "A_OPUS", {ebml_el(0x6D80, Bytes{})}), block1()),
           "unsupported: EBML encoded/encrypted tracks unsupported"},
          {"FlagLacing 2",
           mkv_with_track(ebml_audio_track(1, "A_OPUS", {ebml_uint(0x9C, 2)}), block1()),
           "malformed: EBML duplicate track or invalid lacing flag"},
          {"WebM AAC",
           ebml_file("webm", {ebml_info(), tracks({ebml_audio_track(1, "A_AAC")}), block1()}),
           "unsupported: unsupported WebM codec"},
          {"WebM subtitles",
           ebml_file("webm",
                     {ebml_info(), tracks({ebml_audio_track(), subtitle_track(3, "S_TEXT/WEBVTT")}),
                      block1()}),
           "unsupported: unsupported WebM codec"},
          {"audio codec V_", mkv_with_track(ebml_audio_track(1, "V_VP9"), block1()),
           "malformed: EBML audio codec"},
          {"video codec A_", mkv_with_track(ebml_video_track(1, "A_OPUS"), block1()),
           "malformed: EBML video codec"},
          {"subtitle codec",
           mkv({ebml_info(), tracks({ebml_audio_track(), subtitle_track(3, "T_X")}), block1()}),
           "malformed: EBML subtitle codec"},
          {"video width 0",
           mkv_with_track(track({ebml_uint(0xD7, 1), ebml_uint(0x73C5, 1), ebml_uint(0x83, 1),
                                 ebml_str(0x86, "V_X"),
                                 ebml_el(0xE0, {ebml_uint(0xB0, 0), ebml_uint(0xBA, 10)})}),
                          block1()),
           "malformed: EBML video geometry"},
          {"no Audio master",
           mkv_with_track(track({ebml_uint(0xD7, 1), ebml_uint(0x73C5, 1), ebml_uint(0x83, 2),
                                 ebml_str(0x86, "A_X")}),
                          block1()),
           "malformed: EBML required field absent"},
          {"rate of 2 bytes",
           mkv_with_track(audio_track_with_rate(ebml_el(0xB5, Bytes{1, 2})), block1()),
           "malformed: EBML audio sampling rate size"},
          {"rate 0", mkv_with_track(audio_track_with_rate(ebml_float4(0xB5, 0.0f)), block1()),
           "malformed: EBML audio geometry"},
          {"rate negative",
           mkv_with_track(audio_track_with_rate(ebml_float4(0xB5, -8000.0f)), block1()),
           "malformed: EBML audio geometry"},
          {"rate infinite", mkv_with_track(audio_track_with_rate(ebml_float4(0xB5, inf)), block1()),
           "malformed: EBML audio geometry"},
          {"rate NaN", mkv_with_track(audio_track_with_rate(ebml_float4(0xB5, nan)), block1()),
           "malformed: EBML audio geometry"},
          {"rate 768,001", mkv_with_track(audio_track_with_rate(float8(768'001)), block1()),
           "malformed: EBML audio geometry"},
          {"only subtitles", mkv({ebml_info(), tracks({subtitle_track(3)}), block1()}),
           "malformed: EBML no playable media tracks"},
          {"blocks only on subtitles",
           mkv({ebml_info(), tracks({ebml_audio_track(), subtitle_track(3)}),
                ebml_cluster({ebml_simple_block(3, 0x80, Bytes(4, 1))})}),
           "malformed: EBML no media blocks"},
      });
}

// Refusals from block headers and lace tables, beside one valid SimpleBlock that serves as a
// control. The laced cases share a valid audio track, so only the block differs.
TEST(HealthEbml, BlockRefusals) {
  // Sets the lacing flag to 0. The same track without this element allows lacing.
  const Bytes no_lacing = ebml_audio_track(1, "A_OPUS", {ebml_uint(0x9C, 0)});
  // Two frames with the first size coded as 0. Payload bytes follow, so the refusal is about the
  // empty frame and not about missing data.
  Bytes xiph_empty{1, 0};
  append(xiph_empty, Bytes(5, 1));
  // Each 255 means that the size continues, so the block ends before a smaller byte closes the
  // first size.
  Bytes xiph_over{1, 255, 255};  // the sizes run to the end
  Bytes ebml_zero{2};
  append(ebml_zero, ebml_size(4));
  // 0xBB without the marker bit is 59, and 59 - 63 = -4. Applied to the first frame of 4 bytes
  // this gives 0, which is refused although the payload is long enough.
  append(ebml_zero, Bytes{0xBF - 4});  // delta -4: second frame 0
  append(ebml_zero, Bytes(10, 1));
  // 0x80 is a one-byte number with value 0. The first size is coded directly, so it is refused
  // before any difference is read.
  Bytes ebml_first_zero{1, 0x80};
  append(ebml_first_zero, Bytes(4, 1));
  // The size itself is well formed, so this passes the size loop and fails only in the final
  // comparison of 20 against the 10 bytes left.
  Bytes overrun{1, 20};  // Xiph: first frame 20 of 10 bytes
  append(overrun, Bytes(10, 1));
  // 10 bytes cannot be split into three equal frames; one byte is left over.
  Bytes fixed10{2};
  append(fixed10, Bytes(10, 1));
  // Flags 0x80 appear in both an accepted SimpleBlock and a refused Block, which pins down the two
  // reserved masks. The two count cases differ: one has a count of 0, the other a count of 1 with
  // no byte after it. The case without a payload byte ends right after the flags, and that is
  // already too short.
  expect_cases(
      StructuredFormat::Ebml,
      {
          {"SimpleBlock keyframe", mkv_with_track(ebml_audio_track(), block1(0x80)),
           ok("mkv", mkv_with_track(ebml_audio_track(), block1(0x80)).size())},
          {"Block with flags 0x80",
           mkv_with_track(ebml_audio_track(),
                          ebml_cluster({ebml_el(0xA0, {raw_block(0xA1, 1, 0x80, Bytes(4, 1))})})),
           "malformed: EBML block reserved flags"},
          {"SimpleBlock reserved bit", mkv_with_track(ebml_audio_track(), block1(0x10)),
           "malformed: EBML block reserved flags"},
          {"BlockGroup without a Block",
           mkv_with_track(ebml_audio_track(), ebml_cluster({ebml_el(0xA0, {ebml_uint(0x9B, 2)})})),
           "malformed: EBML required field absent"},
          {"unknown track",
           mkv_with_track(ebml_audio_track(), ebml_cluster({ebml_simple_block(9, 0, Bytes(3, 1))})),
           "malformed: EBML block track missing"},
          {"no payload byte",
           mkv_with_track(ebml_audio_track(), ebml_cluster({raw_block(0xA3, 1, 0x80, Bytes{})})),
           "malformed: EBML short block"},
          {"laced on a track without lacing",
           mkv_with_track(no_lacing, ebml_cluster({raw_block(0xA3, 1, 0x02, Bytes{1, 1, 1})})),
           "malformed: EBML track disallows lacing"},
          {"lace count 0", laced(1, Bytes{0, 5, 5}), "malformed: EBML lacing count"},
          {"lace count only", laced(1, Bytes{1}), "malformed: EBML lacing count"},
          {"empty Xiph frame", laced(1, xiph_empty), "malformed: EBML empty Xiph frame"},
          {"Xiph sizes past the block", laced(1, xiph_over), "malformed: EBML Xiph lace bounds"},
          {"Xiph frames overrun", laced(1, overrun), "malformed: EBML lace overruns payload"},
          {"fixed lacing over 10 bytes", laced(2, fixed10), "malformed: EBML fixed lace size"},
          {"EBML lacing first frame 0", laced(3, ebml_first_zero),
           "malformed: EBML empty first lace frame"},
          {"EBML lacing delta to 0", laced(3, ebml_zero), "malformed: EBML nonpositive lace frame"},
      });
}

// Too many elements must give the outcome "limit" and not a malformed message, because each
// element here is valid by itself.
TEST(HealthEbml, ChildrenAreBounded) {
  // 65,537 Void children in one Cluster.
  Bytes body = ebml_uint(0xE7, 0);
  // 0xEC 0x80 is a complete Void of size 0, so a child costs only two bytes. The walk stops when
  // 65,536 children are listed and bytes still remain.
  for (int i = 0; i < 65'537; ++i) append(body, Bytes{0xEC, 0x80});
  const Bytes many = mkv_with_track(ebml_audio_track(), ebml_el(CLUSTER, body));
  EXPECT_EQ(describe(run(StructuredFormat::Ebml, many)), "limit");
  // 257 tracks.
  Bytes entries;
  // Each track gets its own number, so the duplicate checks stay quiet. The first 256 fill the
  // table, and the 257th is refused before its fields are read.
  for (std::uint64_t n = 1; n <= 257; ++n) append(entries, ebml_audio_track(n));
  EXPECT_EQ(
      describe(run(StructuredFormat::Ebml, mkv({ebml_info(), ebml_el(TRACKS, entries), block1()}))),
      "limit");
}

}  // namespace
}  // namespace zephrin::health::testing
