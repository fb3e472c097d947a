/*
 * Ties a SourceSpec to the record of a mapped image and refuses it once the two disagree.
 * mapped_acquisition_source_spec fills a spec from a record, and mapped_acquisition_of_spec later
 * compares that spec with its record before asking the topology for the current disks.
 * require_mapped_acquisition builds on that check and hands back a copy with the digest but no
 * record.
 */
#include "engine/sources/mapped_acquisition.h"

#include <cerrno>

#include "engine/sources/physical_disks.h"
#include "engine/sources/same_path.h"
#include "engine/sources/source_open.h"

namespace kld::engine {

namespace {

// Length, disks and digest must be present as well as equal, so a spec lacking one of them fails
// instead of passing unchecked.
bool matches(const SourceSpec& s, const MappedAcquisitionSource& r) {
  return s.image && !s.volume && same_path(s.path, r.path()) && s.len && *s.len == r.len() &&
         s.disks && *s.disks == r.disks() && !s.virtual_partition && !s.split && !s.vhd &&
         !s.vhdx && !s.vmdk && !s.ewf && !s.usn_backing && s.mapped_acquisition_digest &&
         *s.mapped_acquisition_digest == r.map_digest();
}

}  // namespace

zephrin::block::BlockError missing_acquisition_range() {
  return zephrin::block::BlockError::io(
      kld::platform::IoError{ENODATA, std::string(MAP_RANGE_MISSING_TEXT)});
}

// Code and text must both match, so an ENODATA with another text is not taken for a gap in the
// map.
bool is_missing_acquisition_range(const zephrin::block::BlockError& error) {
  return error.kind() == zephrin::block::BlockError::Kind::Io && error.io_error().code == ENODATA &&
         error.io_error().text == MAP_RANGE_MISSING_TEXT;
}

std::expected<std::shared_ptr<const MappedAcquisitionSource>, std::string>
mapped_acquisition_of_spec(const SourceSpec& spec, const kld::platform::DiskTopology& topology) {
  if (const auto& record = spec.mapped_acquisition) {
    if (!matches(spec, *record)) return std::unexpected(std::string(MAPPED_IDENTITY_CHANGED));
    auto disks = physical_disk_identity(spec, topology);
    if (!disks) return std::unexpected(disks.error());
    if (*disks != record->disks()) return std::unexpected(std::string(MAPPED_DISKS_CHANGED));
    return record;
  }
  if (spec.mapped_acquisition_digest) return std::unexpected(std::string(MAPPED_REQUIRES_REOPEN));
  return nullptr;
}

std::expected<SourceSpec, std::string> mapped_acquisition_source_spec(
    std::shared_ptr<const MappedAcquisitionSource> record) {
  if (!record || record->disks().empty() || record->len() == 0)
    return std::unexpected(std::string(INVALID_MAPPED_IDENTITY));
  SourceSpec s;
  s.path = record->path();
  s.len = record->len();
  s.disks = record->disks();
  s.image = true;
  s.volume = false;
  s.mapped_acquisition_digest = record->map_digest();
  // Moved last, because the lines above still read through record.
  s.mapped_acquisition = std::move(record);
  return s;
}

std::expected<SourceSpec, std::string> require_mapped_acquisition(
    const SourceSpec& spec, const kld::platform::DiskTopology& topology) {
  auto record = mapped_acquisition_of_spec(spec, topology);
  if (!record) return std::unexpected(record.error());
  // A null record is a success for mapped_acquisition_of_spec, meaning a spec of another kind, but
  // it is refused here.
  if (!*record) return std::unexpected(std::string(VERIFIED_MAPPED_REQUIRED));
  SourceSpec copy = spec;
  copy.mapped_acquisition.reset();
  return copy;
}

}  // namespace kld::engine
