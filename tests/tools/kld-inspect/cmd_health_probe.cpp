// kld-inspect health-probe DEVICE [--save DIR]: asks the whole disk DEVICE
// (/dev/NAME) each kind of health request in turn, read-only, and prints one
// line per kind: {"kind","availability","os_error","length","sha256"}, the
// last two null for a failed request. --save writes each reply to DIR/kind-N.
// health-decode KIND FILE: the bytes of FILE decoded as that kind's reply.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/json/json_writer.h"
#include "engine/storage/health_decode.h"
#include "engine/storage/health_device.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {
namespace {

using namespace kld::engine;

// The reply pointer alone decides the last two fields: null gives a null length and digest, while
// a reply of zero bytes is still a success and prints length 0 with the digest of empty input.
void print_line(int kind, HealthAvailability availability, std::optional<std::uint32_t> os_error,
                const std::vector<std::uint8_t>* reply) {
  auto line = json_text([&](JsonOut& o) {
    o.raw("{\"kind\":").u64(static_cast<std::uint64_t>(kind)).raw(",\"availability\":");
    encode_health_availability(o, availability);
    o.raw(",\"os_error\":");
    if (os_error) {
      o.u64(*os_error);
    } else {
      o.null();
    }
    o.raw(",\"length\":");
    if (reply) {
      o.u64(reply->size()).raw(",\"sha256\":");
      const auto digest = kld::base::Sha256().update(*reply).finish();
      o.hex_string(digest.data(), digest.size());
    } else {
      o.null().raw(",\"sha256\":null");
    }
    o.raw("}");
  });
  if (line) std::printf("%s\n", line->c_str());
}

// DEVICE must equal the dev_path of a listed whole disk exactly, so a partition or a symlink to
// the disk is refused. The open then goes by the disk number found in that match, not by the path.
int probe(std::span<const std::string> args) {
  // One argument is a plain probe and three a saving one; two, as in "DEVICE --save", is a usage
  // error.
  if (args.empty() || (args.size() != 1 && args.size() != 3) ||
      (args.size() == 3 && args[1] != "--save"))
    return fail("usage: kld-inspect health-probe DEVICE [--save DIR]");
  const std::string& path = args[0];
  std::optional<std::uint32_t> number;
  for (const auto& d : kld::platform::list_whole_disks({}))
    if (d.dev_path == path) number = d.number;
  if (!number) return fail(path + " is not a whole disk");
  std::uint8_t completed = 0;
  // The deadline is a fixed point 30 s after this call, not an allowance for each kind; the loop
  // below sets no new one.
  auto device = open_disk_for_health(*number, ScanControl::create(),
                                     HealthClock::now() + std::chrono::seconds(30));
  // A failed open does not end the run. The loop still prints six lines, kinds 0 to 5, each
  // carrying the same open error, so the output has the same shape either way.
  for (int kind = 0; kind <= 5; ++kind) {
    if (!device) {
      print_line(kind, device.error().availability, device.error().os_error, nullptr);
      continue;
    }
    auto reply = send_health_request(*device, static_cast<HealthRequestKind>(kind), completed);
    if (!reply) {
      print_line(kind, reply.error().availability, reply.error().os_error, nullptr);
      continue;
    }
    print_line(kind, HealthAvailability::Observed, std::nullopt, &*reply);
    // Only a successful reply reaches this step, so a failed kind writes no file. The stream does
    // not create directories, so DIR must already exist.
    if (args.size() == 3) {
      std::ofstream(args[2] + "/kind-" + std::to_string(kind), std::ios::binary)
          .write(reinterpret_cast<const char*>(reply->data()),
                 static_cast<std::streamsize>(reply->size()));
    }
  }
  return 0;
}

int decode(std::span<const std::string> args) {
  if (args.size() != 2) return fail("usage: kld-inspect health-decode KIND FILE");
  std::ifstream in(args[1], std::ios::binary);
  if (!in) return fail("cannot read " + args[1]);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  // The decoders for kinds 2 and 3 fill this report in place.
  auto report = empty_drive_health_report(0, HealthAvailability::Observed);
  // Kinds 4 and 5 leave this default when the bytes do not decode, so the command then prints null
  // and exits with 0.
  std::expected<std::string, CacheStreamError> text = std::string("null");
  if (args[0] == "2" || args[0] == "3") {
    if (args[0] == "3") report.bus = BusKind::Sata;
    auto r = args[0] == "2" ? decode_nvme_health_log(bytes, report)
                            : decode_failure_prediction(bytes, report);
    // A failed decode swaps in a fresh report that carries only the error's availability, so
    // nothing the decoder had written before it failed is printed.
    if (!r) report = empty_drive_health_report(0, r.error());
    text = json_text([&](JsonOut& o) { encode_drive_health_report(o, report); });
  } else if (args[0] == "4" || args[0] == "5") {
    auto id = decode_identify_data(bytes, args[0] == "4" ? IdentifyKind::Nvme : IdentifyKind::Ata);
    if (id) text = json_text([&](JsonOut& o) { encode_ata_identity(o, *id); });
  } else {
    return fail("KIND is 2, 3, 4 or 5");
  }
  // Holds an error only when building the JSON failed; a failed decode has already become an empty
  // report or null.
  if (!text) return fail(text.error().message());
  std::printf("%s\n", text->c_str());
  return 0;
}

const Registrar probe_reg{{"health-probe", "health-probe DEVICE [--save DIR]", probe}};
const Registrar decode_reg{{"health-decode", "health-decode KIND FILE", decode}};

}  // namespace
}  // namespace kld::inspect
