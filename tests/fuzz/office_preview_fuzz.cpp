// fuzz-deps: kld_engine_preview
// The Office text reader over hostile archives: the guard, the archive
// reader and the XML walk end within their caps. The first byte picks the
// extension, so Word, Excel and PowerPoint rules are all reached.
#include <span>

#include "engine/preview/office_preview.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr const char* EXTENSIONS[] = {"docx", "xlsx", "pptx"};
  auto got = kld::engine::build_office_preview(std::span<const std::uint8_t>(data + 1, size - 1),
                                               EXTENSIONS[data[0] % 3], "");
  if (got && got->data.size() > kld::engine::OFFICE_MAX_OUTPUT_BYTES) __builtin_trap();
  return 0;
}
