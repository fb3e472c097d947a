// fuzz-deps: kld_engine_usn
// The journal reader and its index over a hand-made NTFS volume: the input
// becomes the $J stream (its first byte picks resident or non-resident and a
// sparse prefix) and may overwrite the journal's MFT record, so the reader
// meets broken records, attributes and runlists as well as broken journals.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/sources/scan_control.h"
#include "engine/usn/usn_assess.h"
#include "engine/usn/usn_index.h"
#include "engine/usn/usn_reader.h"
#include "engine/usn/usn_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine;
  using namespace kld::engine::testing;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  Bytes journal(data + 1, data + size);
  UsnVolume v(256);
  if (journal.size() > 64 * 4096) journal.resize(64 * 4096);
  if (mode & 1) {
    if (journal.size() > 600) journal.resize(600);
    v.set_resident_journal(journal);
  } else {
    v.set_nonresident_journal(journal, (mode >> 1) & 3);
  }
  if (mode & 0x80) {
    // The input's tail laid over the journal record itself.
    const std::size_t at =
        VolumeImage::kMftLcn * VolumeImage::kCluster + UsnVolume::kJournalRecord * 1024 + 0x38;
    for (std::size_t i = 0; i < journal.size() && i < 1024 - 0x38; ++i)
      v.image().bytes()[at + i] = journal[journal.size() - 1 - i];
  }
  auto volume = v.open();
  if (!volume) return 0;
  auto control = ScanControl::create();
  VolumeJournal j = read_volume_usn_journal(volume, *control);
  if (!j.index) return 0;
  std::uint64_t candidates = 0;
  (void)assess_usn_evidence(j, "Volume", 0, *control, candidates, [](JournalOnlyCandidate) {});
  for (const IdentityKey& k : journal_index_entries(*j.index))
    (void)resolve_journal_path(*j.index, k.record, k.sequence);
  return 0;
}
