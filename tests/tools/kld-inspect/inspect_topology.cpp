#include "tests/tools/kld-inspect/inspect_topology.h"

#include <cstdlib>
#include <optional>

#include "platform/fake_topology_test_support.h"

namespace kld::inspect {

namespace {

struct Chosen {
  const char* text = std::getenv("KLD_INSPECT_TOPOLOGY");
  std::optional<kld::platform::testing::FakeDiskTopology> fake =
      text == nullptr ? std::nullopt : kld::platform::testing::FakeDiskTopology::parse(text);
};

}  // namespace

std::expected<const kld::platform::DiskTopology*, std::string> inspect_topology() {
  static const Chosen chosen;
  if (chosen.text == nullptr) return &kld::platform::system_disk_topology();
  if (!chosen.fake)
    return std::unexpected(std::string("KLD_INSPECT_TOPOLOGY does not parse: ") + chosen.text);
  return &*chosen.fake;
}

}  // namespace kld::inspect
