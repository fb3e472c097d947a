// Shared pieces of the kld-inspect test driver.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zephrin/block/block_source.h"
#include "zephrin/image/image.h"

namespace kld::inspect {

struct Command {
  std::string_view name;
  std::string_view usage;
  // Arguments after the subcommand name. Returns the exit code.
  std::function<int(std::span<const std::string> args)> run;
};

void register_command(Command command);

struct Registrar {
  explicit Registrar(Command command) { register_command(std::move(command)); }
};

// Opens an image file of the given format over its backing file source.
using ImageOpener = std::function<zephrin::image::ImageResult<zephrin::block::SharedSource>(
    zephrin::block::SharedSource backing, const std::string& path)>;
void register_image_opener(zephrin::image::ImageFormat format, ImageOpener opener);

// A path-based opener tried before sniffing (Split RAW sets are named, not
// marked): returns nullopt when the path is not its kind.
using PathOpener = std::function<std::optional<
    std::expected<zephrin::block::SharedSource, std::string>>(const std::string& path)>;
void register_path_opener(PathOpener opener);

// Opens PATH as the container it is: a named set, a sniffed image format, or
// a plain file. Errors come back as their display text.
std::expected<zephrin::block::SharedSource, std::string> open_container(const std::string& path);

// Writes a JSON string literal (with escapes) for a UTF-8 text.
std::string json_string(std::string_view text);

// Prints the error text to standard error and returns exit code 1.
int fail(std::string_view message);

}  // namespace kld::inspect
