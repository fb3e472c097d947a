// kld-inspect acquire SOURCE DEST.kld.img [--resume] [--bad OFFSET:LENGTH ...]
//   [--no-retry] [--stop-after N] [--no-image-digest]: images SOURCE (a
// device, or a RAW image file) into DEST and DEST.kldmap through the
// acquisition runner. --bad makes every read touching the range fail with
// EIO; --stop-after N asks the run to stop once N checkpoints are recorded.
// One progress line per snapshot, then
// {"acquisition":{"outcome","rescued_bytes","missing_bytes","sha256_of_image"}}.
// The image digest is this driver's own read-back of DEST after the run;
// --no-image-digest leaves it out (the benchmark times the run alone).
#include <fcntl.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/decimal.h"
#include "base/digest.h"
#include "base/hex.h"
#include "engine/output/acquisition_read.h"
#include "engine/output/acquisition_runner.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/source_open.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"
#include "zephrin/block/failing_range_test_support.h"
#include "zephrin/device/device_path.h"

namespace kld::inspect {
namespace {

using kld::engine::AcquisitionProgress;

struct Args {
  std::string source, destination;
  bool resume = false, retry = true, image_digest = true;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;
  std::optional<std::uint64_t> stop_after;
};

std::optional<Args> parse(std::span<const std::string> args, std::string& error) {
  Args a;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--resume") {
      a.resume = true;
    } else if (s == "--no-retry") {
      a.retry = false;
    } else if (s == "--no-image-digest") {
      a.image_digest = false;
    } else if (s == "--stop-after" && i + 1 < args.size()) {
      a.stop_after = kld::base::parse_u64_decimal(args[++i]);
      if (!a.stop_after) return error = "--stop-after needs a number", std::nullopt;
    } else if (s == "--bad" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      const auto colon = v.find(':');
      auto off = kld::base::parse_u64_decimal(v.substr(0, colon));
      auto len = colon == std::string::npos ? std::nullopt
                                            : kld::base::parse_u64_decimal(v.substr(colon + 1));
      if (!off || !len) return error = "--bad needs OFFSET:LENGTH", std::nullopt;
      a.bad.emplace_back(*off, *len);
    } else if (s.starts_with("--")) {
      return error = "unknown option " + s, std::nullopt;
    } else {
      positional.push_back(s);
    }
  }
  if (positional.size() != 2) return error = "SOURCE and DEST are needed", std::nullopt;
  a.source = positional[0];
  a.destination = positional[1];
  return a;
}

std::expected<kld::engine::SourceSpec, std::string> source_spec(
    const std::string& path, const kld::platform::DiskTopology& topology) {
  kld::engine::SourceSpec spec;
  if (zephrin::device::is_device_path(path)) {
    spec.path = path;
  } else {
    // A source that went away (a device unplugged, a FUSE daemon that died)
    // is said as the acquisition says it, the system's text after; the
    // opening would name it a managed image it cannot rule out.
    if (auto st = kld::platform::status_of_path(path, true);
        !st && kld::engine::is_source_gone_code(st.error().code))
      return std::unexpected(std::string(kld::engine::SOURCE_UNAVAILABLE_PREFIX) +
                             st.error().with_code());
    auto opened = kld::engine::open_raw_image_file(path);
    if (!opened) return std::unexpected(opened.error());
    spec = std::move(*opened);
  }
  auto disks = kld::engine::physical_disk_identity(spec, topology);
  if (!disks) return std::unexpected(disks.error());
  spec.disks = std::move(*disks);
  return spec;
}

void print_progress(const AcquisitionProgress& p) {
  JsonLine line;
  line.begin_object().key("progress").begin_object();
  line.field("phase", p.phase).field("total", p.total).field("rescued", p.rescued);
  line.field("bad", p.bad).field("pending", p.pending).field("untried", p.untried);
  line.field("attempts", p.attempts).field("read_bytes", p.read_bytes);
  line.field("read_errors", p.read_errors).field("checkpoints", p.checkpoints);
  line.field("elapsed_ms", p.elapsed_ms);
  line.end_object().end_object().print();
}

std::expected<std::string, std::string> sha256_of_file(const std::string& path) {
  auto file = kld::platform::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(file.error().with_code());
  kld::base::Sha256 h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::uint64_t at = 0;;) {
    auto n = file->pread(at, buf);
    if (!n) return std::unexpected(n.error().with_code());
    if (*n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), *n));
    at += *n;
  }
  return kld::base::to_hex(h.finish());
}

int run(std::span<const std::string> args) {
  std::string error;
  auto a = parse(args, error);
  if (!a)
    return fail(
        "usage: kld-inspect acquire SOURCE DEST.kld.img [--resume] [--bad OFFSET:LENGTH ...] "
        "[--no-retry] [--stop-after N] [--no-image-digest]: " +
        error);
  auto topology = inspect_topology();
  if (!topology) return fail(topology.error());
  auto spec = source_spec(a->source, **topology);
  if (!spec) return fail(spec.error());

  auto control = kld::engine::ScanControl::create();
  kld::engine::AcquisitionEnvironment env;
  env.topology = *topology;
  // This driver runs on build machines: the memory reserve is not this
  // test's concern.
  env.memory_low = [] { return false; };
  env.wrap_source = [bad = a->bad](zephrin::block::SharedSource s) {
    for (const auto& [offset, length] : bad)
      s = std::make_shared<zephrin::block::testing::FailingRange>(std::move(s), offset, length);
    return s;
  };
  env.publish = [&, stop_after = a->stop_after](const AcquisitionProgress& p) {
    print_progress(p);
    if (stop_after && p.checkpoints >= *stop_after) control->request_stop();
  };
  kld::engine::AcquisitionRequest request;
  request.source = std::move(*spec);
  request.destination = a->destination;
  request.resume = a->resume;
  request.retry = a->retry;
  auto result = kld::engine::run_acquisition(request, control, env);
  control->finish();
  if (!result) return fail(result.error());
  std::optional<std::string> digest;
  if (a->image_digest) {
    auto read_back = sha256_of_file(a->destination);
    if (!read_back) return fail(read_back.error());
    digest = std::move(*read_back);
  }
  JsonLine line;
  line.begin_object().key("acquisition").begin_object();
  line.field("outcome", kld::engine::acquisition_outcome_word(result->outcome));
  line.field("rescued_bytes", result->progress.rescued);
  line.field("missing_bytes", result->progress.total - result->progress.rescued);
  if (digest) line.field("sha256_of_image", *digest);
  line.end_object().end_object().print();
  return 0;
}

const Registrar reg{{"acquire",
                     "acquire SOURCE DEST.kld.img [--resume] [--bad OFFSET:LENGTH ...] "
                     "[--no-retry] [--stop-after N] [--no-image-digest]",
                     run}};

}  // namespace
}  // namespace kld::inspect
