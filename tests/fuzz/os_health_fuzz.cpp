// fuzz-deps: kld_engine_storage
// The system-view probe document parser and the canonical Base64 decoder
// over hostile bytes: the first byte picks the disk's bus class and whether
// the disk's own SMART data is at hand, the rest is the document.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/base64.h"
#include "engine/storage/health_decode.h"
#include "engine/storage/os_health.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  const auto id = hash_disk_identity(5, std::string("S123"), std::string("Model"), data[0] % 4);
  if (!id) return 0;
  std::optional<AtaSmartData> device;
  if (data[0] & 0x80) device = AtaSmartData{16, {{5, 0x33, 100, 100, "0"}}};
  (void)parse_disk_health_json(in, *id, device);
  (void)kld::base::decode_base64(
      std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
  return 0;
}
