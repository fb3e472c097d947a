// An output must never replace a file that backs an image source: the
// refusal of an output path that is (or names the same file as) an image's
// backing file or one of its Split RAW segments.
#pragma once

#include <string>

#include "engine/source_records/image_descriptor.h"
#include "engine/sources/backing_error.h"

namespace kld::engine {

// Success when nothing is at `output` or when what is there is none of the
// descriptor's files; the descriptor is validated first.
BackingResult<void> refuse_backing_output(const SplitDescriptor& d, const std::string& output);
BackingResult<void> refuse_backing_output(const EwfDescriptor& d, const std::string& output);
BackingResult<void> refuse_backing_output(const VhdDescriptor& d, const std::string& output);
BackingResult<void> refuse_backing_output(const VhdxDescriptor& d, const std::string& output);
BackingResult<void> refuse_backing_output(const VmdkDescriptor& d, const std::string& output);

}  // namespace kld::engine
