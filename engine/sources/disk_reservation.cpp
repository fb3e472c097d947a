/*
 * Turns a set of disk numbers, or one folder, into a DiskReservation whose shared pointers keep
 * the platform locks alive. Disk requests end in lock_physical_disk, which shares what the
 * caller's held reservation has and locks the rest; reserve_source_disks only adds its own answer
 * for the empty set. Refusals come back as a ReservationError, which stores the kind and the
 * failing disk or folder and builds its text when message is called.
 */
#include "engine/sources/disk_reservation.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/sysfs.h"

namespace kld::engine {

std::string physical_disk_mutex_name(std::uint32_t disk) {
  return "Local\\" + kld::platform::disk_lock_file_name(disk);
}

namespace {

std::string reserved_text(std::string_view disk) {
  return fmt::format(
      "Physical disk {} is reserved by another Keldara session or output operation. Choose "
      "another disk or close that session.",
      disk);
}

}  // namespace

std::string ReservationError::message() const {
  switch (kind_) {
    case Kind::IdentityUnavailable:
      return "Physical disk identity unavailable";
    case Kind::CannotReserve:
      return fmt::format("Cannot reserve physical disk {}: {}",
                         kld::platform::disk_display_name(disk_), error_.text);
    case Kind::ReservedByAnother:
      return reserved_text(kld::platform::disk_display_name(disk_));
    case Kind::CannotReserveFolder: {
      // The folder stands where a disk's device would.
      const std::string& disk = folder_;
      return fmt::format("Cannot reserve physical disk {}: {}", disk, error_.text);
    }
    case Kind::FolderReservedByAnother:
      return reserved_text(folder_);
  }
  // Reached only if kind_ holds a value outside the enum, since every enumerator returns above.
  return "Physical disk identity unavailable";
}

std::expected<DiskReservation, ReservationError> lock_physical_disk(
    std::span<const std::uint32_t> disks, const DiskReservation* held) {
  return lock_physical_disk(disks, held, kld::platform::default_disk_lock_folder());
}

std::expected<DiskReservation, ReservationError> lock_physical_disk(
    std::span<const std::uint32_t> disks, const DiskReservation* held,
    const std::string& lock_folder) {
  if (disks.empty()) return std::unexpected(ReservationError::identity_unavailable());
  std::vector<std::uint32_t> ordered(disks.begin(), disks.end());
  // With one common order, callers asking for {1, 3} and {3, 1} both try disk 1 first, so they
  // cannot each take one disk and then refuse each other.
  std::sort(ordered.begin(), ordered.end());
  // Built apart and handed out whole: a refusal drops what this call took.
  DiskReservation reservation;
  for (const std::uint32_t n : ordered) {
    // A number given twice is skipped: for {2, 2} the second round would otherwise be refused by
    // the lock the first has just taken.
    if (reservation.holds_.contains(n)) continue;
    if (held != nullptr) {
      if (auto it = held->holds_.find(n); it != held->holds_.end()) {
        // No lock call is made here; the copied pointer becomes one more owner of the existing
        // lock.
        reservation.holds_.emplace(n, it->second);
        continue;
      }
    }
    auto lock = kld::platform::lock_disk(lock_folder, n);
    if (!lock) {
      if (lock.error().held_elsewhere)
        return std::unexpected(ReservationError::reserved_by_another(n));
      return std::unexpected(ReservationError::cannot_reserve(n, lock.error().error));
    }
    reservation.holds_.emplace(n,
                               std::make_shared<const kld::platform::DiskLock>(std::move(*lock)));
  }
  return reservation;
}

std::expected<DiskReservation, ReservationError> reserve_source_disks(
    std::span<const std::uint32_t> disks, const DiskReservation* held) {
  return reserve_source_disks(disks, held, kld::platform::default_disk_lock_folder());
}

std::expected<DiskReservation, ReservationError> reserve_source_disks(
    std::span<const std::uint32_t> disks, const DiskReservation* held,
    const std::string& lock_folder) {
  if (disks.empty()) return DiskReservation{};
  return lock_physical_disk(disks, held, lock_folder);
}

std::expected<DiskReservation, ReservationError> lock_memory_folder(const std::string& folder) {
  auto lock = kld::platform::lock_folder(folder);
  if (!lock) {
    if (lock.error().held_elsewhere)
      return std::unexpected(ReservationError::folder_reserved_by_another(folder));
    return std::unexpected(ReservationError::cannot_reserve_folder(folder, lock.error().error));
  }
  DiskReservation reservation;
  // holds_ stays empty, so ids_of_optional_set gives no numbers for a folder; holds_folder is what
  // tells this reservation from an empty one.
  reservation.folder_ = std::make_shared<const kld::platform::FolderLock>(std::move(*lock));
  return reservation;
}

std::vector<std::uint32_t> ids_of_optional_set(const DiskReservation& reservation) {
  std::vector<std::uint32_t> ids;
  ids.reserve(reservation.holds().size());
  // The map iterates by key, so the numbers come out ascending without a sort.
  for (const auto& [disk, hold] : reservation.holds()) ids.push_back(disk);
  return ids;
}

}  // namespace kld::engine
