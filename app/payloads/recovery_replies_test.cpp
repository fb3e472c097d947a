/*
 * Encodes an empty summary and a full one and compares both with exact texts, covering the order
 * of the counters, the 64-bit range and the repair of messages that are not valid UTF-8.
 */
#include "app/payloads/recovery_replies.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/payloads/payloads_test_support.h"

namespace kld::app {
namespace {

using testing::expect_reply_goldens;

TEST(RecoveryReply, SummaryCountersInOrderAndMessages) {
  engine::RecoverySummary full;
  // Each counter but written holds its own position in the reply, so two swapped keys would show.
  full.raw_decodable = 1;
  full.raw_uncertain = 2;
  full.raw_decode_failed = 3;
  full.jpeg_written = 4;
  full.jpeg_failed = 5;
  full.skipped = 6;
  full.skipped_existing = 7;
  full.duplicates = 8;
  full.renamed = 9;
  full.overwritten = 10;
  // Eleventh in order, at the top of the 64-bit range, so it must print as 18446744073709551615.
  full.written = std::numeric_limits<std::uint64_t>::max();
  full.directories = 12;
  full.partial = 13;
  full.failed = 14;
  full.not_attempted = 99;  // carried in its message, not as a key
  // The byte ff never occurs in UTF-8, and c2 opens a two-byte character that the end of the text
  // cuts off. Each becomes one U+FFFD, the bytes ef bf bd.
  full.messages = {"a \"quoted\" name: Source unavailable", "bad \xff byte \xc2"};
  expect_reply_goldens({
      {"a summary of nothing", encode_recovery_summary({}),
       R"({"raw_decodable":0,"raw_uncertain":0,"raw_decode_failed":0,"jpeg_written":0,)"
       R"("jpeg_failed":0,"skipped":0,"skipped_existing":0,"duplicates":0,"renamed":0,)"
       R"("overwritten":0,"written":0,"directories":0,"partial":0,"failed":0,"messages":[]})"},
      {"every counter apart, a name from a disk that is not UTF-8", encode_recovery_summary(full),
       R"({"raw_decodable":1,"raw_uncertain":2,"raw_decode_failed":3,"jpeg_written":4,)"
       R"("jpeg_failed":5,"skipped":6,"skipped_existing":7,"duplicates":8,"renamed":9,)"
       R"("overwritten":10,"written":18446744073709551615,"directories":12,"partial":13,)"
       R"("failed":14,"messages":["a \"quoted\" name: Source unavailable",)"
       "\"bad \xef\xbf\xbd byte \xef\xbf\xbd\"]}"},
  });
}

}  // namespace
}  // namespace kld::app
