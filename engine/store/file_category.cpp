/*
 * Sorts file names into categories by extension and recognises camera RAW names. The category path
 * cuts out the text after the last dot, lower-cases it, packs it into one 64-bit number and
 * compares that with a list packed at compile time from the tables below. The RAW path drops a
 * partial suffix first and then compares plain text with its own short table. Both work on views
 * and fixed buffers, so neither allocates.
 */
#include "engine/store/file_category.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <span>

namespace kld::store {

namespace {

using Words = std::span<const std::string_view>;

// The RAW container extensions stand here too, so "a.nef" is in Photos as well as RAW. "raw"
// itself stands only here: "a.raw" is a photo, but is_raw_extension refuses it.
constexpr std::string_view PHOTOS[] = {
    "jpg", "png", "gif", "bmp", "tif", "ico", "raw", "dng",  "nef",  "nrw",  "cr2",  "cr3", "arw",
    "raf", "orf", "rw2", "pef", "srw", "psd", "psb", "jpeg", "webp", "tiff", "heic", "avif"};
constexpr std::string_view VIDEOS[] = {"mp4", "mov", "avi", "mkv",  "3gp",
                                       "mpg", "wmv", "flv", "webm", "mpeg"};
constexpr std::string_view AUDIO[] = {"mp3", "wav", "aac",  "m4a",  "ogg",
                                      "wma", "oga", "flac", "aiff", "opus"};
constexpr std::string_view DOCUMENTS[] = {
    "md",  "pdf", "txt", "cfb", "ole", "doc", "xls",  "ppt",  "csv",  "rtf",  "odt",
    "ods", "odp", "xml", "htm", "log", "dxf", "docx", "xlsx", "pptx", "json", "html"};
constexpr std::string_view ARCHIVES[] = {"7z",  "gz",  "xz",  "zip", "rar",
                                         "tar", "bz2", "cab", "iso"};
constexpr std::string_view RAW_CONTAINERS[] = {"nef", "nrw", "arw", "cr2", "cr3", "dng",
                                               "raf", "orf", "rw2", "pef", "srw"};

struct CategoryRow {
  std::string_view category;
  Words extensions;
};

constexpr CategoryRow CATEGORIES[] = {
    {"Photos", PHOTOS},       {"Videos", VIDEOS},     {"Audio", AUDIO},
    {"Documents", DOCUMENTS}, {"Archives", ARCHIVES},
};

bool listed(Words words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// An extension of at most seven bytes as one number, its length in the top
// byte: equal numbers are equal texts.
constexpr std::uint64_t packed(std::string_view ext) {
  // For example "7z" becomes 0x0200000000007a37: length 2 on top, then 'z' (7a) above '7' (37). An
  // eighth character would be shifted by 56 and run into the length.
  std::uint64_t v = static_cast<std::uint64_t>(ext.size()) << 56;
  // The cast to unsigned char matters: a negative char would sign-extend and set all the bits
  // above its own byte.
  for (std::size_t i = 0; i < ext.size(); ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(ext[i])) << (8 * i);
  return v;
}

struct PackedExtension {
  std::uint64_t key = 0;
  std::uint8_t category = 0;  // the row of CATEGORIES
};

// Every table extension in the order of CATEGORIES, so the first match is
// the category the table gives.
constexpr auto PACKED = [] {
  // The size must cover every table named in CATEGORIES. A row added there but not here would
  // write past the end, which stops the compile-time evaluation.
  std::array<PackedExtension, std::size(PHOTOS) + std::size(VIDEOS) + std::size(AUDIO) +
                                  std::size(DOCUMENTS) + std::size(ARCHIVES)>
      out{};
  std::size_t n = 0;
  for (std::size_t c = 0; c < std::size(CATEGORIES); ++c)
    for (const std::string_view ext : CATEGORIES[c].extensions)
      out[n++] = {packed(ext), static_cast<std::uint8_t>(c)};
  return out;
}();

}  // namespace

std::string_view candidate_category(std::string_view name) {
  const auto dot = name.rfind('.');
  // "a.tar.gz" is judged by "gz" alone, and "name." leaves an empty extension, which is refused
  // below.
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  // No table extension is longer than five bytes.
  if (ext.empty() || ext.size() > 5) return "Others";
  std::array<char, 5> buf{};
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    // Bytes outside A-Z pass unchanged, whatever the locale.
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  // The view ends at the extension's own length; packing the zero padding of buf too would give a
  // length of 5 and match nothing.
  const std::uint64_t key = packed(std::string_view(buf.data(), ext.size()));
  for (const PackedExtension& e : PACKED)
    if (e.key == key) return CATEGORIES[e.category].category;
  return "Others";
}

bool is_raw_container_extension(std::string_view lowered_extension) {
  return listed(RAW_CONTAINERS, lowered_extension);
}

bool is_raw_extension(std::string_view name) {
  constexpr std::string_view PARTIAL = ".partial";
  // Matched as written and removed once: "IMG.CR2.partial" goes on as "IMG.CR2" and is RAW, while
  // "IMG.CR2.PARTIAL" keeps a seven-letter extension and is not.
  if (name.ends_with(PARTIAL)) name.remove_suffix(PARTIAL.size());
  const auto dot = name.rfind('.');
  // Unlike candidate_category, a bare "nef" without a dot does not count.
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;  // every RAW extension has three letters
  char lowered[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = ext[i];
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  return is_raw_container_extension({lowered, 3});
}

}  // namespace kld::store
