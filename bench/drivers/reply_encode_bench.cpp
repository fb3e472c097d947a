// Driver of bench/reply_encode.sh: a page of 4,000 candidate rows (half with
// every optional member, 23 keys, half with none, 17 keys) and a list of
// 2,000 updated rows, written as replies N times. Writes both replies once
// to DIR/page.json and DIR/updates.json for the reference to load, then
// prints "bytes B seconds S" for the timed loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/payloads/candidate_replies.h"
#include "app/payloads/page_replies.h"

namespace {

using kld::app::CandidateRow;
using kld::app::IndexedRow;
using kld::engine::JsonOut;

// The result depends on i and full alone, so the rows are the same from run to run. Members after
// the early return keep their defaults in a bare row.
CandidateRow make_row(std::size_t i, bool full) {
  CandidateRow r;
  char id[40];
  // The text is 36 characters plus the terminator, within the 40 of the buffer, while i fits 8 hex
  // digits and i * 7919 fits 12. For i = 3 it is 00000003-7d3b-4c5e-9a6f-000000005ccd.
  std::snprintf(id, sizeof id, "%08zx-7d3b-4c5e-9a6f-%012zx", i, i * 7919);
  r.id = id;
  const std::string n = std::to_string(i);
  // The quotes here, the backslashes in the path and the tab in the detail are characters JSON has
  // to escape; the rest mixes ASCII with two-byte and three-byte UTF-8.
  r.name = i % 3 == 0 ? "Caf\xc3\xa9 \"Men\xc3\xbc\" " + n + ".txt"
                      : "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-" + n + ".jpg";
  r.path = "Partition 1 / Users\\Ana\\Pictures\\2024\\" + r.name;
  r.kind = i % 3 == 0 ? "Documents" : "Photos";
  r.size = std::to_string(1000 + i * 4096);
  r.offset = full ? std::to_string(1048576 + i * 512) : "";
  r.physical_start = full ? std::optional(std::to_string(2097152 + i * 4096)) : std::nullopt;
  r.physical_contiguous = full;
  r.status = "Structure valid";
  r.detail = "Header and structure check out\tno data errors";
  r.deletion = "Deleted";
  r.recoverable = true;
  r.folders = {"Partition 1", "Original Structure", "Users", "Ana", "Pictures", "2024"};
  r.modified = "2024-05-06 07:08:09";
  if (!full) return r;
  r.physical_view = "1048576";
  r.created = "2024-01-02 03:04:05";
  auto photo = std::make_shared<kld::engine::PhotoMetadata>();
  photo->status = "Read";
  photo->source = "EXIF";
  photo->date_source = "DateTimeOriginal";
  photo->date_taken = "2024-05-06T07:08:09";
  photo->make = "Maker";
  photo->model = "Model X";
  photo->orientation = 1;
  photo->width = 6000;
  photo->height = 4000;
  photo->iso = 200;
  photo->aperture = "f/2.80";
  photo->shutter = "1/250 s";
  r.photo = photo;
  r.integrity_only = true;
  auto scope = std::make_shared<kld::store::JournalScopeDisplay>();
  scope->volume_serial = "1311768467294899695";
  scope->journal_reference = "41:2";
  scope->coverage_start = "0";
  scope->coverage_end = "9999999";
  scope->retained_sha256 = std::string(64, 'c');
  auto evidence = std::make_shared<kld::engine::JournalNameEvidence>();
  evidence->name = r.name;
  evidence->historical_path = "\\Users\\Ana\\Pictures\\2024";
  auto journal = std::make_shared<kld::store::JournalNameDisplay>();
  journal->scope = scope;
  journal->evidence = evidence;
  journal->reference = n + ":3";
  journal->parent = "5:5";
  journal->event_usn = std::to_string(i * 96);
  journal->event_filetime = "133000000000000000";
  journal->reason = 0x80000200;
  r.journal_name = journal;
  r.generated_name = true;
  return r;
}

// The second argument grows with the list: 4,000 rows give 4,000 * 768 = 3,072,000.
kld::engine::ReplyText page_reply(const std::vector<CandidateRow>& rows) {
  return kld::engine::encode_reply(
      [&](JsonOut& o) {
        return kld::engine::write_record_list(o, rows, kld::app::write_candidate_row);
      },
      rows.size() * 768);
}

// The text has the form [4321,LIST]. A failed list returns its own status at once, before the
// closing bracket; otherwise the status is taken after the bracket, so it covers the whole text.
kld::engine::ReplyText updates_reply(const std::vector<IndexedRow>& updates) {
  return kld::engine::encode_reply(
      [&](JsonOut& o) -> kld::engine::ReplyStatus {
        o.raw("[").u64(4321).raw(",");
        if (auto r = kld::engine::write_record_list(o, updates, kld::app::write_indexed_row); !r) {
          return r;
        }
        o.raw("]");
        return kld::engine::reply_status(o);
      },
      updates.size() * 768);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR N\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Text that is not a number reads as 0: both files are still written, but the timed loop does
  // not run and the byte count is 0.
  const long n = std::atol(argv[2]);
  std::vector<CandidateRow> rows;
  for (std::size_t i = 0; i < 4000; ++i) rows.push_back(make_row(i, i % 2 == 0));
  std::vector<IndexedRow> updates;
  // The first values are the odd numbers 1 to 3999. As 3 and 4000 share no factor, no row is
  // picked twice, and full and bare rows alternate. For i = 1334 the pair is 2669 and row 4002 %
  // 4000 = 2.
  for (std::size_t i = 0; i < 2000; ++i) updates.emplace_back(i * 2 + 1, rows[(i * 3) % 4000]);

  auto page = page_reply(rows);
  auto changed = updates_reply(updates);
  if (!page || !changed) {
    std::fprintf(stderr, "encoding failed\n");
    return 1;
  }
  // Each stream is a temporary, closed at the end of its statement, so this writing stays outside
  // the timed loop. Binary mode keeps the bytes as encoded.
  std::ofstream(dir + "/page.json", std::ios::binary) << *page;
  std::ofstream(dir + "/updates.json", std::ios::binary) << *changed;

  std::size_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (long k = 0; k < n; ++k) {
    auto a = page_reply(rows);
    auto b = updates_reply(updates);
    // The untimed replies give the expected sizes. Only lengths are compared, which keeps the
    // check cheap inside the timed loop.
    if (!a || !b || a->size() != page->size() || b->size() != changed->size()) {
      std::fprintf(stderr, "encoding failed\n");
      return 1;
    }
    bytes += a->size() + b->size();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("bytes %zu seconds %.6f\n", bytes, secs);
  return 0;
}
