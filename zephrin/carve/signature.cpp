/*
 * Holds the built-in header signatures as a compile-time table and turns them into the runtime
 * signatures a search works with. Building the table walks the rows in order and passes each one
 * through the same constructor function that callers use for signatures of their own. Row order
 * carries over to the result, so a row's place in the table is its place in the returned vector. A
 * separate filter can then thin out such a vector, which moves the later entries down. Apart from
 * the constant table there is no shared state.
 */
#include "zephrin/carve/signature.h"

#include <algorithm>
#include <array>

namespace zephrin::carve {

namespace {

using namespace std::string_view_literals;

// 64-bit on purpose: the size limits below are products of these, and 4 * GIB is already
// 4,294,967,296, one more than 32 bits can hold.
constexpr std::uint64_t MIB = 1'048'576;
constexpr std::uint64_t GIB = 1'073'741'824;

// One table row in a form that can be constexpr: views of string literals, which last as long as
// the program, and a fixed array instead of a vector.
struct SignatureRow {
  std::string_view id;
  std::string_view description;
  std::string_view extension;
  // Slots a row does not fill stay empty. The MPEG-TS rows use all four, so a signature with a
  // fifth pattern needs a larger array.
  std::array<StaticPattern, 4> patterns;
  // Must equal the number of patterns written in the row. Too small silently drops the last ones:
  // with 1 instead of 2, mp3-xing-13 would match on the single byte FF.
  std::size_t pattern_count;
  // Both sizes are in bytes; jpeg, for example, runs from 128 to 134,217,728.
  std::uint64_t min_size;
  std::uint64_t max_size;
  // Not unique to a row: all seven MP3 rows share one kind, so only the id tells them apart.
  ValidatorKind kind;
};

using K = ValidatorKind;

// Patterns are written byte by byte so embedded zero bytes keep their place.
constexpr SignatureRow SIGNATURE_TABLE[BUILTIN_SIGNATURE_COUNT] = {
    {"jpeg", "JPEG image", "jpg", {{{0, "\xFF\xD8\xFF"sv}}}, 1, 128, 128 * MIB, K::Jpeg},
    {"png",
     "PNG image",
     "png",
     {{{0, "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A"sv}}},
     1,
     64,
     512 * MIB,
     K::Png},
    {"gif",
     "GIF image",
     "gif",
     {{{0, "\x47\x49\x46\x38"sv}, {5, "\x61"sv}}},
     2,
     32,
     128 * MIB,
     K::Gif},
    {"bmp", "Windows bitmap", "bmp", {{{0, "\x42\x4D"sv}}}, 1, 26, 512 * MIB, K::Bmp},
    {"pdf", "PDF document", "pdf", {{{0, "\x25\x50\x44\x46\x2D"sv}}}, 1, 64, 2 * GIB, K::Pdf},
    {"zip", "ZIP archive", "zip", {{{0, "\x50\x4B\x03\x04"sv}}}, 1, 22, 4 * GIB, K::Zip},
    {"sqlite",
     "SQLite database",
     "sqlite",
     {{{0, "\x53\x51\x4C\x69\x74\x65\x20\x66\x6F\x72\x6D\x61\x74\x20\x33\x00"sv}}},
     1,
     512,
     4 * GIB,
     K::Sqlite},
    {"riff", "RIFF container", "riff", {{{0, "\x52\x49\x46\x46"sv}}}, 1, 12, 4 * GIB, K::Riff},
    {"mp4", "ISO media file", "mp4", {{{4, "\x66\x74\x79\x70"sv}}}, 1, 32, 16 * GIB, K::IsoMedia},
    {"tiff-le",
     "TIFF / RAW (little-endian)",
     "tif",
     {{{0, "\x49\x49\x2A\x00"sv}}},
     1,
     32,
     2 * GIB,
     K::Tiff},
    {"tiff-be",
     "TIFF / RAW (big-endian)",
     "tif",
     {{{0, "\x4D\x4D\x00\x2A"sv}}},
     1,
     32,
     2 * GIB,
     K::Tiff},
    {"rar4",
     "RAR4 archive",
     "rar",
     {{{0, "\x52\x61\x72\x21\x1A\x07\x00"sv}}},
     1,
     32,
     64 * GIB,
     K::Rar},
    {"rar5",
     "RAR5 archive",
     "rar",
     {{{0, "\x52\x61\x72\x21\x1A\x07\x01\x00"sv}}},
     1,
     32,
     64 * GIB,
     K::Rar},
    {"7z",
     "7-Zip archive",
     "7z",
     {{{0, "\x37\x7A\xBC\xAF\x27\x1C"sv}}},
     1,
     32,
     16 * GIB,
     K::SevenZip},
    {"psd",
     "Photoshop document",
     "psd",
     {{{0, "\x38\x42\x50\x53\x00\x01"sv}}},
     1,
     40,
     64 * MIB,
     K::Psd},
    {"psb",
     "Photoshop large document",
     "psb",
     {{{0, "\x38\x42\x50\x53\x00\x02"sv}}},
     1,
     44,
     64 * MIB,
     K::Psd},
    {"ogg",
     "Ogg audio container",
     "ogg",
     {{{0, "\x4F\x67\x67\x53\x00\x02"sv}}},
     1,
     80,
     64 * MIB,
     K::Ogg},
    {"gzip", "GZIP member", "gz", {{{0, "\x1F\x8B\x08"sv}}}, 1, 18, 64 * MIB, K::Gzip},
    {"tar",
     "USTAR archive",
     "tar",
     {{{257, "\x75\x73\x74\x61\x72\x00"sv}, {263, "\x30\x30"sv}}},
     2,
     1536,
     64 * MIB,
     K::Tar},
    {"ole",
     "OLE compound file",
     "cfb",
     {{{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv}}},
     1,
     1536,
     64 * MIB,
     K::Ole},
    {"flac",
     "FLAC audio",
     "flac",
     {{{0, "\x66\x4C\x61\x43"sv}, {5, "\x00\x00\x22"sv}}},
     2,
     48,
     64 * MIB,
     K::Flac},
    {"ebml", "Matroska / WebM", "mkv", {{{0, "\x1A\x45\xDF\xA3"sv}}}, 1, 64, 64 * MIB, K::Ebml},
    {"mp3", "MP3 with ID3v2", "mp3", {{{0, "\x49\x44\x33"sv}}}, 1, 96, 64 * MIB, K::Mp3},
    {"mp3-xing-13",
     "MP3 Xing",
     "mp3",
     {{{0, "\xFF"sv}, {13, "\x58\x69\x6E\x67"sv}}},
     2,
     96,
     64 * MIB,
     K::Mp3},
    {"mp3-xing-21",
     "MP3 Xing",
     "mp3",
     {{{0, "\xFF"sv}, {21, "\x58\x69\x6E\x67"sv}}},
     2,
     96,
     64 * MIB,
     K::Mp3},
    {"mp3-xing-36",
     "MP3 Xing",
     "mp3",
     {{{0, "\xFF"sv}, {36, "\x58\x69\x6E\x67"sv}}},
     2,
     96,
     64 * MIB,
     K::Mp3},
    {"mp3-info-13",
     "MP3 Info",
     "mp3",
     {{{0, "\xFF"sv}, {13, "\x49\x6E\x66\x6F"sv}}},
     2,
     96,
     64 * MIB,
     K::Mp3},
    {"mp3-info-21",
     "MP3 Info",
     "mp3",
     {{{0, "\xFF"sv}, {21, "\x49\x6E\x66\x6F"sv}}},
     2,
     96,
     64 * MIB,
     K::Mp3},
    {"mp3-info-36",
     "MP3 Info",
     "mp3",
     {{{0, "\xFF"sv}, {36, "\x49\x6E\x66\x6F"sv}}},
     2,
     96,
     64 * MIB,
     K::Mp3},
    {"ts-pat",
     "MPEG-TS PAT start",
     "ts",
     {{{0, "\x47\x40\x00"sv}, {188, "\x47"sv}, {376, "\x47"sv}, {564, "\x47"sv}}},
     4,
     3008,
     64 * MIB,
     K::MpegTs},
    {"ts-sdt",
     "MPEG-TS SDT start",
     "ts",
     {{{0, "\x47\x40\x11"sv}, {188, "\x47"sv}, {376, "\x47"sv}, {564, "\x47"sv}}},
     4,
     3008,
     64 * MIB,
     K::MpegTs},
    {"cab",
     "Microsoft cabinet",
     "cab",
     {{{0, "\x4D\x53\x43\x46\x00\x00\x00\x00"sv}}},
     1,
     60,
     64 * MIB,
     K::Cab},
    {"dxf-lf",
     "ASCII DXF drawing",
     "dxf",
     {{{0,
        "\x20\x20\x30\x0A\x53\x45\x43\x54\x49\x4F\x4E\x0A\x20\x20\x32\x0A\x48\x45\x41\x44\x45"
        "\x52\x0A"sv}}},
     1,
     64,
     64 * MIB,
     K::Dxf},
    {"dxf-crlf",
     "ASCII DXF drawing",
     "dxf",
     {{{0,
        "\x20\x20\x30\x0D\x0A\x53\x45\x43\x54\x49\x4F\x4E\x0D\x0A\x20\x20\x32\x0D\x0A\x48\x45"
        "\x41\x44\x45\x52\x0D\x0A"sv}}},
     1,
     64,
     64 * MIB,
     K::Dxf},
};

}  // namespace

// Takes the furthest end of all patterns, not the end of the last one, so patterns may be listed
// in any order. For tar that is 263 + 2 = 265 bytes, for the MPEG-TS rows 564 + 1 = 565. Without
// patterns it is 0.
std::uint64_t CarveSignature::header_length() const {
  std::uint64_t end = 0;
  for (const auto& p : patterns) end = std::max(end, p.end());
  return end;
}

// Copies the pattern bytes, so `patterns` need not outlive the call. Nothing is checked: an empty
// pattern is kept with its offset, and the sizes are stored as given.
CarveSignature new_carve_signature(std::string_view id, std::string_view description,
                                   std::string_view extension,
                                   std::span<const StaticPattern> patterns, std::uint64_t min_size,
                                   std::uint64_t max_size, ValidatorKind kind) {
  CarveSignature s;
  s.id = id;
  s.description = description;
  s.extension = extension;
  s.patterns.reserve(patterns.size());
  for (const auto& p : patterns) {
    // The literals hold char, which may be signed; the conversion to uint8_t is modulo 256, so
    // "\xFF" becomes 255 and compares equal to the byte read from a source.
    s.patterns.push_back(
        MagicPattern{p.offset, std::vector<std::uint8_t>(p.bytes.begin(), p.bytes.end())});
  }
  s.min_size = min_size;
  s.max_size = max_size;
  s.validator = kind;
  return s;
}

// Builds a fresh vector on each call, with jpeg at position 0. Inserting a row shifts the
// positions of all rows after it.
std::vector<CarveSignature> build_signature_table() {
  std::vector<CarveSignature> table;
  // The same constant sizes SIGNATURE_TABLE: a row too many does not compile, while a row too few
  // leaves an empty one at the end that would be added here without patterns.
  table.reserve(BUILTIN_SIGNATURE_COUNT);
  for (const auto& row : SIGNATURE_TABLE) {
    // Passes on the filled slots only; otherwise jpeg would gain three empty patterns.
    // pattern_count must not exceed 4, the size of the array.
    table.push_back(new_carve_signature(row.id, row.description, row.extension,
                                        std::span(row.patterns).first(row.pattern_count),
                                        row.min_size, row.max_size, row.kind));
  }
  return table;
}

// Keeps the signatures whose structured() is false, in their old order. Positions taken before the
// call no longer hold afterwards. The vector is taken by value, so a caller that needs the full
// list passes a copy and others can move theirs in.
std::vector<CarveSignature> retain_unstructured_signatures(std::vector<CarveSignature> signatures) {
  std::erase_if(signatures, [](const CarveSignature& s) { return s.structured(); });
  return signatures;
}

}  // namespace zephrin::carve
