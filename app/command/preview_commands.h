// The results pane's on-demand reads: the preview and the thumbnail of one
// candidate (with the cancel of either by request id), the inspection and
// the comparison of candidates, and the photo-metadata and RAW-validation
// batches. Foreground reads run one at a time on the interactive lane under
// their budgets; batches hold the batch flag.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/command/dispatcher.h"
#include "engine/inspect/candidate_compare.h"
#include "engine/inspect/candidate_inspection.h"
#include "engine/output/raw_probe_client.h"
#include "engine/preview/candidate_preview_record.h"
#include "engine/records/photo_metadata.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/content_gates.h"

namespace kld::app {

inline constexpr const char* INVALID_PREVIEW_REQUEST = "Invalid preview request";
inline constexpr const char* INVALID_THUMBNAIL_OPTIONS = "Invalid thumbnail options";
inline constexpr const char* SOURCE_IDENTITY_UNAVAILABLE =
    "Source identity unavailable; reopen or rescan";
inline constexpr const char* PREVIEW_CANCELLED_TEXT = "Preview cancelled";
inline constexpr const char* THUMBNAIL_CANCELLED = "Thumbnail cancelled";
inline constexpr const char* CACHED_THUMBNAIL_NOTE =
    " Cached thumbnail; full preview has not been read.";
inline constexpr const char* WAIT_OR_RECONNECT =
    "Wait for the current operation or reconnect the source";
inline constexpr const char* PAUSE_BEFORE_COMPARING =
    "Pause or stop scanning before comparing full content";
inline constexpr const char* PHOTO_BATCH_BUSY = "Stop scanning and wait for other operations first";
inline constexpr const char* RAW_BATCH_BUSY = "Stop the scan and wait for pending operations first";
inline constexpr std::size_t MAX_REQUEST_ID = 128;
inline constexpr std::chrono::milliseconds INTERACTIVE_THUMBNAIL_PACE{350};
inline constexpr std::chrono::milliseconds BALANCED_THUMBNAIL_PACE{1500};

// The builders and readers the commands run, and the clock of the thumbnail
// pacing: the engine's own in the program, stand-ins in tests.
struct PreviewServices {
  using Entry = kld::store::CandidateEntry;
  using Gate = kld::store::SourceGate;
  std::function<std::expected<engine::CandidatePreview, std::string>(const Entry&, bool binary,
                                                                     bool salvage, const Gate&)>
      preview;
  std::function<std::expected<engine::CandidatePreview, std::string>(
      const Entry&, std::uint32_t pixels, const Gate&)>
      thumbnail;
  std::function<std::expected<engine::InspectionReport, std::string>(const Entry&, const Gate&)>
      inspect;
  std::function<std::expected<engine::CandidateComparison, std::string>(const Entry&, const Entry&,
                                                                        const Gate&)>
      compare;
  std::function<std::expected<engine::PhotoMetadata, std::string>(const Entry&, const Gate&)> photo;
  std::function<engine::RawValidation(const Entry&, const Gate&)> raw;
  std::function<bool()> raw_available;
  std::function<std::chrono::steady_clock::time_point()> now;
  Gate gate;
};

// The engine's bodies; the gate judges disks by `topology` (the program's
// context names the process's one), which must outlive the services.
std::shared_ptr<const PreviewServices> system_preview_services(
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

void wire_preview_commands(Dispatcher& dispatcher);
void wire_preview_commands(Dispatcher& dispatcher, std::shared_ptr<const PreviewServices> services);

}  // namespace kld::app
