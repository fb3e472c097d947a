/*
 * Keeps the table of opened image sources: it decides from a file name which kind of image it is,
 * and registers an opened image under a new ID. Each register function first looks for an entry of
 * its kind that matches the same source and returns that row, so opening an image twice yields one
 * ID. Otherwise it raises the counter shared by all kinds, builds a display row and stores row and
 * spec together in app.sources. Virtual partitions take a path of their own because they can be
 * refused.
 */
#include "app/shell/source_registry.h"

#include <limits>
#include <vector>

#include "app/shell/display_path.h"
#include "base/utf16.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/session_verify.h"
#include "zephrin/fs/object_id.h"

namespace kld::app {

namespace {

using engine::Source;
using engine::SourceSpec;

std::string_view file_name_of(std::string_view path) {
  // A path that ends in a slash gives an empty name: /srv/a.dd gives a.dd, /srv/ gives nothing.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool has_descriptor(const SourceSpec& s) {
  // A new descriptor kind must be added to this list, or its sources would count as plain images
  // and could be matched by path alone.
  return s.virtual_partition || s.split || s.vhd || s.vhdx || s.vmdk || s.ewf;
}

bool plain_image(const SourceSpec& s) {
  return s.image && !has_descriptor(s) && !s.mapped_acquisition;
}

// A path's components: the root, then the names; repeated separators and
// "." in the middle are no components, ".." is one. A leading "." stays.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  bool first = true;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    // For "/a//./b" the root is already in out; the empty parts and the "." are dropped, which
    // leaves "/", "a", "b". In "./a" the "." is first and out is still empty, so it stays and
    // "./a" differs from "a".
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    first = false;
  }
  return out;
}

// Equal text at once; else component by component ("/a//./b" is "/a/b").
bool same_plain_path(const std::string& a, const std::string& b) {
  // Compares text and does not ask the file system, so a link and its target count as different
  // paths.
  return a == b || components(a) == components(b);
}

std::string variant_label(std::string_view base, std::string_view variant) {
  if (variant == "fixed") return std::string(base) + " Fixed";
  if (variant == "dynamic") return std::string(base) + " Dynamic";
  // A variant other than these two, the empty one included, shows the base alone: "VHD" with
  // "dynamic" gives "VHD Dynamic", with "" just "VHD".
  return std::string(base);
}

template <class Matches, class Label>
Source register_kind(AppStateInner& app, SourceSpec spec, std::string_view prefix,
                     Matches&& matches, Label&& label) {
  // An equal source returns the stored row as it is: the counter stays put and the fresh spec is
  // dropped.
  for (const auto& [id, entry] : app.sources)
    if (matches(entry.spec, spec)) return entry.row;
  // All prefixes draw on one counter, so numbers do not repeat between kinds: vhd-image-1 may be
  // followed by image-2.
  const std::string id = std::string(prefix) + std::to_string(++app.source_id_counter);
  // Must come before the next line, which moves spec into the table.
  Source row = image_source_row(spec, id, label(spec));
  app.sources.insert_or_assign(id, RegisteredSource{row, std::move(spec)});
  return row;
}

template <auto Member>
auto same_descriptor_kind() {
  return [](const SourceSpec& have, const SourceSpec& fresh) {
    // The null test limits the match to entries of the same kind; same_source then decides whether
    // both describe one source.
    return have.*Member != nullptr && engine::same_source(have, fresh);
  };
}

}  // namespace

Source image_source_row(const SourceSpec& spec, std::string id, std::string filesystem) {
  Source row;
  row.id = std::move(id);
  row.name = to_display_path(file_name_of(spec.path));
  row.filesystem = std::move(filesystem);
  // The whole image's length, 0 when unknown, stands unless a virtual partition's descriptor
  // passes its check; then the row shows the length of that view.
  std::uint64_t total = spec.len.value_or(0);
  if (spec.virtual_partition && engine::check_virtual_descriptor(*spec.virtual_partition, spec))
    total = spec.virtual_partition->view.length;
  // Kept as decimal text in the row, not as a number.
  row.total = std::to_string(total);
  row.kind = "image";
  row.image = true;
  return row;
}

Source register_image_source(AppStateInner& app, SourceSpec spec) {
  return register_kind(app, std::move(spec), "ewf-image-", same_descriptor_kind<&SourceSpec::ewf>(),
                       [](const SourceSpec&) { return std::string("E01"); });
}

Source register_vhd_source(AppStateInner& app, SourceSpec spec) {
  return register_kind(app, std::move(spec), "vhd-image-", same_descriptor_kind<&SourceSpec::vhd>(),
                       [](const SourceSpec& s) {
                         return variant_label("VHD", s.vhd ? s.vhd->variant : std::string());
                       });
}

Source register_vhdx_source(AppStateInner& app, SourceSpec spec) {
  return register_kind(app, std::move(spec), "vhdx-image-",
                       same_descriptor_kind<&SourceSpec::vhdx>(), [](const SourceSpec& s) {
                         return variant_label("VHDX", s.vhdx ? s.vhdx->variant : std::string());
                       });
}

