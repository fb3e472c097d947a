// Asking a disk for its health, read-only: SG_IO ATA PASS-THROUGH and LOG
// SENSE, and NVMe admin Identify and Get Log Page. Callers name a command
// from a closed set; each is built from constants here, and every request is
// held against the allow-list of read commands right before its ioctl, so
// nothing else (no SMART ENABLE, self-test, SET FEATURES, write or vendor
// command) can reach a disk.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kld::platform {

// The read commands a health run may send.
enum class HealthCommand : std::uint8_t {
  NvmeHealthLog,                // Get Log Page 02h, all namespaces, 512 bytes
  NvmeIdentifyController,       // Identify CNS 1, 4096 bytes
  AtaSmartReturnStatus,         // SMART B0h/DAh, no data, registers back
  AtaSmartReadData,             // SMART B0h/D0h, 512 bytes
  AtaSmartReadThresholds,       // SMART B0h/D1h, 512 bytes
  AtaIdentifyDevice,            // ECh, 512 bytes
  ScsiInformationalExceptions,  // LOG SENSE 4Dh, page 2Fh
};

// The ATA pass-through CDB: 16 bytes (85h), or 12 (A1h) for bridges that
// refuse the longer one.
enum class AtaPassThrough : std::uint8_t { Sixteen, Twelve };

enum class SgDirection : std::uint8_t { None, FromDevice, ToDevice };

struct SgRequest {
  std::array<std::uint8_t, 16> cdb{};
  std::uint8_t cdb_length = 0;
  SgDirection direction = SgDirection::None;
  std::uint32_t transfer = 0;
};

struct NvmeAdminRequest {
  std::uint8_t opcode = 0;
  std::uint32_t nsid = 0;
  std::uint32_t cdw10 = 0;
  std::uint32_t cdw11 = 0;
  std::uint32_t transfer = 0;
};

using HealthRequest = std::variant<SgRequest, NvmeAdminRequest>;

// The request of a command, from constants only.
HealthRequest build_health_request(HealthCommand command,
                                   AtaPassThrough form = AtaPassThrough::Sixteen);

// True for exactly the requests build_health_request makes.
bool health_request_allowed(const HealthRequest& request);

enum class HealthFailure : std::uint8_t {
  Unsupported,
  AccessDenied,
  DeviceChanged,
  TimedOut,
  Unavailable,
  Malformed,
  Cancelled,
};

struct HealthIoError {
  HealthFailure failure = HealthFailure::Unavailable;
  std::optional<int> os_error;  // the errno; none for a device status
  bool operator==(const HealthIoError&) const = default;
};

// The failure an errno stands for.
HealthFailure failure_of_errno(int error);

// What the kernel gave back for one SG_IO request.
struct SgReply {
  std::uint8_t status = 0;        // SCSI status
  std::uint16_t host_status = 0;  // DID_*
  std::uint16_t driver_status = 0;
  std::int32_t resid = 0;
  std::vector<std::uint8_t> sense;
};

// The ATA registers a pass-through command returned.
struct AtaRegisters {
  std::uint8_t error = 0, status = 0, device = 0;
  std::uint8_t count = 0, lba_low = 0, lba_mid = 0, lba_high = 0;
  bool operator==(const AtaRegisters&) const = default;
};

// The registers of an ATA Status Return sense descriptor (09h) or of fixed
// sense with "ATA pass through information available" (00h/1Dh).
std::optional<AtaRegisters> ata_registers_of_sense(std::span<const std::uint8_t> sense);

// A checked SG_IO reply: the transferred bytes are all there and the device
// ended the command well; the registers when the sense carried them.
// `exact`: the whole transfer must have come (else a shorter reply is
// allowed and its length is the transfer less the residue).
std::expected<std::optional<AtaRegisters>, HealthIoError> check_sg_reply(const SgReply& reply,
                                                                         std::uint32_t transfer,
                                                                         bool exact = true);

// An NVMe completion: the ioctl's positive return is the status field.
std::expected<void, HealthIoError> check_nvme_status(int status);

