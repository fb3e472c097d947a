// The structured validators on files made by real tools (fixture family
// validator-samples): every intact sample validates, every damaged one fails at the
// named rule with its text, and the health checker reports it so. The
// independent checkers' verdicts (oracles.tsv) are held beside ours: a
// cross-check, where each known difference is written in the table.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "zephrin/health/checker.h"
#include "zephrin/health/validate/mp3_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

namespace fs = std::filesystem;

// The root comes from the KLD_FIXTURES environment variable. Without it the path is relative, so
// the tests then find their samples only when started from the directory that holds
// build/fixtures. getenv() returns null for an unset variable, which is why root is tested before
// a path is built from it.
fs::path fixture_dir() {
  const char* root = std::getenv("KLD_FIXTURES");
  return fs::path(root ? root : "build/fixtures") / "validator-samples";
}

// Binary mode matters on platforms that translate line ends: drawing-crlf.dxf and
// drawing-mixed.dxf depend on their exact CR and LF bytes. A file that cannot be opened yields an
// empty buffer and no error, so callers check that the file exists first.
Bytes load(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// name -> tool -> "pass" | "fail"
std::map<std::string, std::map<std::string, std::string>> load_oracles() {
  // A missing oracles.tsv leaves this map empty without an error here. The rows that name a tool
  // then fail in run_table() with "no oracle verdicts", while rows with an empty oracle text still
  // run.
  std::map<std::string, std::map<std::string, std::string>> out;
  std::ifstream f(fixture_dir() / "oracles.tsv");
  std::string line;
  while (std::getline(f, line)) {
    const auto a = line.find('\t');
    // The line is cut at its first two tabs. "tone.gz", tab, "gzip -t", tab, "pass" gives a = 7
    // and b = 15, so the tool is the 7 characters from position 8. With no tab at all, a is npos,
    // a + 1 wraps to 0 and the second search finds nothing either, so the line is skipped below.
    const auto b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    // The verdict is everything after the second tab, so a further column or a trailing carriage
    // return would become part of it and break the exact comparison in run_table(). If a name and
    // tool occur twice, the later line wins.
    out[line.substr(0, a)][line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
  }
  return out;
}

// One row of a test table. The same bytes are judged twice, against want and against check,
// because the checker rewords some results: "eof: structure exceeds source" becomes "Truncated
// structure".
struct Sample {
  std::string file;
  StructuredFormat format;
  std::string want;   // the validator's result, as describe() writes it
  std::string check;  // the checker's one check: "NAME passed|failed: DETAIL" (detail of failures)
  // An empty string means that no outside verdict is compared for this file. Tool names may
  // contain spaces, as in "gzip -t=pass", since only ';' and '=' separate.
  std::string oracles;  // "tool=pass|fail; ..." as recorded by the fixture script
};

// The detail is dropped for a passed check, so the tables do not pin the coverage text of intact
// files. at(0) throws if the checker returned no check at all, which fails the test instead of
// reading out of bounds.
std::string check_line(const StructuredCheck& c) {
  const ValidationCheck& v = c.result.checks.at(0);
  return v.name + (v.passed ? " passed" : " failed: " + v.detail);
}

// Runs each row through the validator alone and then through the health checker, and finally
// compares the recorded tool verdicts. A failed EXPECT lets the row go on, but a failed ASSERT
// returns from this function, so the rows after it are not tried in that run.
void run_table(const std::vector<Sample>& table) {
  // Static, so the table is read once, on the first call, and then shared by all tests in the
  // process.
  static const auto oracles = load_oracles();
  for (const auto& s : table) {
    // All rows fail on the same source lines, so the trace is what tells which file a failure
    // belongs to.
    SCOPED_TRACE(s.file);
    const fs::path path = fixture_dir() / s.file;
    // load() would turn a missing file into empty bytes, and the row would then report a
    // misleading validator error instead of the absent fixture.
    ASSERT_TRUE(fs::exists(path)) << path;
    const Bytes bytes = load(path);
    EXPECT_EQ(describe(run(s.format, bytes)), s.want);
    SpanStream stream(bytes);
    // The content length is the real file size, so a structure that ends earlier shows up as
    // EXTRA, unless the rest is accepted as tar padding.
    auto c = check_structured(s.format, stream, bytes.size(), FULL_BUDGET);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(check_line(*c), s.check);
    // Each "tool=verdict" named in the row must be what the tool said.
    std::string rest = s.oracles;
    // Takes one item per turn. "mkvinfo=pass; ffprobe=fail" gives "mkvinfo=pass" first and leaves
    // " ffprobe=fail", whose leading space is stripped below before the tool name is looked up.
    while (!rest.empty()) {
      const auto end = rest.find(';');
      std::string item = rest.substr(0, end);
      // The last item must empty rest explicitly. With end at npos, end + 1 wraps to 0 and
      // substr(0) would return the whole string again, so the loop would never finish.
      rest = end == std::string::npos ? "" : rest.substr(end + 1);
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      const auto eq = item.find('=');
      // Catches a mistyped row. A trailing "; " also ends here, because it leaves an item that is
      // empty once its space is gone.
      ASSERT_NE(eq, std::string::npos) << item;
      const std::string tool = item.substr(0, eq);
      auto it = oracles.find(s.file);
      // Must be an ASSERT: the next line dereferences the iterator. A verdict named in a row but
      // absent from the recorded table is a failure, not a skipped comparison.
      ASSERT_NE(it, oracles.end()) << "no oracle verdicts for " << s.file;
      auto jt = it->second.find(tool);
      ASSERT_NE(jt, it->second.end()) << "no verdict of " << tool;
      // Compares for equality in both directions, so a tool that starts to accept or to reject a
      // file has to be written into the row.
      EXPECT_EQ(jt->second, item.substr(eq + 1)) << tool;
    }
  }
}

// Evaluated while the table is being built, before run_table() can check that the file exists. For
// a missing file file_size() throws, so the test fails with that exception and none of its rows
// run.
std::uint64_t size_of(const std::string& file) { return fs::file_size(fixture_dir() / file); }

// No detail follows, because check_line() leaves it out for passed checks.
const std::string BOUNDARY = "structure boundary passed";
// The result for a structure that validated but ends before the content does. The validator itself
// still succeeds, so such rows pair this text with an ok() value of a shorter length.
const std::string EXTRA =
    "structure boundary failed: Additional bytes or chained members beyond first validated extent";
// The checker uses this one text for an unexpected end of data, whatever message the validator's
// error carried.
const std::string TRUNCATED = "structure failed: Truncated structure";
std::string damaged(std::string_view text) { return "structure failed: " + std::string(text); }
// An unsupported variant is reported under its own check name, which keeps it apart from damage.
std::string unsupported_check(std::string_view text) {
  return "unsupported structure failed: " + std::string(text);
}

// Both .psd and .psb go through StructuredFormat::Psd; the expected id, "psd" or "psb", is what
// tells them apart. An intact file must be covered to its last byte, hence size_of() as the
// length. The truncated and row-count samples have no tool verdict to compare.
TEST(HealthSamplesPsd, ImageMagick) {
  run_table({
      {"rle.psd", StructuredFormat::Psd, ok("psd", size_of("rle.psd")), BOUNDARY, "identify=pass"},
      {"rle16.psd", StructuredFormat::Psd, ok("psd", size_of("rle16.psd")), BOUNDARY,
       "identify=pass"},
      {"raw.psd", StructuredFormat::Psd, ok("psd", size_of("raw.psd")), BOUNDARY, "identify=pass"},
      {"large.psb", StructuredFormat::Psd, ok("psb", size_of("large.psb")), BOUNDARY,
       "identify=pass"},
      {"rle-truncated.psd", StructuredFormat::Psd, "eof: structure exceeds source", TRUNCATED, ""},
      {"rle-version.psd", StructuredFormat::Psd, "malformed: PSD signature/version/reserved",
       damaged("PSD signature/version/reserved"), "identify=fail"},
      {"rle-rowcount.psd", StructuredFormat::Psd, "malformed: PSD RLE row count",
       damaged("PSD RLE row count"), ""},
      // ImageMagick's own odd-length layer info: its reader accepts it, the
      // section envelope does not hold.
      {"oddpad.psd", StructuredFormat::Psd, "malformed: PSD layer info size",
       damaged("PSD layer info size"), "identify=pass"},
  });
}

// The two samples that olefile accepts but this validator refuses show that the validator checks
// directory entries and allocation table markers more strictly than that tool does.
TEST(HealthSamplesOle, Msitools) {
  run_table({
      {"empty.msi", StructuredFormat::Ole, ok("ole", size_of("empty.msi")), BOUNDARY,
       "olefile=pass"},
      {"streams.msi", StructuredFormat::Ole, ok("ole", size_of("streams.msi")), BOUNDARY,
       "olefile=pass"},
      {"streams-truncated.msi", StructuredFormat::Ole, "eof: structure exceeds source", TRUNCATED,
       "olefile=fail"},
      // olefile reads past both of these.
      {"streams-dirname.msi", StructuredFormat::Ole, "malformed: CFB directory entry",
       damaged("CFB directory entry"), "olefile=pass"},
      {"streams-fatmarker.msi", StructuredFormat::Ole, "malformed: CFB allocation table marker",
       damaged("CFB allocation table marker"), "olefile=pass"},
  });
}

// These rows pass "valid" to ok(), which the tables of the other formats do not. chained.gz is
// expected with the length of tone.gz, since only the first member counts as the structure. A cut
// inside the compressed data is malformed, while a cut in the trailer is an unexpected end. Wrong
// CRC32 and wrong ISIZE share one message.
TEST(HealthSamplesGzip, Gzip) {
  run_table({
      {"tone.gz", StructuredFormat::Gzip, ok("gzip", size_of("tone.gz"), "valid"), BOUNDARY,
       "gzip -t=pass"},
      {"named.gz", StructuredFormat::Gzip, ok("gzip", size_of("named.gz"), "valid"), BOUNDARY,
       "gzip -t=pass"},
      {"chained.gz", StructuredFormat::Gzip, ok("gzip", size_of("tone.gz"), "valid"), EXTRA,
       "gzip -t=pass"},
      {"tone-cut-deflate.gz", StructuredFormat::Gzip, "malformed: truncated DEFLATE stream",
       damaged("truncated DEFLATE stream"), "gzip -t=fail"},
      {"tone-cut-trailer.gz", StructuredFormat::Gzip, "eof: structure exceeds source", TRUNCATED,
       "gzip -t=fail"},
      {"tone-crc.gz", StructuredFormat::Gzip, "malformed: GZIP CRC32/ISIZE mismatch",
       damaged("GZIP CRC32/ISIZE mismatch"), "gzip -t=fail"},
      {"tone-isize.gz", StructuredFormat::Gzip, "malformed: GZIP CRC32/ISIZE mismatch",
       damaged("GZIP CRC32/ISIZE mismatch"), "gzip -t=fail"},
      {"tone-flag.gz", StructuredFormat::Gzip, "malformed: GZIP header", damaged("GZIP header"),
       "gzip -t=fail"},
  });
}

// The length of tree.tar is written out because the file is longer than the structure: 6,656 is 13
// blocks of 512 bytes. In a record of 10,240 bytes that leaves 3,584 bytes, or 7 blocks, of zeros,
// and the check still passes because they are zeros.
TEST(HealthSamplesTar, GnuTar) {
  run_table({
      // The archive ends at its two zero blocks; tar's record padding
      // (zeros) up to 10 KiB follows and the checker accepts it.
      {"tree.tar", StructuredFormat::Tar, ok("tar", 6'656), BOUNDARY, "tar -tf=pass"},
      {"tree-checksum.tar", StructuredFormat::Tar, "malformed: USTAR checksum",
       damaged("USTAR checksum"), "tar -tf=fail"},
      // tar lists the members it reached and stops quietly.
      {"tree-truncated.tar", StructuredFormat::Tar, "eof: structure exceeds source", TRUNCATED,
       "tar -tf=pass"},
      // GNU headers ("ustar  ") are another variant, which tar reads.
      {"gnu.tar", StructuredFormat::Tar, "malformed: unsupported USTAR header",
       damaged("unsupported USTAR header"), "tar -tf=pass"},
  });
}

// Vorbis and Opus files share one format and the one id "ogg". For chained.ogg the validator
// succeeds with the length of a single copy, so the extra data is noticed only by the checker,
// which compares that length with the content.
TEST(HealthSamplesOgg, VorbisAndOpus) {
  run_table({
      {"tone.ogg", StructuredFormat::Ogg, ok("ogg", size_of("tone.ogg")), BOUNDARY, "ogginfo=pass"},
      {"tone.opus", StructuredFormat::Ogg, ok("ogg", size_of("tone.opus")), BOUNDARY,
       "ogginfo=pass"},
      // Two chained copies: the first logical stream is the structure.
      {"chained.ogg", StructuredFormat::Ogg, ok("ogg", size_of("tone.ogg")), EXTRA, "ogginfo=fail"},
      {"tone-truncated.ogg", StructuredFormat::Ogg, "eof: structure exceeds source", TRUNCATED,
       "ogginfo=fail"},
      {"tone-crc.ogg", StructuredFormat::Ogg, "malformed: Ogg page CRC", damaged("Ogg page CRC"),
       "ogginfo=fail"},
      {"tone-seq.opus", StructuredFormat::Ogg, "malformed: Ogg sequence/serial/continuation",
       damaged("Ogg sequence/serial/continuation"), "ogginfo=fail"},
  });
}

// The Ebml validator tells WebM from Matroska by itself: the format passed in is the same, the
// expected id differs. TRUNCATED does not fit the cut file here, because its error is a malformed
// one and keeps its own text.
TEST(HealthSamplesEbml, FfmpegAndMkvmerge) {
  run_table({
      {"opus.webm", StructuredFormat::Ebml, ok("webm", size_of("opus.webm")), BOUNDARY,
       "mkvinfo=pass; ffprobe=pass"},
      {"av.webm", StructuredFormat::Ebml, ok("webm", size_of("av.webm")), BOUNDARY,
       "mkvinfo=pass; ffprobe=pass"},
      {"remux.webm", StructuredFormat::Ebml, ok("webm", size_of("remux.webm")), BOUNDARY,
       "mkvinfo=pass; ffprobe=pass"},
      {"flac.mkv", StructuredFormat::Ebml, ok("mkv", size_of("flac.mkv")), BOUNDARY,
       "mkvinfo=pass; ffprobe=pass"},
      {"av.mkv", StructuredFormat::Ebml, ok("mkv", size_of("av.mkv")), BOUNDARY,
       "mkvinfo=pass; ffprobe=pass"},
      {"remux.mkv", StructuredFormat::Ebml, ok("mkv", size_of("remux.mkv")), BOUNDARY,
       "mkvinfo=pass; ffprobe=pass"},
      // A cut file fails as a child running past its parent; mkvinfo lists
      // what is there.
      {"flac-truncated.mkv", StructuredFormat::Ebml, "malformed: EBML child exceeds parent",
       damaged("EBML child exceeds parent"), "mkvinfo=pass; ffprobe=fail"},
      // Neither tool verifies the CRC-32 element.
      {"flac-crc.mkv", StructuredFormat::Ebml, "malformed: EBML CRC32", damaged("EBML CRC32"),
       "mkvinfo=pass; ffprobe=pass"},
  });
}

// The ID3v1 tag is 128 bytes long, which is why that much is taken off the expected length. A file
// without a length declaration is unsupported, not damaged. The truncated row expects "eof: " with
// no text, unlike the message of StructuredReader::read_at(), yet the checker reports both in the
// same way.
TEST(HealthSamplesMp3, Lame) {
  run_table({
      {"cbr.mp3", StructuredFormat::Mp3, ok("mp3", size_of("cbr.mp3")), BOUNDARY, "ffprobe=pass"},
      {"vbr.mp3", StructuredFormat::Mp3, ok("mp3", size_of("vbr.mp3")), BOUNDARY, "ffprobe=pass"},
      {"id3v2.mp3", StructuredFormat::Mp3, ok("mp3", size_of("id3v2.mp3")), BOUNDARY,
       "ffprobe=pass"},
      {"mono22.mp3", StructuredFormat::Mp3, ok("mp3", size_of("mono22.mp3")), BOUNDARY,
       "ffprobe=pass"},
      // The ID3v1 tag after the declared extent is not part of it.
      {"id3v1.mp3", StructuredFormat::Mp3, ok("mp3", size_of("id3v1.mp3") - 128), EXTRA,
       "ffprobe=pass"},
      {"noxing.mp3", StructuredFormat::Mp3,
       "unsupported: MP3 requires a first-frame Xing/Info length declaration",
       unsupported_check("MP3 requires a first-frame Xing/Info length declaration"),
       "ffprobe=pass"},
      // ffprobe resynchronises over both of these.
      {"cbr-truncated.mp3", StructuredFormat::Mp3, "eof: ", TRUNCATED, "ffprobe=pass"},
      {"cbr-sync.mp3", StructuredFormat::Mp3, "malformed: MP3 Layer III sync",
       damaged("MP3 Layer III sync"), "ffprobe=pass"},
  });
}

// Covers stored and MSZIP data. The damaged samples separate a cut file, which is an unexpected
// end, from changed content, which only the checksum reveals.
TEST(HealthSamplesCab, Gcab) {
  run_table({
      {"stored.cab", StructuredFormat::Cab, ok("cab", size_of("stored.cab")), BOUNDARY,
       "cabextract -t=pass"},
      {"mszip.cab", StructuredFormat::Cab, ok("cab", size_of("mszip.cab")), BOUNDARY,
       "cabextract -t=pass"},
      {"stored-truncated.cab", StructuredFormat::Cab, "eof: ", TRUNCATED, "cabextract -t=fail"},
      {"stored-flip.cab", StructuredFormat::Cab, "malformed: CAB CFDATA checksum mismatch",
       damaged("CAB CFDATA checksum mismatch"), "cabextract -t=fail"},
  });
}

// An intact run is reported as "packet run" instead of BOUNDARY. With a partial packet at the end
// the length stops at 100 whole packets of 188 bytes, or 18,800 bytes, and the failing check goes
// back to the name "structure boundary", so EXTRA fits here too.
TEST(HealthSamplesMpegTs, Ffmpeg) {
  run_table({
      {"audio.ts", StructuredFormat::MpegTs, ok("mpeg-ts", size_of("audio.ts")),
       "packet run passed", "ffprobe=pass"},
      {"av.ts", StructuredFormat::MpegTs, ok("mpeg-ts", size_of("av.ts")), "packet run passed",
       "ffprobe=pass"},
      // A partial last packet is outside the run.
      {"audio-partial.ts", StructuredFormat::MpegTs, ok("mpeg-ts", 100 * 188), EXTRA,
       "ffprobe=pass"},
      // ffprobe reads past a lost packet and a bad table CRC.
      {"audio-cc.ts", StructuredFormat::MpegTs, "malformed: TS continuity counter",
       damaged("TS continuity counter"), "ffprobe=pass"},
      {"audio-patcrc.ts", StructuredFormat::MpegTs, "malformed: TS PSI stuffing/CRC32",
       damaged("TS PSI stuffing/CRC32"), "ffprobe=pass"},
  });
}

// Here the validator and the flac tool agree on each row. The frame CRC16 sample keeps its
// structure readable, so it fails on the checksum and not as a truncation.
TEST(HealthSamplesFlac, Flac) {
  run_table({
      {"tone.flac", StructuredFormat::Flac, ok("flac", size_of("tone.flac")), BOUNDARY,
       "flac -t=pass"},
      {"tight.flac", StructuredFormat::Flac, ok("flac", size_of("tight.flac")), BOUNDARY,
       "flac -t=pass"},
      {"tone-truncated.flac", StructuredFormat::Flac, "eof: ", TRUNCATED, "flac -t=fail"},
      {"tone-crc.flac", StructuredFormat::Flac, "malformed: FLAC frame CRC16",
       damaged("FLAC frame CRC16"), "flac -t=fail"},
  });
}

// No outside tool is compared in these rows, so they rest on the validator and the checker alone.
// LF and CRLF files are both valid, but a mixture of the two is malformed. A version that is not
// handled is unsupported, which is a different check from damage.
TEST(HealthSamplesDxf, HandWritten) {
  run_table({
      {"drawing.dxf", StructuredFormat::Dxf, ok("dxf", size_of("drawing.dxf")), BOUNDARY, ""},
      {"drawing-crlf.dxf", StructuredFormat::Dxf, ok("dxf", size_of("drawing-crlf.dxf")), BOUNDARY,
       ""},
      {"drawing-truncated.dxf", StructuredFormat::Dxf, "eof: ", TRUNCATED, ""},
      {"drawing-mixed.dxf", StructuredFormat::Dxf, "malformed: mixed DXF line endings",
       damaged("mixed DXF line endings"), ""},
      {"drawing-version.dxf", StructuredFormat::Dxf, "unsupported: DXF version",
       unsupported_check("DXF version"), ""},
  });
}

}  // namespace
}  // namespace zephrin::health::testing
