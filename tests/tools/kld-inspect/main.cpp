#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/decimal.h"
#include "engine/sources/source_open.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/device/device_path.h"

namespace kld::inspect {

namespace {
std::map<std::string_view, Command>& commands() {
  static std::map<std::string_view, Command> m;
  return m;
}
std::vector<FsDriver>& drivers() {
  static std::vector<FsDriver> v;
  return v;
}
std::vector<PathOpener>& path_openers() {
  static std::vector<PathOpener> v;
  return v;
}
}  // namespace

void register_command(Command command) { commands().emplace(command.name, std::move(command)); }
void register_path_opener(PathOpener opener) { path_openers().push_back(std::move(opener)); }
void register_fs_driver(FsDriver driver) { drivers().push_back(std::move(driver)); }
const std::vector<FsDriver>& fs_drivers() { return drivers(); }

std::optional<std::uint64_t> offset_id(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return kld::base::parse_u64_decimal(text.substr(prefix.size()));
}

void begin_entry(JsonLine& line, std::string_view id, const std::optional<std::string>& name,
                 const std::optional<std::string>& path, std::optional<std::uint64_t> size,
                 bool deleted) {
  line.begin_object();
  line.field("id", id).field("original_name", name).field("original_path", path);
  line.field("logical_size", size).field("deleted", deleted);
}

bool write_stdout(std::span<const std::uint8_t> data) {
  std::fflush(stdout);
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

int copy_to_stdout(zephrin::fs::ByteStream& stream) {
  std::vector<std::uint8_t> buf(1u << 20);
  for (;;) {
    auto n = stream.read(buf);
    if (!n) return fail(n.error().message());
    if (*n == 0) return 0;
    if (!write_stdout(std::span<const std::uint8_t>(buf).first(static_cast<std::size_t>(*n))))
      return fail("write to standard output failed");
  }
}

std::expected<zephrin::block::SharedSource, std::string> open_container(const std::string& path) {
  for (const auto& opener : path_openers())
    if (auto opened = opener(path)) return std::move(*opened);
  // Devices and single-file RAW images open as a scan of them would.
  if (zephrin::device::is_device_path(path)) {
    kld::engine::SourceSpec device;
    device.path = path;
    return kld::engine::open_source_reader(device);
  }
  if (auto image = register_image_source(path)) {
    if (!*image) return std::unexpected(image->error());
    return kld::engine::open_source_reader(**image);
  }
  auto raw = zephrin::device::open_image_file(path);
  if (!raw) return std::unexpected(raw.error().message());
  if (!kld::engine::has_raw_image_extension(path)) return zephrin::block::SharedSource(*raw);
  raw->reset();
  auto spec = kld::engine::open_raw_image_file(path);
  if (!spec) return std::unexpected(spec.error());
  return kld::engine::open_source_reader(*spec);
}

void wait_for_input_line() {
  for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) {
  }
}

int exit_after_reply(int rc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return rc;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return rc;
#endif
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}

int fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

}  // namespace kld::inspect

int main(int argc, char** argv) {
  using namespace kld::inspect;
  auto& cmds = commands();
  if (argc < 2 || cmds.find(argv[1]) == cmds.end()) {
    std::fprintf(stderr, "usage: kld-inspect COMMAND ARGS...\n");
    for (const auto& [name, c] : cmds) {
      // Some commands keep their whole usage line for their own errors.
      std::string_view usage = c.usage;
      for (std::string_view prefix : {"usage: ", "kld-inspect "})
        if (usage.starts_with(prefix)) usage.remove_prefix(prefix.size());
      std::fprintf(stderr, "  %.*s\n", static_cast<int>(usage.size()), usage.data());
    }
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return cmds.at(argv[1]).run(args);
}
