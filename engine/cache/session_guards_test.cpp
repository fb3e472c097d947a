// The guards that open a saved session: refusals that must come before the
// source is touched, so a missing source proves nothing was read.
#include "engine/cache/session_guards.h"

#include <gtest/gtest.h>

#include "engine/scan/source_reconnect.h"

namespace kld::engine {
namespace {

template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
  return r ? "ok" : r.error();
}

SourceSpec missing_source() {
  SourceSpec spec;
  spec.path = "/nonexistent/keldara-guard-test.img";
  spec.image = true;
  spec.len = 1 << 20;
  spec.disks = DiskSet{1};
  return spec;
}

TEST(SourceGuards, SessionRefusalsComeBeforeAnyRead) {
  auto cancelled = ScanControl::create();
  cancelled->request_stop();
  struct Case {
    const char* name;
    std::uint32_t version;
    ScanControlPtr control;
    std::string expected;
  };
  const Case cases[] = {
      {"journal archive", USN_ARCHIVE_CACHE_VERSION, ScanControl::create(),
       "USN historical archive; start a fresh scan to access content"},
      {"verified journal session", USN_VERIFIED_CACHE_VERSION, ScanControl::create(),
       "USN verified session requires explicit guarded reconnect"},
      {"cancelled first", USN_ARCHIVE_CACHE_VERSION, cancelled, "Source verification cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReopenedCache cache{c.version, missing_source(), 0, {}};
    EXPECT_EQ(outcome(verify_usn_session(cache, nullptr, c.control, VolumeProbes{})), c.expected);
  }
  // A plain session does reach the source: a file that is not there lives on
  // no disk it could reserve.
  const ReopenedCache plain{1, missing_source(), 0, {}};
  EXPECT_EQ(outcome(verify_usn_session(plain, nullptr, ScanControl::create(), VolumeProbes{})),
            "Unknown physical disk identity");
}

TEST(SourceGuards, VerifiedJournalSessionOnly) {
  UsnVerifiedSession session;
  session.header.spec = missing_source();
  UsnReconnectSteps steps;
  auto cancelled = ScanControl::create();
  cancelled->request_stop();
  session.header.version = USN_ARCHIVE_CACHE_VERSION;
  EXPECT_EQ(outcome(verify_image_session(session, nullptr, ScanControl::create(), steps)),
            VERIFIED_USN_SESSION_REQUIRED);
  session.header.version = 1;
  EXPECT_EQ(outcome(verify_image_session(session, nullptr, ScanControl::create(), steps)),
            VERIFIED_USN_SESSION_REQUIRED);
  session.header.version = USN_VERIFIED_CACHE_VERSION;
  EXPECT_EQ(outcome(verify_image_session(session, nullptr, cancelled, steps)),
            "Source verification cancelled");
}

}  // namespace
}  // namespace kld::engine