// SMART RETURN STATUS registers: 1 for F4h/2Ch (threshold exceeded), 0 for
// 4Fh/C2h, Malformed otherwise.
std::expected<std::uint32_t, HealthIoError> smart_status_of(const AtaRegisters& registers);

// The ioctls themselves; tests put fakes in their place. Each returns 0, or
// -errno, or (NVMe) the positive status of the completion.
class HealthIoctls {
 public:
  virtual ~HealthIoctls() = default;
  virtual int sg_io(int fd, const SgRequest& request, std::span<std::uint8_t> data,
                    std::uint32_t timeout_ms, SgReply& reply) const = 0;
  virtual int nvme_admin(int fd, const NvmeAdminRequest& request, std::span<std::uint8_t> data,
                         std::uint32_t timeout_ms) const = 0;
};
// Shared, as a late request may still use them after its waiter has gone.
std::shared_ptr<const HealthIoctls> system_health_ioctls();

// One request through the allow-list: a request outside it is refused as
// Unsupported without any ioctl. `data` must hold the request's transfer.
std::expected<std::optional<AtaRegisters>, HealthIoError> submit_checked(
    const HealthIoctls& ioctls, int fd, const HealthRequest& request, std::span<std::uint8_t> data,
    std::uint32_t timeout_ms);

// The disk protocol family a health query speaks.
enum class HealthProtocol : std::uint8_t { Nvme, Ata, Scsi };

// What a health query asks for.
enum class HealthQuery : std::uint8_t {
  NvmeHealthLog,      // 512 bytes
  FailurePrediction,  // PredictFailure (32-bit) then the 512-byte SMART data page
  NvmeIdentify,       // 4096 bytes
  AtaIdentify,        // 512 bytes
  SmartThresholds,    // 512 bytes
};

// The bytes of a query, sent command by command through submit_checked; an
// ATA bridge that refuses the 16-byte CDB is asked again with the 12-byte one.
std::expected<std::vector<std::uint8_t>, HealthIoError> run_health_query(const HealthIoctls& ioctls,
                                                                         int fd, HealthQuery query,
                                                                         HealthProtocol protocol,
                                                                         std::uint32_t timeout_ms);

// The wait between looks at the stop test and the deadline.
inline constexpr std::chrono::milliseconds HEALTH_WAIT_STEP{50};

// A whole disk opened for health queries. A query runs on a thread of its
// own, holding a duplicate of the descriptor and its buffers: a pass-through
// ioctl cannot be interrupted, so a stop or the deadline ends the wait at
// once and the late reply is dropped when the kernel lets go. While a request
// is in the kernel, the disk takes no other.
class HealthDisk {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens `path` O_RDONLY|O_NONBLOCK|O_CLOEXEC: a block device whose device
  // numbers are `major:minor`, which is not a partition (by sysfs), else
  // DeviceChanged.
  static std::expected<HealthDisk, HealthIoError> open(const std::string& path, std::uint32_t major,
                                                       std::uint32_t minor,
                                                       const std::string& sysfs_root = "/sys");
  HealthDisk(HealthDisk&& other) noexcept;
  HealthDisk& operator=(HealthDisk&& other) noexcept;
  ~HealthDisk();

  // The device numbers of the open descriptor, checked again.
  std::expected<void, HealthIoError> check_identity(std::uint32_t major, std::uint32_t minor) const;

  // One query, waited for in HEALTH_WAIT_STEP steps: Cancelled when
  // `must_stop` says so, TimedOut at the deadline, at once either way. The
  // kernel's own timeout is the time left (at least 1 ms).
  std::expected<std::vector<std::uint8_t>, HealthIoError> query(
      HealthQuery query, HealthProtocol protocol, const std::function<bool()>& must_stop,
      Clock::time_point deadline,
      std::shared_ptr<const HealthIoctls> ioctls = system_health_ioctls());

  // Whether a request of this disk is still in the kernel.
  bool busy() const;
  int fd() const { return fd_; }

  // For tests: a disk over any descriptor (owned).
  static HealthDisk adopt(int fd);

 private:
  explicit HealthDisk(int fd);
  int fd_ = -1;
  struct InFlight;
  std::shared_ptr<InFlight> in_flight_;
};

}  // namespace kld::platform
