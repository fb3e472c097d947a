// fuzz-deps: zephrin_format
// The ZIP walks over hostile bytes: the record walk from the start (every
// record ends at or after its start)), then the
// end record, the central directory and the local headers it names.
#include "tests/fuzz/format_walker_fuzz.h"
#include "zephrin/format/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::format;
  auto in = walker_fuzz_input(data, size);
  if (!in) return 0;
  testing::CountingWindow window(in->bytes, in->max_read);
  const ZipWalkLimits limits{1'000, 1 + std::uint64_t{in->knob} * 64, in->knob & 0x0Fu, 255};
  ZipRecordWalker walker(window, in->start, in->limit_end, limits);
  for (;;) {
    auto r = walker.next();
    if (!r || !*r) break;
    if ((*r)->end < (*r)->offset) __builtin_trap();
  }
  if (walker.names().size() > limits.max_names) __builtin_trap();
  (void)zip_package(walker.names());

  SpanWindow whole(in->bytes);
  auto end = find_zip_end_record(whole, 65'557);
  if (!end || !*end) return 0;
  auto dir = whole.read((*end)->directory_offset, (*end)->directory_size);
  if (!dir) return 0;
  auto entries = zip_central_entries(*dir);
  if (!entries) return 0;
  for (const auto& e : *entries) (void)zip_local_header_at(whole, e.local_header_offset);
  return 0;
}