Source register_vmdk_source(AppStateInner& app, SourceSpec spec) {
  return register_kind(app, std::move(spec), "vmdk-image-",
                       same_descriptor_kind<&SourceSpec::vmdk>(),
                       [](const SourceSpec&) { return std::string("VMDK Sparse"); });
}

Source register_split_source(AppStateInner& app, SourceSpec spec) {
  return register_kind(app, std::move(spec), "split-image-",
                       same_descriptor_kind<&SourceSpec::split>(), [](const SourceSpec& s) {
                         const unsigned count = s.split ? s.split->expected_count : 0;
                         return "Split RAW (" + std::to_string(count) + " segments)";
                       });
}

Source register_disk_image_source(AppStateInner& app, SourceSpec spec) {
  return register_kind(
      app, std::move(spec), "image-",
      [](const SourceSpec& have, const SourceSpec& fresh) {
        // plain_image keeps an entry of another kind with the same path from matching, so one file
        // can be registered both as a raw image and as, say, a VHD.
        return plain_image(have) && same_plain_path(have.path, fresh.path);
      },
      [](const SourceSpec&) { return std::string("Disk image"); });
}

std::expected<Source, std::string> register_virtual_partition_source(AppStateInner& app,
                                                                     SourceSpec spec) {
  if (!spec.virtual_partition)
    return std::unexpected(std::string("Missing virtual partition descriptor"));
  // Refers to what spec holds, so the ID, the row and the name are all built from it before spec
  // is moved into the table.
  const engine::VirtualDescriptor& d = *spec.virtual_partition;
  if (auto ok = engine::check_virtual_descriptor(d, spec); !ok)
    return std::unexpected(ok.error().message());
  std::size_t registered = 0;
  for (const auto& [id, entry] : app.sources) {
    if (!entry.spec.virtual_partition) continue;
    // Found before the limit is tested, so a partition that is already registered can be opened
    // again even when the table is full.
    if (engine::same_source(entry.spec, spec)) return entry.row;
    ++registered;
  }
  if (registered >= MAX_VIRTUAL_SOURCES)
    return std::unexpected(
        std::string("Virtual partition source limit reached; restart the application"));
  // Raising the counter past its maximum would wrap to 0 and hand out IDs that may already be in
  // the table.
  if (app.source_id_counter == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string("Source ID exhausted"));
  const std::string id = "virtual-image-" + std::to_string(++app.source_id_counter);
  Source row = image_source_row(spec, id, std::string(zephrin::fs::to_string(d.view.filesystem)));
  const std::string_view file = file_name_of(spec.path);
  const std::string shown = kld::base::is_valid_utf8(file) ? std::string(file) : "RAW image";
  // Replaces the plain file name so that several partitions of one image can be told apart. A view
  // of 4096 bytes at 1024 in disk.dd reads "disk.dd [virtual 1024+4096; deleted only]".
  row.name = shown + " [virtual " + std::to_string(d.view.start) + "+" +
             std::to_string(d.view.length) + "; " +
             (d.include_live ? "live + deleted" : "deleted only") + "]";
  app.sources.insert_or_assign(id, RegisteredSource{row, std::move(spec)});
  return row;
}

std::expected<DiskImageKind, std::string> check_disk_image_type(std::string_view path) {
  const std::string_view name = file_name_of(path);
  if (name.empty() || name == "." || name == ".." || !kld::base::is_valid_utf8(name))
    return std::unexpected(std::string("Unsupported disk image type"));
  std::string lower(name);
  // Lowers ASCII letters by hand, so the result does not depend on the locale and the other bytes
  // of a UTF-8 name stay as they are.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Has to come before the table, where the same name would match img and be taken for a raw
  // image.
  if (lower.ends_with(".kld.img")) return DiskImageKind::Acquisition;
  const auto dot = lower.rfind('.');
  std::string_view ext;
  // A name that starts with its only dot or ends in a dot has no extension: ".img" and "disk." are
  // both refused, while "disk.tar.E01" gives e01.
  if (dot != std::string::npos && dot != 0 && dot + 1 < lower.size())
    ext = std::string_view(lower).substr(dot + 1);
  struct Row {
    std::string_view ext;
    DiskImageKind kind;
  };
  static constexpr Row TABLE[] = {
      {"dd", DiskImageKind::Raw},    {"img", DiskImageKind::Raw}, {"raw", DiskImageKind::Raw},
      {"bin", DiskImageKind::Raw},   {"vhd", DiskImageKind::Vhd}, {"vhdx", DiskImageKind::Vhdx},
      {"vmdk", DiskImageKind::Vmdk}, {"e01", DiskImageKind::Ewf}, {"001", DiskImageKind::Split},
  };
  // Of a split image's segments just 001 is listed, so selecting disk.002 ends in the error below.
  for (const auto& row : TABLE)
    if (!ext.empty() && row.ext == ext) return row.kind;
  return std::unexpected(std::string(
      "Unsupported disk image type. Select RAW, .001, VHD, VHDX, VMDK, E01 or .kld.img."));
}

}  // namespace kld::app
