// Driver of bench/session_cache.sh and of the interrupted-save test:
//   write FOLDER NAME N  saves N synthetic deleted NTFS rows of one RAW image
//                        source as FOLDER/NAME through the session cache
//                        writer (the source is synthetic: its folder check
//                        answers "another disk");
//   load FILE            opens and loads FILE (one validating pass), then
//                        imports it as metadata-only rows when --import is
//                        given.
// Each prints one line {"entries","bytes","seconds","vmhwm_kib"}.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/cache/cache_import.h"
#include "engine/cache/cache_writer.h"
#include "engine/output_paths/output_aliasing.h"
#include "engine/sources/physical_disks.h"
#include "engine/store/candidate_row.h"

namespace kld::engine {
namespace {

// The peak resident memory of the whole process so far, so in a write run it includes building the
// rows. The number starts after the six characters of the label; stoull skips the blanks before it
// and stops at the unit. Without such a line the result is 0.
std::uint64_t vmhwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The memory peak is read here, after the caller has taken its time, so reading it adds nothing to
// the seconds.
void report(std::uint64_t entries, std::uint64_t bytes, double seconds) {
  std::printf("{\"entries\":%llu,\"bytes\":%llu,\"seconds\":%.6f,\"vmhwm_kib\":%llu}\n",
              static_cast<unsigned long long>(entries), static_cast<unsigned long long>(bytes),
              seconds, static_cast<unsigned long long>(vmhwm_kib()));
}

// The ULL suffix makes the shift 64-bit: 64 << 30 is 68,719,476,736, too large for a 32-bit int.
constexpr std::uint64_t IMAGE_LEN = 64ULL << 30;

// The length appears in the spec and in its fingerprint, and again as decimal text in the Source
// built by write; all come from IMAGE_LEN and have to stay equal. One spec is shared by all the
// rows.
std::shared_ptr<const SourceSpec> synthetic_spec() {
  auto spec = std::make_shared<SourceSpec>();
  spec->path = "/nonexistent/kld-bench-source.img";
  spec->image = true;
  spec->len = IMAGE_LEN;
  spec->modified = 133'000'000'000'000'000;
  spec->disks = DiskSet{1};
  SourceFingerprint fp;
  fp.size = IMAGE_LEN;
  fp.first_mib_sha256.fill(0x5A);
  fp.last_mib_sha256 = kld::base::Sha256Digest{};
  spec->fingerprint = fp;
  return spec;
}

// Everything that varies is derived from n, so equal n give equal rows.
kld::store::CandidateEntry synthetic_row(std::uint64_t n,
                                         const std::shared_ptr<const SourceSpec>& spec) {
  kld::store::CandidateEntry row;
  auto& c = row.candidate;
  c.id.bytes[6] = 0x40;
  c.id.bytes[8] = 0x80;
  // Puts the low 48 bits of n into bytes 0 to 5, lowest byte first, leaving the two bytes set
  // above alone. Ids stay distinct for n below 2^48; n = 258 gives bytes 2, 1, 0, 0, 0, 0.
  for (int i = 0; i < 6; ++i) c.id.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  c.filesystem = zephrin::fs::FileSystemKind::Ntfs;
  c.filesystem_object = zephrin::fs::NtfsObject{64 + n, 1, std::nullopt};
  c.original_name = fmt::format("document-{:07}.docx", n);
  // Reads the name set just above, so the order matters. The remainder spreads the rows over 997
  // folders: n = 1000 lands in folder-003 as document-0001000.docx.
  c.original_path =
      fmt::format("/Users/someone/Documents/folder-{:03}/{}", n % 997, *c.original_name);
  c.logical_size = 4096 + n % 100'000;
  c.deleted = true;
  c.timestamps.modified = 1'700'000'000 + static_cast<std::int64_t>(n);
  c.evidence.metadata.valid_record = true;
  c.evidence.metadata.filename_available = true;
  c.health =
      zephrin::fs::unassessed_health("Metadata only; allocation and content validation deferred");
  row.label = "Volume";
  row.spec = spec;
  // Comes last because the labels are made from the candidate and the row's label, which must be
  // filled in by then.
  row.row = kld::store::candidate_labels(c, row.label, 0, 1'800'000'000);
  return row;
}

int write(const std::string& folder, const std::string& name, std::uint64_t n) {
  const auto spec = synthetic_spec();
  std::vector<kld::store::CandidateEntry> rows;
  rows.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) rows.push_back(synthetic_row(i, spec));
  std::vector<const kld::store::CandidateEntry*> view;
  view.reserve(n);
  // The view points into rows, so rows must not grow or be moved from until the save is done.
  for (const auto& r : rows) view.push_back(&r);
  ScanState state = default_scan_state();
  state.state = "completed";
  Source source;
  source.id = spec->path;
  source.name = "kld-bench-source.img";
  source.total = std::to_string(IMAGE_LEN);
  source.kind = "image";
  source.image = true;
  CacheSaveChecks checks;
  // The answer is fixed because the source path is made up; the aliasing check below is the
  // engine's own function.
  checks.destination_disk = [](const SourceSpec&,
                               const std::string&) -> std::expected<bool, std::string> {
    return false;
  };
  checks.output_aliasing = check_output_aliasing;
  // The clock starts once rows and view exist and stops before the file is measured, so the
  // seconds cover the save alone.
  const auto t0 = std::chrono::steady_clock::now();
  auto saved = write_session_cache(source, "quick", state, view, folder, name, checks);
  const double s = seconds_since(t0);
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().c_str());
    return 1;
  }
  // Opened at its end, so the position is the file's size. The path comes from the save's result,
  // not from joining folder and name.
  std::ifstream f(saved->path, std::ios::binary | std::ios::ate);
  report(n, static_cast<std::uint64_t>(f.tellg()), s);
  return 0;
}

int load(const std::string& path, bool import) {
  const auto t0 = std::chrono::steady_clock::now();
  auto opened = open_session_cache_file(path);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  auto loaded = load_session_cache(opened->file, nullptr);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  // The imported rows are destroyed at the end of this block, before the time is taken, so the
  // seconds include freeing them.
  if (import) {
    auto rows = import_cached_entries(opened->file, *loaded, nullptr);
    if (!rows) {
      std::fprintf(stderr, "%s\n", rows.error().c_str());
      return 1;
    }
  }
  const double s = seconds_since(t0);
  // A length that cannot be read is reported as 0 bytes and does not fail the run.
  auto size = opened->file.length();
  report(loaded->entries, size ? *size : 0, s);
  return 0;
}

}  // namespace
}  // namespace kld::engine

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The size is tested before args[0] is read, so an empty argument list falls through to the
  // usage text. A third argument to load other than --import does too.
  if (args.size() == 4 && args[0] == "write")
    return kld::engine::write(args[1], args[2], std::stoull(args[3]));
  if ((args.size() == 2 || (args.size() == 3 && args[2] == "--import")) && args[0] == "load")
    return kld::engine::load(args[1], args.size() == 3);
  std::fprintf(stderr,
               "usage: kld-session-cache-bench write FOLDER NAME N | load FILE [--import]\n");
  return 2;
}
