// fuzz-deps: kld_engine_preview kld_base
// The text and hex readings of a hostile head: a text is well-formed UTF-8,
// the dump covers at most 4 KiB.
#include <span>
#include <string_view>

#include "base/utf16.h"
#include "engine/preview/text_preview.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> head(data, size);
  for (const bool cut : {false, true}) {
    if (auto text = kld::engine::decode_preview_text(head, cut);
        text && !kld::base::is_valid_utf8(*text))
      __builtin_trap();
  }
  const std::string dump = kld::engine::render_hex_preview(head);
  if (dump.size() > 256 * 78) __builtin_trap();
  return 0;
}
