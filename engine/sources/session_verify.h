// Whether a SourceSpec still denotes the bytes it was made from, whether two
// SourceSpecs denote one source, and whether a SourceSpec may be opened without a new
// reconnect. None of these reads source data.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "engine/source_records/source_spec.h"
#include "platform/disk_topology.h"

namespace kld::engine {

// The quick proof before a SourceSpec is reused: a device or volume passes without
// any I/O (its bytes are proven where they are read again); a single-file RAW
// image must still be a regular file of the SourceSpec's size and last-write time
// (and the locked identity, when one was recorded), and never a managed
// acquisition image read as plain bytes. Image kinds re-verify their backing
// files (path, stamp, folder; no image byte is read) once their descriptor
// and session flag pass. Disks are judged by `topology`, the one the source
// was identified by.
std::expected<void, std::string> verify_session_source(
    const SourceSpec& spec,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// verify_session_source judged by `topology`, as the gates and the output
// checks hold it; `topology` must outlive it.
std::function<std::expected<void, std::string>(const SourceSpec&)> session_source_check(
    const kld::platform::DiskTopology& topology);

// Never fails: a descriptor its own SourceSpec rejects makes the answer false.
bool same_source(const SourceSpec& a, const SourceSpec& b);

bool source_reconnect_verified(const SourceSpec& spec);

}  // namespace kld::engine
