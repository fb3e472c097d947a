#include "engine/sources/source_open.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "base/utf16.h"
#include "engine/source_records/canonical_path.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/image_source_checks.h"
#include "engine/sources/mapped_acquisition.h"
#include "engine/sources/raw_image_lock.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/virtual_partition_source.h"
#include "platform/file_status.h"
#include "platform/final_path.h"
#include "platform/unique_fd.h"
#include "zephrin/device/device_path.h"

namespace kld::engine {

namespace {

using kld::platform::FileKind;

template <class T>
SourceResult<T> text_of(std::expected<T, DescriptorError> r) {
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

std::string session_text(std::string_view kind) {
  return fmt::format("{} session requires verified reconnect and disk reservation", kind);
}

template <class D>
SourceResult<std::shared_ptr<const D>> with_flag(
    std::expected<std::shared_ptr<const D>, DescriptorError> accessor, bool flag,
    std::string_view kind) {
  if (!accessor) return std::unexpected(accessor.error().message());
  if (*accessor && !flag) return std::unexpected(session_text(kind));
  return std::move(*accessor);
}

SourceResult<zephrin::block::SharedSource> open_plain(
    const SourceSpec& s, const zephrin::device::DeviceProvider& devices,
    const kld::platform::DiskTopology& topology) {
  if (auto v = verify_session_source(s, topology); !v) return std::unexpected(v.error());
  if (s.image) {
    if (!has_raw_image_extension(s.path))
      return std::unexpected(std::string(RAW_EXTENSION_REQUIRED));
    auto view = file_view_of_path(s.path);
    if (!view) return std::unexpected(view.error().message());
    if (s.len != view->length || s.modified != view->last_write_time)
      return std::unexpected(std::string(SOURCE_IMAGE_CHANGED));
    auto reader = open_raw_image_shared(s.path, *view);
    if (!reader) return std::unexpected(reader.error().message());
    return zephrin::block::SharedSource(std::move(*reader));
  }
  auto device = devices.open_physical_drive(zephrin::device::path_to_string_lossy(s.path));
  if (!device) return std::unexpected(device_error_with_admin_hint(device.error()));
  return std::move(*device);
}

// The virtual-partition branch of the dispatch: none for a SourceSpec that is
// not one (a managed acquisition is asked first).
std::optional<SourceResult<zephrin::block::SharedSource>> open_virtual_branch(
    const SourceSpec& s, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology) {
  if (s.mapped_acquisition || s.mapped_acquisition_digest || !s.virtual_partition)
    return std::nullopt;
  auto d = virtual_session_descriptor(s);
  if (!d) return std::unexpected(d.error());
  return open_virtual_partition_reader(**d, s, control, topology);
}

const zephrin::device::DeviceProvider& machine_devices() {
  static const zephrin::device::LinuxDeviceProvider provider;
  return provider;
}

// One dispatch for both opens; `control` may be null.
SourceResult<zephrin::block::SharedSource> open_by_kind(
    const SourceSpec& s, const ScanControlPtr& control,
    const zephrin::device::DeviceProvider& devices, const kld::platform::DiskTopology& topology) {
  // A managed image is read through its verified map, never as plain bytes.
  auto mapped = mapped_acquisition_of_spec(s, topology);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  if (*mapped) return zephrin::block::SharedSource(std::move(*mapped));
  // Without a run control the virtual partition gets one of its own for
  // this open only.
  if (auto v = open_virtual_branch(s, control ? control : ScanControl::create(), topology))
    return std::move(*v);
  if (auto refused = descriptor_kind_refusal(s)) return std::unexpected(std::move(*refused));
  if (auto image = open_image_kind(s, control.get(), topology)) return std::move(*image);
  // The plain opens read nothing that could block for long.
  return open_plain(s, devices, topology);
}

}  // namespace

std::string source_kind_not_available(std::string_view kind) {
  return fmt::format(fmt::runtime(SOURCE_KIND_NOT_AVAILABLE), kind);
}

std::string_view source_kind_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::MappedAcquisition:
      return "mapped_acquisition";
    case SourceKind::VirtualPartition:
      return "virtual_partition";
    case SourceKind::Ewf:
      return "ewf";
    case SourceKind::Vmdk:
      return "vmdk";
    case SourceKind::Vhdx:
      return "vhdx";
    case SourceKind::Vhd:
      return "vhd";
    case SourceKind::Split:
      return "split";
    case SourceKind::RawImage:
      return "raw_image";
    case SourceKind::Device:
      return "device";
  }
  return "device";
}

