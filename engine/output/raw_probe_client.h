// The main program's side of the RAW probe: camera RAW file names, finding
// KldRawProbe and its library beside the running executable, one confined
// child run per file fed and read on two threads under a time limit, and
// the check of its one-line answer. The program never decodes sensor data
// itself; every local failure is a "RAW Unverified" verdict with a note.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/candidate_entry.h"
#include "engine/store/content_gates.h"
#include "raw_probe/probe.h"

namespace kld::engine {

using kld::raw_probe::RawDecode;

inline constexpr std::string_view RAW_PROBE_FILE_NAME = "KldRawProbe";
inline constexpr std::uint64_t MAX_RAW_PROBE_BYTES = 268'435'456;
inline constexpr std::size_t MAX_RAW_ANSWER_BYTES = 16'384;
inline constexpr std::string_view RAW_SIDECAR_MISSING =
    "LibRaw sidecar missing; keep KldRawProbe + libraw.so beside the executable";

// nef, nrw, arw, cr2, cr3, dng, raf, orf, rw2, pef, srw in any ASCII case,
// after one trailing ".partial" is dropped.
bool is_raw_extension(std::string_view name);

// KldRawProbe beside the running executable, when libraw.so lies beside it
// too (both regular files, links followed). Looked up on every call.
std::optional<std::string> locate_raw_probe();
// The same in a chosen folder.
std::optional<std::string> locate_raw_probe_in(const std::string& folder);
bool raw_probe_available();

RawDecode raw_unverified_result(std::string note);
// "RAW Decodable" with a size and no data errors.
bool is_raw_decoded(const RawDecode& v);
// Decoded, and the tool's own layout check passed.
bool is_raw_decodable(const RawDecode& v);

struct RawProbeLimits {
  std::chrono::milliseconds time_limit{45'000};
  std::chrono::milliseconds poll_interval{25};
};

// One child run of the tool at `tool` on `bytes` (1 byte to 256 MiB), which
// the caller keeps alive until it returns (the tool is fed from them, not from
// a copy). Never fails: the tool's own verdict, or "RAW Unverified" with why
// not.
RawDecode run_raw_probe(const std::string& tool, std::span<const std::uint8_t> bytes,
                        const RawProbeLimits& limits = {});
// The tool beside the executable, or the sidecar-missing verdict.
RawDecode probe_raw_file(std::vector<std::uint8_t> bytes);

// Exactly one RawDecode object and trailing JSON whitespace: all six
// members once each, in any order, unknown members skipped.
std::expected<RawDecode, std::string> parse_raw_decode(std::span<const std::uint8_t> answer);

struct RawValidation {
  std::string id;
  std::string name;
  RawDecode decode;
};

// A stored candidate checked through its content stream.
RawValidation validate_candidate_raw(const kld::store::CandidateEntry& entry,
                                     const kld::store::SourceGate& gate);

}  // namespace kld::engine
