// KLD_INSPECT_HEALTH=FILE.json scripts the disk of storage-health reads:
//   {"device":"/dev/loopN",            a whole block device the test attached
//    "serial":"S123","model":"Fast NVMe",
//    "hwmon":{"temp1_input":"38500","temp1_max":"84850"},
//    "replies":{"2":{"file":"log.bin","delay_ms":0},  the NVMe health log
//               "4":{"errno":5}}}                     Identify Controller
// Kinds 2 and 4 are the two requests an NVMe disk is sent; a kind without an
// entry is refused as the kernel refuses an unknown request. The device is
// seen as an NVMe namespace through a throw-away sysfs tree; the disk's
// reads, the system's view and the gate are the program's own.
#include "tests/tools/kld-inspect/inspect_health.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "app/shell/health_listing_test_support.h"
#include "engine/json/json_reader.h"
#include "engine/storage/scripted_health_test_support.h"
#include "platform/fake_topology_test_support.h"

namespace kld::inspect {

namespace {

using kld::engine::JsonReader;
using kld::engine::JsonToken;
using kld::engine::testing::ScriptedAnswer;
using kld::engine::testing::ScriptedHealthDisk;

constexpr std::size_t MAX_SCRIPT_BYTES = 1 << 20;

struct Script {
  std::string device, serial, model;
  std::map<std::string, std::string> hwmon;
  std::map<std::uint8_t, ScriptedAnswer> answers;
};

std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(limit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > limit) return std::nullopt;
  return text;
}

using Fail = std::unexpected<std::string>;

std::expected<std::string, std::string> string_of(JsonReader& r, std::string_view key) {
  auto t = r.peek_token();
  if (!t || *t != JsonToken::String) return Fail(std::string(key) + " is not a string");
  auto s = r.read_string_view();
  if (!s) return Fail(s.error().message());
  return std::string(*s);
}

std::expected<std::uint64_t, std::string> number_of(JsonReader& r, std::string_view key) {
  auto t = r.peek_token();
  if (!t || *t != JsonToken::Number) return Fail(std::string(key) + " is not a number");
  auto n = r.read_number();
  if (!n || n->cls != kld::engine::JsonNumber::Class::PosInt)
    return Fail(std::string(key) + " is not a whole number");
  return n->u;
}

// {"file":PATH | "errno":N, "delay_ms":N}
std::expected<ScriptedAnswer, std::string> answer_of(JsonReader& r) {
  if (auto b = r.begin_object(); !b) return Fail(b.error().message());
  ScriptedAnswer a;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return Fail(key.error().message());
    if (!*key) break;
    const std::string name(**key);
    if (name == "file") {
      auto path = string_of(r, name);
      if (!path) return Fail(path.error());
      auto bytes = read_file(*path, 1 << 16);
      if (!bytes) return Fail("cannot read " + *path);
      a.reply.assign(bytes->begin(), bytes->end());
    } else if (name == "errno" || name == "delay_ms") {
      auto n = number_of(r, name);
      if (!n) return Fail(n.error());
      if (*n > 600'000) return Fail(name + " is too large");
      if (name == "errno")
        a.error = static_cast<int>(*n);
      else
        a.delay = std::chrono::milliseconds(*n);
    } else {
      return Fail("unknown key " + name);
    }
  }
  return a;
}

std::expected<Script, std::string> parse_script(const std::string& text) {
  JsonReader r(text);
  if (auto b = r.begin_object(); !b) return Fail(b.error().message());
  Script s;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return Fail(key.error().message());
    if (!*key) break;
    const std::string name(**key);
    if (name == "device" || name == "serial" || name == "model") {
      auto v = string_of(r, name);
      if (!v) return Fail(v.error());
      (name == "device" ? s.device : name == "serial" ? s.serial : s.model) = std::move(*v);
    } else if (name == "hwmon" || name == "replies") {
      if (auto b = r.begin_object(); !b) return Fail(b.error().message());
      bool inner_first = true;
      for (;;) {
        auto inner = r.next_key(inner_first);
        if (!inner) return Fail(inner.error().message());
        if (!*inner) break;
        const std::string item(**inner);
        if (name == "hwmon") {
          auto v = string_of(r, item);
          if (!v) return Fail(v.error());
          s.hwmon[item] = std::move(*v);
          continue;
        }
        if (item != "2" && item != "4") return Fail("replies are scripted for kinds 2 and 4");
        auto a = answer_of(r);
        if (!a) return Fail(a.error());
        s.answers[item == "2" ? 0x02 : 0x06] = std::move(*a);
      }
    } else {
      return Fail("unknown key " + name);
    }
  }
  if (auto f = r.finish(); !f) return Fail(f.error().message());
  if (s.device.empty()) return Fail("no device");
  return s;
}

// Lives as long as the driver: the tree, the answers and the topology.
struct Installed {
  std::unique_ptr<ScriptedHealthDisk> disk;
  std::unique_ptr<kld::platform::testing::FakeDiskTopology> topology;
};

}  // namespace

std::expected<void, std::string> install_inspect_health(kld::app::CommandContext& context) {
  const char* file = std::getenv("KLD_INSPECT_HEALTH");
  if (file == nullptr) return {};
  static Installed installed;
  auto text = read_file(file, MAX_SCRIPT_BYTES);
  if (!text) return Fail(std::string("KLD_INSPECT_HEALTH: cannot read ") + file);
  auto script = parse_script(*text);
  if (!script) return Fail("KLD_INSPECT_HEALTH: " + script.error());
  installed.disk = std::make_unique<ScriptedHealthDisk>(script->device, script->serial,
                                                        script->model, script->hwmon);
  if (!installed.disk->ready())
    return Fail("KLD_INSPECT_HEALTH: " + script->device + " is not a block device");
  installed.disk->ioctls().answers = std::move(script->answers);
  const std::uint32_t n = installed.disk->number();
  std::vector<kld::platform::testing::FakeDiskTopology::Entry> entries(1);
  entries[0].folder = script->device;
  entries[0].disks = {n};
  installed.topology = std::make_unique<kld::platform::testing::FakeDiskTopology>(
      std::move(entries), *context.topology);
  context.topology = installed.topology.get();
  context.health = installed.disk->environment();
  auto listed = kld::app::testing::commit_listing(
      context.app, {kld::app::testing::listed_disk(
                       n, installed.disk->node(),
                       kld::engine::hash_disk_identity(n, script->serial, script->model, 0))});
  if (!listed) return Fail("KLD_INSPECT_HEALTH: " + listed.error());
  return {};
}

}  // namespace kld::inspect
