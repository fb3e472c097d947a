// fuzz-deps: zephrin_format
// The PDF end walk over hostile bytes: the linearized length of the head,
// the markers (each ending after its start, none past the limit end), the
// last endobj and the trailer before the walk's end.
#include <algorithm>

#include "tests/fuzz/format_walker_fuzz.h"
#include "zephrin/format/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::format;
  auto in = walker_fuzz_input(data, size);
  if (!in) return 0;
  (void)pdf_linearized_length(in->bytes.first(std::min<std::size_t>(in->bytes.size(), 1'024)));
  testing::CountingWindow window(in->bytes, in->max_read);
  PdfMarkerWalker walker(window, in->start, in->limit_end, 1 + (in->knob & 0x3F));
  std::uint64_t end = in->start;
  for (;;) {
    auto m = walker.next();
    if (!m || !*m) break;
    if ((*m)->end <= (*m)->offset || (*m)->offset < end) __builtin_trap();
    if ((*m)->end > std::min<std::uint64_t>(in->limit_end, in->bytes.size())) __builtin_trap();
    end = (*m)->end;
  }
  (void)pdf_last_endobj_end(window, in->start,
                            std::min<std::uint64_t>(in->limit_end, in->bytes.size()));
  if (end >= in->start)
    (void)pdf_trailer(window, in->start, std::min<std::uint64_t>(end, in->bytes.size()));
  return 0;
}
