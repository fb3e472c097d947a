// What the preview pane and the photo grid receive for one candidate.
#pragma once

#include <optional>
#include <string>

#include "engine/records/photo_metadata.h"

namespace kld::engine {

struct CandidatePreview {
  std::string kind;  // "image", "video", "audio", "pdf", "text" or "hex"
  // Base64 of PNG or JPEG bytes, Base64 of the whole file, the text or the
  // dump.
  std::string data;
  std::string note;
  std::optional<PhotoMetadata> photo;  // images and RAW previews only
  std::optional<std::string> mime;     // absent for "text" and "hex"
  bool truncated = false;              // less than the whole content is shown
  bool operator==(const CandidatePreview&) const = default;
};

}  // namespace kld::engine