SourceKind source_kind_of(const SourceSpec& s) {
  if (s.mapped_acquisition || s.mapped_acquisition_digest) return SourceKind::MappedAcquisition;
  if (s.virtual_partition) return SourceKind::VirtualPartition;
  if (s.ewf) return SourceKind::Ewf;
  if (s.vmdk) return SourceKind::Vmdk;
  if (s.vhdx) return SourceKind::Vhdx;
  if (s.vhd) return SourceKind::Vhd;
  if (s.split) return SourceKind::Split;
  return s.image ? SourceKind::RawImage : SourceKind::Device;
}

std::string device_error_with_admin_hint(const zephrin::device::DeviceError& e) {
  return fmt::format("{}. Raw Linux volumes may require running Keldara as root.", e.message());
}

bool has_raw_image_extension(std::string_view path) {
  const auto ext = file_name_extension(path_file_name(path));
  return ext && kld::base::is_valid_utf8(*ext) &&
         find_name_ignore_ascii_case(RAW_IMAGE_EXTENSIONS, *ext).has_value();
}

SourceResult<std::shared_ptr<const EwfDescriptor>> ewf_session_descriptor(const SourceSpec& s) {
  return with_flag(ewf_descriptor_of_spec(s), s.ewf_reconnect_verified, "E01");
}
SourceResult<std::shared_ptr<const VmdkDescriptor>> vmdk_session_descriptor(const SourceSpec& s) {
  return with_flag(vmdk_descriptor_of_spec(s), s.vmdk_reconnect_verified, "VMDK");
}
SourceResult<std::shared_ptr<const VhdxDescriptor>> vhdx_session_descriptor(const SourceSpec& s) {
  return with_flag(vhdx_descriptor_of_spec(s), s.vhdx_reconnect_verified, "VHDX");
}
SourceResult<std::shared_ptr<const VhdDescriptor>> vhd_session_descriptor(const SourceSpec& s) {
  return with_flag(vhd_descriptor_of_spec(s), s.vhd_reconnect_verified, "VHD");
}
SourceResult<std::shared_ptr<const SplitDescriptor>> split_session_descriptor(const SourceSpec& s) {
  return with_flag(split_descriptor_of_spec(s), s.split_reconnect_verified, "Split RAW");
}

SourceResult<std::shared_ptr<const VirtualDescriptor>> virtual_descriptor_of_spec(
    const SourceSpec& s) {
  if (!s.virtual_partition) return std::shared_ptr<const VirtualDescriptor>{};
  if (auto c = check_virtual_descriptor(*s.virtual_partition, s); !c)
    return std::unexpected(c.error().message());
  return s.virtual_partition;
}

SourceResult<std::shared_ptr<const VirtualDescriptor>> virtual_session_descriptor(
    const SourceSpec& s) {
  auto d = virtual_descriptor_of_spec(s);
  if (d && *d && !s.virtual_reconnect_verified)
    return std::unexpected(
        std::string("Virtual partition requires verified reconnect and disk reservation"));
  return d;
}

