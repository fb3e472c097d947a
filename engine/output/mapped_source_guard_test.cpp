#include "engine/output/mapped_source_guard.h"

#include <gtest/gtest.h>

namespace kld::engine {
namespace {

std::string outcome(const std::expected<std::pair<SourceSpec, DiskReservation>, std::string>& r) {
  return r ? "ok" : r.error();
}

// Refusals that come before any disk is reserved or read: the source path
// does not even exist.
TEST(SourceGuards, ImageSourceRefusals) {
  SourceSpec base;
  base.path = "/nonexistent/keldara-guard-test.kld.img";
  base.image = true;
  base.len = 1 << 20;
  auto cancelled = ScanControl::create();
  cancelled->request_stop();

  SourceSpec mapped_with_vhd = base;
  mapped_with_vhd.mapped_acquisition_digest = Digest32{};
  mapped_with_vhd.vhd = std::make_shared<VhdDescriptor>();
  EXPECT_EQ(outcome(verify_mapped_image_source(mapped_with_vhd, nullptr, ScanControl::create())),
            CONFLICTING_MAPPED_DESCRIPTOR);

  SourceSpec unverified_vhd = base;
  unverified_vhd.vhd = std::make_shared<VhdDescriptor>();
  EXPECT_EQ(outcome(verify_mapped_image_source(unverified_vhd, nullptr, ScanControl::create())),
            IMAGE_SESSION_NEEDS_RECONNECT);

  EXPECT_EQ(outcome(verify_mapped_image_source(unverified_vhd, nullptr, cancelled)),
            "Source verification cancelled");

  // A plain image goes on to the source: a file that is not there lives on
  // no disk it could reserve.
  EXPECT_EQ(outcome(verify_mapped_image_source(base, nullptr, ScanControl::create())),
            "Unknown physical disk identity");
}

}  // namespace
}  // namespace kld::engine
