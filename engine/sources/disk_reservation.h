// The reservation of the physical disks under a source being read or a
// folder being written. Every other Keldara process of the user, and every
// other reservation in this one, sees a reserved disk as taken; a reservation
// made through another (`held`) shares that one's hold on their common
// disks. A disk is free again when the last share of its hold is dropped,
// on any thread, or when the process ends.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/disk_lock.h"

namespace kld::engine {

// The reservation's name for disk n: "Local\Keldara-PhysicalDisk-{n}". Its
// lock file bears the name without the "Local\" namespace.
std::string physical_disk_mutex_name(std::uint32_t disk);

class ReservationError {
 public:
  enum class Kind : std::uint8_t {
    IdentityUnavailable,  // "Physical disk identity unavailable"
    // The disk is named as its device (/dev/<name>), never by its number.
    CannotReserve,      // "Cannot reserve physical disk {device}: {error}"
    ReservedByAnother,  // "Physical disk {device} is reserved by another Keldara session ..."
    // A folder in memory, which lies on no disk, is held itself; the texts
    // are the disk's, naming the folder where they name the device.
    CannotReserveFolder,      // "Cannot reserve physical disk {folder}: {error}"
    FolderReservedByAnother,  // "Physical disk {folder} is reserved by another Keldara session ..."
  };
  static ReservationError identity_unavailable() { return {Kind::IdentityUnavailable, 0, {}}; }
  static ReservationError cannot_reserve(std::uint32_t disk, kld::platform::IoError error) {
    return {Kind::CannotReserve, disk, std::move(error)};
  }
  static ReservationError reserved_by_another(std::uint32_t disk) {
    return {Kind::ReservedByAnother, disk, {}};
  }
  static ReservationError cannot_reserve_folder(std::string folder, kld::platform::IoError error) {
    ReservationError e{Kind::CannotReserveFolder, 0, std::move(error)};
    e.folder_ = std::move(folder);
    return e;
  }
  static ReservationError folder_reserved_by_another(std::string folder) {
    ReservationError e{Kind::FolderReservedByAnother, 0, {}};
    e.folder_ = std::move(folder);
    return e;
  }
  Kind kind() const { return kind_; }
  std::uint32_t disk() const { return disk_; }
  const kld::platform::IoError& io_error() const { return error_; }
  std::string message() const;

 private:
  ReservationError(Kind kind, std::uint32_t disk, kld::platform::IoError error)
      : kind_(kind), disk_(disk), error_(std::move(error)) {}
  Kind kind_;
  std::uint32_t disk_;
  kld::platform::IoError error_;
  std::string folder_;
};

// Disk number -> shared hold, and for a folder in memory the hold of the
// folder itself. Copies share the holds.
class DiskReservation {
 public:
  using Hold = std::shared_ptr<const kld::platform::DiskLock>;
  const std::map<std::uint32_t, Hold>& holds() const { return holds_; }
  bool holds_disk(std::uint32_t disk) const { return holds_.contains(disk); }
  bool holds_folder() const { return folder_ != nullptr; }

 private:
  friend std::expected<DiskReservation, ReservationError> lock_physical_disk(
      std::span<const std::uint32_t>, const DiskReservation*, const std::string&);
  friend std::expected<DiskReservation, ReservationError> lock_memory_folder(const std::string&);
  std::map<std::uint32_t, Hold> holds_;
  std::shared_ptr<const kld::platform::FolderLock> folder_;
};

// Reserves exactly the given disks (in ascending order): a disk that `held`
// has is shared from it, every other disk is locked anew, and refused when
// anyone holds it already, in this process too. An empty set answers
// "Physical disk identity unavailable". On any refusal nothing taken by this
// call stays held.
std::expected<DiskReservation, ReservationError> lock_physical_disk(
    std::span<const std::uint32_t> disks, const DiskReservation* held);
// The same in a chosen lock folder (tests).
std::expected<DiskReservation, ReservationError> lock_physical_disk(
    std::span<const std::uint32_t> disks, const DiskReservation* held,
    const std::string& lock_folder);

// The reservation of the disks a source is read from: lock_physical_disk,
// except that a source in memory, on no disk (an empty set), reserves
// nothing.
std::expected<DiskReservation, ReservationError> reserve_source_disks(
    std::span<const std::uint32_t> disks, const DiskReservation* held);
std::expected<DiskReservation, ReservationError> reserve_source_disks(
    std::span<const std::uint32_t> disks, const DiskReservation* held,
    const std::string& lock_folder);

// Holds a folder that lies on no disk (a folder in memory) for one writer:
// no other reservation of it, in this process or another, is granted until
// this one's last share is dropped. Refused with the disk's texts, naming the
// folder.
std::expected<DiskReservation, ReservationError> lock_memory_folder(const std::string& folder);

// The reserved disk numbers, ascending.
std::vector<std::uint32_t> ids_of_optional_set(const DiskReservation& reservation);

}  // namespace kld::engine
