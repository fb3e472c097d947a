// fuzz-deps: kld_engine_storage
// The health reply decoders and the sense register reader over hostile
// bytes: the first byte picks the decoder, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/storage/health_decode.h"
#include "platform/health_device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  auto report = empty_drive_health_report(1, HealthAvailability::Observed);
  report.bus = static_cast<BusKind>(data[0] % BUS_KIND_TEXTS.size());
  switch (data[0] % 7) {
    case 0:
      (void)decode_nvme_health_log(in, report);
      break;
    case 1:
      (void)decode_failure_prediction(in, report);
      break;
    case 2:
      (void)decode_smart_threshold_page(in, decode_smart_data_page(in));
      break;
    case 3:
      (void)decode_identify_data(in, IdentifyKind::Ata);
      break;
    case 4:
      (void)decode_identify_data(in, IdentifyKind::Nvme);
      break;
    case 5:
      (void)kld::platform::ata_registers_of_sense(in);
      break;
    default: {
      kld::platform::SgReply reply;
      reply.status = data[0];
      reply.sense.assign(in.begin(), in.end());
      (void)kld::platform::check_sg_reply(reply, 512);
      break;
    }
  }
  return 0;
}
