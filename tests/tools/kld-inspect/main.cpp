#include <cstdio>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/block/raw.h"

namespace kld::inspect {

namespace {
std::map<std::string_view, Command>& commands() {
  static std::map<std::string_view, Command> m;
  return m;
}
std::map<zephrin::image::ImageFormat, ImageOpener>& image_openers() {
  static std::map<zephrin::image::ImageFormat, ImageOpener> m;
  return m;
}
std::vector<PathOpener>& path_openers() {
  static std::vector<PathOpener> v;
  return v;
}
}  // namespace

void register_command(Command command) { commands().emplace(command.name, std::move(command)); }
void register_image_opener(zephrin::image::ImageFormat format, ImageOpener opener) {
  image_openers()[format] = std::move(opener);
}
void register_path_opener(PathOpener opener) { path_openers().push_back(std::move(opener)); }

std::expected<zephrin::block::SharedSource, std::string> open_container(const std::string& path) {
  for (const auto& opener : path_openers())
    if (auto opened = opener(path)) return std::move(*opened);
  auto raw = zephrin::block::open_raw_file(path);
  if (!raw) return std::unexpected(raw.error().message());
  zephrin::block::SharedSource backing = *raw;
  auto format = zephrin::image::detect_image_format(*backing);
  if (!format) return std::unexpected(format.error().message());
  if (!*format) return backing;
  auto it = image_openers().find(**format);
  if (it == image_openers().end())
    return std::unexpected(fmt::format("unsupported: no reader for {} images",
                                       zephrin::image::image_format_name(**format)));
  auto opened = it->second(backing, path);
  if (!opened) return std::unexpected(opened.error().message());
  return *opened;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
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
    for (const auto& [name, c] : cmds)
      std::fprintf(stderr, "  %.*s\n", static_cast<int>(c.usage.size()), c.usage.data());
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return cmds.at(argv[1]).run(args);
}
