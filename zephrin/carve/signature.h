// What one carving signature is, the built-in table of 34 signatures, and the
// default set a run uses when no formats are asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::carve {

// Which validator bounds a hit. 12..22 are the structured formats in the
// order of StructuredFormat (value minus 12).
enum class ValidatorKind : std::uint8_t {
  Jpeg = 0,
  Png = 1,
  Gif = 2,
  Bmp = 3,
  Pdf = 4,
  Zip = 5,
  Sqlite = 6,
  Riff = 7,
  IsoMedia = 8,
  SevenZip = 9,
  Tiff = 10,
  Rar = 11,
  Psd = 12,
  Ogg = 13,
  Gzip = 14,
  Tar = 15,
  Ole = 16,
  Flac = 17,
  Ebml = 18,
  Mp3 = 19,
  MpegTs = 20,
  Cab = 21,
  Dxf = 22,
  HeaderFooter = 23,
  HeaderOnly = 24,
};

inline constexpr std::size_t VALIDATOR_KIND_COUNT = 25;

constexpr bool is_structured(ValidatorKind kind) {
  return static_cast<std::uint8_t>(kind) >= 12 && static_cast<std::uint8_t>(kind) <= 22;
}

struct MagicPattern {
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> bytes;
  // offset + length
  std::uint64_t end() const { return std::uint64_t{offset} + bytes.size(); }
  bool operator==(const MagicPattern&) const = default;
};

struct CarveSignature {
  std::string id;
  std::string description;
  std::string extension;
  std::vector<MagicPattern> patterns;  // every one must match
  std::optional<std::vector<std::uint8_t>> footer;
  std::uint64_t min_size = 0;
  std::uint64_t max_size = 0;
  ValidatorKind validator = ValidatorKind::HeaderOnly;

  // The largest pattern end; 0 without patterns.
  std::uint64_t header_length() const;
  bool structured() const { return is_structured(validator); }
  bool operator==(const CarveSignature&) const = default;
};

// A pattern of a static table row.
struct StaticPattern {
  std::uint32_t offset = 0;
  std::string_view bytes;
};

CarveSignature new_carve_signature(std::string_view id, std::string_view description,
                                   std::string_view extension,
                                   std::span<const StaticPattern> patterns, std::uint64_t min_size,
                                   std::uint64_t max_size, ValidatorKind kind);

inline constexpr std::size_t BUILTIN_SIGNATURE_COUNT = 34;

// The 34 built-in signatures in table order (the order of the index, the
// default set and the "known" list of selection errors).
std::vector<CarveSignature> build_signature_table();

// Keeps, in order, every signature whose validator is not structured; over
// the built-in table the 14 signatures from jpeg to 7z, the default set.
std::vector<CarveSignature> retain_unstructured_signatures(std::vector<CarveSignature> signatures);

}  // namespace zephrin::carve
