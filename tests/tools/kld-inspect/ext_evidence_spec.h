// The SourceSpec an EXT evidence read or scan starts from (defined in
// cmd_ext_evidence.cpp).
#pragma once

#include <expected>
#include <string>

#include "engine/source_records/source_spec.h"

namespace kld::inspect {

// An image container or Split RAW set registered as its kind, a device path
// as a device, anything else as a single-file RAW image with its
// fingerprint and locked identity recorded.
std::expected<kld::engine::SourceSpec, std::string> ext_evidence_source(const std::string& path);

}  // namespace kld::inspect