bool virtual_partition_includes_live(const SourceSpec& s) {
  auto d = virtual_descriptor_of_spec(s);
  return d && *d && (*d)->include_live;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> virtual_partition_window(
    const SourceSpec& s) {
  auto d = virtual_descriptor_of_spec(s);
  if (!d || !*d) return std::nullopt;
  return std::pair{(*d)->view.start, (*d)->view.length};
}

std::optional<std::uint64_t> source_logical_length(const SourceSpec& s) {
  if (auto w = virtual_partition_window(s)) return w->second;
  return s.len;
}

SourceResult<std::optional<std::string>> source_descriptor_key(const SourceSpec& s) {
  return text_of(source_descriptor_json(s));
}

SourceResult<void> mapped_acquisition_step(const SourceSpec& s) {
  if (!s.mapped_acquisition && s.mapped_acquisition_digest)
    return std::unexpected(std::string(MAPPED_REQUIRES_REOPEN));
  return {};
}

std::optional<std::string> descriptor_kind_refusal(const SourceSpec& s) {
  if (auto m = mapped_acquisition_step(s); !m) return m.error();
  if (s.mapped_acquisition) return source_kind_not_available("Managed acquisition");
  if (s.virtual_partition) {
    auto v = virtual_session_descriptor(s);
    return v ? source_kind_not_available("Virtual partition") : v.error();
  }
  // The image kinds answer through their own opens (open_image_kind).
  return std::nullopt;
}

SourceResult<zephrin::block::SharedSource> open_source_reader(const SourceSpec& s) {
  return open_source_reader(s, machine_devices());
}

SourceResult<zephrin::block::SharedSource> open_source_reader(
    const SourceSpec& s, const zephrin::device::DeviceProvider& devices) {
  return open_by_kind(s, nullptr, devices, kld::platform::system_disk_topology());
}

SourceResult<zephrin::block::SharedSource> open_source_reader_cancellable(
    const SourceSpec& s, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology) {
  return open_by_kind(s, control, machine_devices(), topology);
}

SourceResult<void> probe_image_source(const SourceSpec& s, const ScanControlPtr& control,
                                      const kld::platform::DiskTopology& topology) {
  if (!s.virtual_partition && !s.split && !s.vhd && !s.vhdx && !s.vmdk && !s.ewf) return {};
  const IoThreadRegistration registration = register_io_thread(control);
  auto reader = open_source_reader_cancellable(s, control, topology);
  if (!reader) return std::unexpected(reader.error());
  reader->reset();
  return check_verification_cancel(*control);
}

namespace {

// A name that leads to no file: nothing there, a link loop, or a name the
// file system cannot hold.
bool names_nothing(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
}

}  // namespace

SourceResult<SourceSpec> open_raw_image_file(const std::string& path) {
  // A name relative to wherever the program runs, or one that names nothing,
  // is no image the user picked.
  if (!path.starts_with('/')) return std::unexpected(std::string(SELECT_RAW_IMAGE));
  // O_PATH opens no data: a FIFO or device is never opened for reading here.
  const kld::platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (names_nothing(errno)) return std::unexpected(std::string(SELECT_RAW_IMAGE));
    return std::unexpected(kld::platform::IoError::from_errno(errno).with_code());
  }
  // A device is told by what the opened name is, wherever it lies.
  if (auto opened = kld::platform::status_of_fd(fd.get());
      opened && (opened->kind == FileKind::BlockDevice || opened->kind == FileKind::CharDevice))
    return std::unexpected(std::string(SELECT_REGULAR_IMAGE));
  auto canonical = kld::platform::final_path_of_fd(fd.get());
  if (!canonical) {
    if (canonical.error().kind == kld::platform::FinalPathError::Kind::Io)
      return std::unexpected(canonical.error().io.with_code());
    return std::unexpected(std::string(SELECT_REGULAR_IMAGE));
  }
  // A pipe or socket (/dev/stdin) has no path of its own: no file at all.
  if (!canonical->starts_with('/')) return std::unexpected(std::string(SELECT_REGULAR_IMAGE));
  auto st = kld::platform::status_of_path(*canonical, /*follow=*/false);
  if (!st) {
    if (names_nothing(st.error().code)) return std::unexpected(std::string(SELECT_RAW_IMAGE));
    return std::unexpected(st.error().with_code());
  }
  if (st->kind != FileKind::Regular || st->size == 0 || !has_raw_image_extension(*canonical))
    return std::unexpected(std::string(SELECT_RAW_IMAGE));
  const FileView view{true, st->size, kld::platform::file_time_100ns(st->mtime)};
  if (auto reader = open_raw_image_shared(*canonical, view); !reader)
    return std::unexpected(reader.error().message());
  SourceSpec spec;
  spec.path = std::move(*canonical);
  spec.image = true;
  spec.len = view.length;
  spec.modified = view.last_write_time;
  return spec;
}

}  // namespace kld::engine
