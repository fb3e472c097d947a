// kld-inspect ext-history IMG INODE [--sequence S] (--sha256 HEX | --salvage)
// [--offset O --length N] [--out FILE] [--partition N]: builds the journal
// observation of INODE with mapping nodes (scope 9), picks its retained
// version (the one of sequence S, or the only mapped one), reads the whole
// file or [O, O + N) digest-verified or as unverified salvage, and prints the
// read report as one JSON line. --out writes the returned segments at their
// logical offsets into a new FILE.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/decimal.h"
#include "engine/ext/history/ext_historical_read.h"
#include "engine/ext/inspection/ext_observation.h"
#include "tests/tools/kld-inspect/ext_inspect.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {

namespace {

using namespace kld::engine::ext;

constexpr std::string_view USAGE =
    "usage: kld-inspect ext-history IMG INODE [--sequence S] (--sha256 HEX | --salvage) "
    "[--offset O --length N] [--out FILE] [--partition N]";

// Parsed options keep two rules that the later code leans on: exactly one of salvage and sha256 is
// set, and offset and length are both present or both absent. The defaults alone break the first
// rule, so an Options built without parse has to set one of the two.
struct Options {
  std::string image;
  std::uint32_t inode = 0;
  std::optional<std::uint32_t> sequence;
  std::optional<std::string> sha256;
  bool salvage = false;
  std::optional<std::uint64_t> offset, length;
  std::optional<std::string> out;
};

// Options and the two positionals may come in any order, and a repeated option keeps its last
// value. Every refusal is the same nullopt, which run turns into the usage text.
std::optional<Options> parse(std::span<const std::string> rest) {
  Options o;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    const bool has_value = i + 1 < rest.size();
    // Moves i on to the value it reads, so it must run once per option. A missing value and text
    // the parser refuses both give nullopt.
    auto number = [&]() {
      return has_value ? kld::base::parse_u64_decimal(rest[++i]) : std::nullopt;
    };
    if (a == "--salvage") {
      o.salvage = true;
    } else if (a == "--sha256" && has_value) {
      o.sha256 = rest[++i];
    } else if (a == "--out" && has_value) {
      o.out = rest[++i];
    } else if (a == "--sequence") {
      auto n = number();
      if (!n || *n > UINT32_MAX) return std::nullopt;
      o.sequence = static_cast<std::uint32_t>(*n);
    } else if (a == "--offset") {
      if (!(o.offset = number())) return std::nullopt;
    } else if (a == "--length") {
      if (!(o.length = number())) return std::nullopt;
    } else if (a.starts_with("--")) {
      // Also reached by --sha256 or --out standing last with no value, because their own branches
      // require has_value.
      return std::nullopt;
    } else {
      positional.push_back(a);
    }
  }
  // Equality here means both or neither: --salvage with --sha256 compares true with true, and a
  // call with neither compares false with false, so both are refused. The offset test refuses a
  // lone --offset or a lone --length.
  if (positional.size() != 2 || o.salvage == o.sha256.has_value() ||
      o.offset.has_value() != o.length.has_value())
    return std::nullopt;
  const auto inode = kld::base::parse_u64_decimal(positional[1]);
  if (!inode || *inode > UINT32_MAX) return std::nullopt;
  o.image = positional[0];
  o.inode = static_cast<std::uint32_t>(*inode);
  return o;
}

// The version of the sequence asked for, else the only mapped one.
std::expected<const MappedVersion*, std::string> pick(const ExtObservationSet& set,
                                                      const Options& o) {
  if (!set.journal || !set.journal->ring || !set.journal->ring->file_mappings)
    return std::unexpected(
        fmt::format("no journal file mapping: {}",
                    set.journal && set.journal->reason ? *set.journal->reason : "none"));
  std::vector<const MappedVersion*> found;
  // With a sequence the status is not looked at, so even an Unavailable version can be picked by
  // its number; without one, those are passed over. The pointers lead into set, which must outlive
  // the result.
  for (const MappedVersion& v : set.journal->ring->file_mappings->versions)
    if (o.sequence ? v.version.sequence == *o.sequence
                   : v.status != MappedVersionStatus::Unavailable)
      found.push_back(&v);
  if (found.empty()) return std::unexpected("no such retained version");
  // With mapped versions of sequences 7 and 9 and no --sequence, the choice is left to the caller.
  // With --sequence 9 the first match in list order is returned.
  if (found.size() > 1 && !o.sequence)
    return std::unexpected("several retained versions; give --sequence");
  return found.front();
}

int write_segments(const std::string& path, std::span<const ExtOutputSegment> segments) {
  // O_EXCL makes an existing FILE an error, so earlier output is not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("cannot create {}", path));
  for (const ExtOutputSegment& s : segments) {
    std::size_t done = 0;
    while (done < s.bytes.size()) {
      // A short write goes on from where it stopped: for a segment at 8192 of which 1000 bytes
      // went out, the next call writes at 9192. Positions are absolute, so the order of the
      // segments does not matter, and gaps before or between them read back as zeros.
      const ssize_t n = ::pwrite(fd, s.bytes.data() + done, s.bytes.size() - done,
                                 static_cast<off_t>(s.logical_offset + done));
      if (n <= 0) {
        ::close(fd);
        return fail(fmt::format("write to {} failed", path));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // The system may report a delayed write error only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return fail(fmt::format("write to {} failed", path));
  return 0;
}

int run(std::span<const std::string> args) {
  std::vector<std::string> rest;
  // Has to come before parse, which would refuse --partition as an unknown option.
  auto partition = take_partition_option(args, rest);
  if (!partition) return fail(partition.error());
  const auto o = parse(rest);
  if (!o) return fail(USAGE);
  auto view = open_ext_volume(o->image, *partition);
  if (!view) return fail(view.error());
  const StopCheck stop = [] { return false; };
  auto set = build_ext_observations(
      *view->source, view->base,
      static_cast<std::uint32_t>(ExtObservationScope::JournalFileExternal), o->inode, stop);
  if (!set) return fail(set.error().message());
  auto version = pick(*set, *o);
  if (!version) return fail(version.error());
  const MappedVersion& v = **version;
  const auto size = kld::base::parse_u64_decimal(v.version.logical_bytes);
  if (!size) return fail("version size unreadable");
  ExtJournalReadRequest request;
  request.volume_uuid_hex = set->superblock.uuid_hex;
  // Without an observation the read itself names what is missing.
  request.observation_id =
      v.content_observation ? v.content_observation->observation_id : std::string(64, '0');
  request.logical_size = *size;
  request.inode = v.version.inode;
  request.generation = v.version.generation;
  request.sequence = v.version.sequence;
  request.mode =
      o->salvage ? ExtHistoricalMode::UnverifiedSalvage : ExtHistoricalMode::DigestVerified;
  // One chunk covers the request. For a version of 10000 bytes it is offset 0, length 10000 by
  // default, and 4096 and 512 with --offset 4096 --length 512; parse rules out a mix of a given
  // and a default value. logical_size stays the size of the whole version either way.
  request.chunks.push_back({o->sha256, o->offset.value_or(0), o->length.value_or(*size)});
  auto read = read_ext_journal_content(*view->source, view->base, request, *set, stop);
  if (!read) return fail(read.error().message());
  // The file is written before the report is printed, so a failed write ends the command without a
  // JSON line.
  if (o->out) {
    if (int rc = write_segments(*o->out, read->segments); rc != 0) return rc;
  }
  return print_json_line([&](kld::engine::JsonOut& j) { write_json(j, read->report); });
}

const Registrar reg{{"ext-history", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
