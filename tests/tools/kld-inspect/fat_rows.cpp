/*
 * Opens a raw image as a FAT volume and turns its candidates into rows. The image passes through a
 * lane-aware reader into the volume, the volume into a candidate source, and each candidate from
 * that source becomes one entry. The entries share one provider and one spec, and the run control
 * given to the reader is handed back with them. A second lookup finds one of these rows by its
 * object id text.
 */
#include "tests/tools/kld-inspect/fat_rows.h"

#include <algorithm>

#include "base/decimal.h"
#include "engine/scan/lane_aware_reader.h"
#include "engine/store/candidate_row.h"
#include "zephrin/device/device_path.h"
#include "zephrin/fat/candidate_source.h"
#include "zephrin/fat/volume.h"

namespace kld::inspect {

namespace {

// The FAT object an id names ("fat:1049824"), if it has that form.
std::optional<zephrin::fs::FileSystemObjectId> fat_object_of(const std::string& id) {
  constexpr std::string_view prefix = "fat:";
  if (!id.starts_with(prefix)) return std::nullopt;
  // For "fat:1049824" the text after the four prefix characters parses to offset 1049824. A
  // malformed number gives no object, and fat_rows then returns an empty list, not an error.
  const auto offset = kld::base::parse_u64_decimal(std::string_view(id).substr(prefix.size()));
  if (!offset) return std::nullopt;
  return zephrin::fs::FatObject{*offset};
}

}  // namespace

std::expected<FatRows, std::string> fat_rows(const std::string& source,
                                             const std::optional<std::string>& only) {
  auto raw = zephrin::device::open_image_file(source);
  if (!raw) return std::unexpected(raw.error().message());
  FatRows rows;
  rows.control = engine::ScanControl::create();
  auto reader = std::make_shared<engine::LaneAwareReader>(*raw, rows.control, nullptr, false);
  auto volume = zephrin::fat::open_fat_volume(reader);
  if (!volume) return std::unexpected(volume.error().message());
  // The rows stand for a finished scan's stored candidates: listing them
  // again needs no content validation, which would read every file whole.
  zephrin::fat::FatCandidateSettings settings;
  settings.validate_content = false;
  auto provider = zephrin::fat::FatCandidateSource::create(*volume, settings);
  auto spec = std::make_shared<kld::store::SourceSpec>();
  spec->path = source;
  spec->image = true;
  auto add = [&](const zephrin::fs::RecoveryCandidate& c) {
    kld::store::CandidateEntry e;
    e.candidate = c;
    e.row = kld::store::candidate_labels(c, "Volume", 0);
    e.provider = provider;
    e.label = "Volume";
    e.spec = spec;
    rows.entries.push_back(std::move(e));
  };
  if (only) {
    if (const auto object = fat_object_of(*only)) {
      if (auto c = provider->candidate(*object)) add(*c);
    }
    return rows;
  }
  auto it = provider->candidates();
  while (auto c = it->next()) {
    // A candidate that comes back as an error is left out and the walk goes on to the next one.
    if (!*c) continue;
    add(**c);
  }
  return rows;
}

const kld::store::CandidateEntry* find_row(const FatRows& rows, const std::string& id) {
  auto found = std::find_if(rows.entries.begin(), rows.entries.end(), [&](const auto& e) {
    return zephrin::fs::to_string(e.candidate.filesystem_object) == id;
  });
  // The pointer leads into rows.entries, so it holds only while that vector lives unchanged.
  return found == rows.entries.end() ? nullptr : &*found;
}

}  // namespace kld::inspect
