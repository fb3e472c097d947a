// Shared pieces of the kld-inspect test driver.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/fs/candidate.h"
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
using PathOpener =
    std::function<std::optional<std::expected<zephrin::block::SharedSource, std::string>>(
        const std::string& path)>;
void register_path_opener(PathOpener opener);

// Opens PATH as the container it is: a named set, a sniffed image format, or
// a plain file. Errors come back as their display text.
std::expected<zephrin::block::SharedSource, std::string> open_container(const std::string& path);

// File-system drivers for the ls and cat subcommands: each reader registers
// one, and the subcommands pick the first whose accepts() takes the volume.
struct ListOptions {
  bool deleted = false;  // list deleted entries instead of live ones
};
struct FsDriver {
  std::string_view name;
  std::function<bool(const zephrin::block::SharedSource& volume)> accepts;
  // Prints one JSON object per line per entry (see print_entry).
  std::function<int(const zephrin::block::SharedSource& volume, const ListOptions& options)> list;
  // Writes the content bytes of the entry with that object id text to stdout.
  std::function<int(const zephrin::block::SharedSource& volume, const std::string& id)> cat;
};
void register_fs_driver(FsDriver driver);
const std::vector<FsDriver>& fs_drivers();

// One ls line: {"id":..,"original_name":..,"original_path":..,"logical_size":..,
// "deleted":..[,extra members]}. `extra` is either empty or JSON members
// without the surrounding braces, e.g. "\"streams\":2".
void print_entry(std::string_view id, const std::optional<std::string>& name,
                 const std::optional<std::string>& path, std::optional<std::uint64_t> size,
                 bool deleted, std::string_view extra = {});

// Writes bytes to standard output; false when the write fails.
bool write_stdout(std::span<const std::uint8_t> data);

// The stored texts of the record enumerations the subcommands print.
std::string_view validation_status_text(zephrin::fs::ValidationStatus status);
std::string_view health_category_text(zephrin::fs::HealthCategory category);
std::string_view zero_assessment_text(zephrin::fs::ZeroAssessment assessment);

// Writes a JSON string literal (with escapes) for a UTF-8 text.
std::string json_string(std::string_view text);

// Prints the error text to standard error and returns exit code 1.
int fail(std::string_view message);

}  // namespace kld::inspect
