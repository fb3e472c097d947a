// The validator registry of the per-format kinds: one row per kind, in kind
// order. A format's validator joins by naming its function in its row; until
// then the row is null and hits of that kind are refused.
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/validator.h"

namespace zephrin::carve {

namespace {

struct FormatRow {
  ValidatorKind kind;
  FormatValidateFn validate;
};

// clang-format off
constexpr FormatRow FORMAT_VALIDATORS[] = {
    {ValidatorKind::Jpeg, validate_jpeg},
    {ValidatorKind::Png, validate_png},
    {ValidatorKind::Gif, validate_gif},
    {ValidatorKind::Bmp, validate_bmp},
    {ValidatorKind::Pdf, validate_pdf},
    {ValidatorKind::Zip, validate_zip},
    {ValidatorKind::Sqlite, validate_sqlite},
    {ValidatorKind::Riff, validate_riff},
    {ValidatorKind::IsoMedia, validate_iso_media},
    {ValidatorKind::SevenZip, validate_7z},
    {ValidatorKind::Tiff, validate_tiff},
    {ValidatorKind::Rar, validate_rar},
};
// clang-format on

constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < std::size(FORMAT_VALIDATORS); ++i)
    if (static_cast<std::size_t>(FORMAT_VALIDATORS[i].kind) != i) return false;
  return std::size(FORMAT_VALIDATORS) == 12;
}
static_assert(rows_in_kind_order(), "one row per per-format kind, in kind order");

}  // namespace

FormatValidateFn format_validator(ValidatorKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(FORMAT_VALIDATORS) ? FORMAT_VALIDATORS[i].validate : nullptr;
}

}  // namespace zephrin::carve
