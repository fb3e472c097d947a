/*
 * Asks a disk for health data through NVMe admin commands or SG_IO, with ATA commands wrapped in
 * pass-through CDBs. HealthDisk::query runs run_health_query on a detached thread with a duplicate
 * descriptor, so the caller can stop waiting while the kernel still holds the request. Each
 * request is made by build_health_request and goes through submit_checked, which holds it against
 * the allowed list, submits it and sorts the reply into a HealthFailure or success. A busy flag
 * shared by disk and thread turns further queries away until the earlier one is back.
 */
#include "platform/health_device.h"

#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

namespace kld::platform {
namespace {

constexpr std::uint8_t ATA_PASS_THROUGH_16 = 0x85;
constexpr std::uint8_t ATA_PASS_THROUGH_12 = 0xA1;
constexpr std::uint8_t LOG_SENSE = 0x4D;
constexpr std::uint8_t ATA_SMART = 0xB0;
constexpr std::uint8_t ATA_IDENTIFY_DEVICE = 0xEC;
constexpr std::uint8_t SMART_READ_DATA = 0xD0;
constexpr std::uint8_t SMART_READ_THRESHOLDS = 0xD1;
constexpr std::uint8_t SMART_RETURN_STATUS = 0xDA;
constexpr std::uint8_t SMART_LBA_MID = 0x4F;
constexpr std::uint8_t SMART_LBA_HIGH = 0xC2;
constexpr std::uint8_t INFORMATIONAL_EXCEPTIONS_PAGE = 0x2F;
constexpr std::uint8_t NVME_GET_LOG_PAGE = 0x02;
constexpr std::uint8_t NVME_IDENTIFY = 0x06;
// Asks for the health log of the whole controller instead of a single namespace.
constexpr std::uint32_t NVME_ALL_NAMESPACES = 0xFFFFFFFF;
// NUMDL 127 (128 dwords, 512 bytes) of log 02h.
constexpr std::uint32_t NVME_HEALTH_LOG_CDW10 = 0x007F0002;
constexpr std::uint32_t NVME_CNS_CONTROLLER = 1;
// Besides an ATA sector this is the size of the NVMe health log read and of the LOG SENSE buffer.
constexpr std::uint32_t SECTOR = 512;
constexpr std::uint32_t NVME_IDENTIFY_BYTES = 4096;
// ATA protocols of the pass-through CDB.
constexpr std::uint8_t PROTOCOL_NON_DATA = 3;
constexpr std::uint8_t PROTOCOL_PIO_IN = 4;
// Byte 2: CK_COND, T_DIR (from device), BYTE_BLOCK, T_LENGTH in the count.
constexpr std::uint8_t FLAGS_NON_DATA = 0x20;
// 0x08 | 0x04 | 0x02: data comes from the device, its length is counted in blocks, and the number
// of blocks stands in the count field, which ata_request sets to 1.
constexpr std::uint8_t FLAGS_PIO_IN = 0x0E;

constexpr std::uint8_t SCSI_GOOD = 0x00;
constexpr std::uint8_t SCSI_CHECK_CONDITION = 0x02;
constexpr std::uint16_t DID_NO_CONNECT = 0x01;
constexpr std::uint16_t DID_TIME_OUT = 0x03;
constexpr std::uint8_t KEY_NO_SENSE = 0x0;
constexpr std::uint8_t KEY_RECOVERED = 0x1;
constexpr std::uint8_t KEY_ILLEGAL_REQUEST = 0x5;
constexpr std::uint8_t KEY_ABORTED = 0xB;
constexpr std::uint8_t ATA_STATUS_ERR = 0x01;
constexpr std::uint8_t ATA_ERROR_ABRT = 0x04;

// One ATA command: command, feature and the LBA mid/high signature.
struct AtaCommand {
  std::uint8_t command, feature, lba_mid, lba_high;
  bool data_in;  // PIO data-in of one sector, else non-data
};

constexpr AtaCommand ata_command_of(HealthCommand c) {
  switch (c) {
    case HealthCommand::AtaSmartReturnStatus:
      return {ATA_SMART, SMART_RETURN_STATUS, SMART_LBA_MID, SMART_LBA_HIGH, false};
    case HealthCommand::AtaSmartReadData:
      return {ATA_SMART, SMART_READ_DATA, SMART_LBA_MID, SMART_LBA_HIGH, true};
    case HealthCommand::AtaSmartReadThresholds:
      return {ATA_SMART, SMART_READ_THRESHOLDS, SMART_LBA_MID, SMART_LBA_HIGH, true};
    // Identify needs no SMART signature, so the feature and LBA bytes are 0. A command that is not
    // ATA would land here too, but build_health_request passes on only the ATA ones.
    default:
      return {ATA_IDENTIFY_DEVICE, 0, 0, 0, true};
  }
}

// Where each field sits in the two pass-through CDBs.
struct CdbLayout {
  std::uint8_t opcode, length, feature, count, lba_mid, lba_high, command;
};
// This form has two bytes for each of these registers except the command; the offsets name the low
// ones.
constexpr CdbLayout CDB_16 = {ATA_PASS_THROUGH_16, 16, 4, 6, 10, 12, 14};
// With one byte for each register the fields move closer together: the command goes from byte 14
// to byte 9.
constexpr CdbLayout CDB_12 = {ATA_PASS_THROUGH_12, 12, 3, 4, 6, 7, 9};

// SMART READ DATA in the 16-byte form gets 0x85, 0x08, 0x0E in bytes 0 to 2, then 0xD0 in byte 4,
// 1 in byte 6, 0x4F in byte 10, 0xC2 in byte 12 and 0xB0 in byte 14.
SgRequest ata_request(const AtaCommand& a, AtaPassThrough form) {
  const CdbLayout& l = form == AtaPassThrough::Sixteen ? CDB_16 : CDB_12;
  SgRequest r;
  r.cdb_length = l.length;
  r.cdb[0] = l.opcode;
  // The protocol field starts at bit 1, so PIO-in (4) becomes 0x08 and non-data (3) becomes 0x06.
  r.cdb[1] = static_cast<std::uint8_t>((a.data_in ? PROTOCOL_PIO_IN : PROTOCOL_NON_DATA) << 1);
  r.cdb[2] = a.data_in ? FLAGS_PIO_IN : FLAGS_NON_DATA;
  r.cdb[l.feature] = a.feature;
  r.cdb[l.count] = a.data_in ? 1 : 0;
  r.cdb[l.lba_mid] = a.lba_mid;
  r.cdb[l.lba_high] = a.lba_high;
  r.cdb[l.command] = a.command;
  r.direction = a.data_in ? SgDirection::FromDevice : SgDirection::None;
  r.transfer = a.data_in ? SECTOR : 0;
  return r;
}

// Byte 2 comes to 0x6F. Bytes 7 and 8 hold the allocation length with the high byte first, 0x02
// 0x00 for 512, and must agree with `transfer`, which sizes the kernel's side.
SgRequest log_sense_request() {
  SgRequest r;
  r.cdb_length = 10;
  // Cumulative values (PC 01b) of the informational exceptions page.
  r.cdb = {LOG_SENSE,
           0,
           static_cast<std::uint8_t>(0x40 | INFORMATIONAL_EXCEPTIONS_PAGE),
           0,
           0,
           0,
           0,
           static_cast<std::uint8_t>(SECTOR >> 8),
           static_cast<std::uint8_t>(SECTOR & 0xFF),
           0,
           0,
           0,
           0,
           0,
           0,
           0};
  r.direction = SgDirection::FromDevice;
  r.transfer = SECTOR;
  return r;
}

// health_request_allowed walks this list, so a command that is missing here is refused by
// submit_checked even if the builder can make it.
constexpr std::array<HealthCommand, 7> ALL_COMMANDS = {HealthCommand::NvmeHealthLog,
                                                       HealthCommand::NvmeIdentifyController,
                                                       HealthCommand::AtaSmartReturnStatus,
                                                       HealthCommand::AtaSmartReadData,
                                                       HealthCommand::AtaSmartReadThresholds,
                                                       HealthCommand::AtaIdentifyDevice,
                                                       HealthCommand::ScsiInformationalExceptions};

// Compares the whole 16-byte array, so a stray byte behind cdb_length also makes a request differ.
bool same(const SgRequest& a, const SgRequest& b) {
  return a.cdb == b.cdb && a.cdb_length == b.cdb_length && a.direction == b.direction &&
         a.transfer == b.transfer;
}
bool same(const NvmeAdminRequest& a, const NvmeAdminRequest& b) {
  return a.opcode == b.opcode && a.nsid == b.nsid && a.cdw10 == b.cdw10 && a.cdw11 == b.cdw11 &&
         a.transfer == b.transfer;
}

HealthIoError fail(HealthFailure f, std::optional<int> e = std::nullopt) { return {f, e}; }

struct Sense {
  std::uint8_t key = 0, asc = 0, ascq = 0;
};
// Reads key and codes from either sense layout: 0x72 and 0x73 keep them in bytes 1 to 3, 0x70 and
// 0x71 in bytes 2, 12 and 13. The top bit of byte 0 is not part of the code and is masked off.
// Sense that is too short or of another code gives nullopt, which check_sg_reply reports as
// Unavailable after a check condition.
std::optional<Sense> sense_of(std::span<const std::uint8_t> s) {
  if (s.empty()) return std::nullopt;
  const std::uint8_t code = s[0] & 0x7F;
  if ((code == 0x72 || code == 0x73) && s.size() >= 4)
    return Sense{static_cast<std::uint8_t>(s[1] & 0x0F), s[2], s[3]};
  if ((code == 0x70 || code == 0x71) && s.size() >= 14)
    return Sense{static_cast<std::uint8_t>(s[2] & 0x0F), s[12], s[13]};
  return std::nullopt;
}

class SystemIoctls final : public HealthIoctls {
 public:
  // The return value tells only whether the ioctl went through, 0 or a negative errno. What the
  // device made of the command stands in `reply`, and check_sg_reply must still judge it.
  int sg_io(int fd, const SgRequest& request, std::span<std::uint8_t> data,
            std::uint32_t timeout_ms, SgReply& reply) const override {
    sg_io_hdr_t h{};
    std::array<std::uint8_t, 64> sense{};
    // The header takes a pointer to non-const bytes, so the constant request is copied first.
    std::array<std::uint8_t, 16> cdb = request.cdb;
    h.interface_id = 'S';
    h.dxfer_direction =
        request.direction == SgDirection::FromDevice ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    h.cmd_len = request.cdb_length;
    h.mx_sb_len = static_cast<unsigned char>(sense.size());
    h.dxfer_len = request.transfer;
    // A non-data command comes with an empty span, and its pointer is left null.
    h.dxferp = request.transfer ? data.data() : nullptr;
    h.cmdp = cdb.data();
    h.sbp = sense.data();
    h.timeout = timeout_ms;
    if (::ioctl(fd, SG_IO, &h) != 0) return -errno;
    reply.status = h.status;
    reply.host_status = h.host_status;
    reply.driver_status = h.driver_status;
    reply.resid = h.resid;
    // Keeps only the bytes the driver says it wrote, so the length checks of the sense parsers
    // count real sense and not the zeros behind it.
    reply.sense.assign(sense.begin(),
                       sense.begin() + std::min<std::size_t>(h.sb_len_wr, sense.size()));
    return 0;
  }
  int nvme_admin(int fd, const NvmeAdminRequest& request, std::span<std::uint8_t> data,
                 std::uint32_t timeout_ms) const override {
    nvme_admin_cmd c{};
    c.opcode = request.opcode;
    c.nsid = request.nsid;
    c.addr = reinterpret_cast<std::uintptr_t>(data.data());
    c.data_len = request.transfer;
    c.cdw10 = request.cdw10;
    c.cdw11 = request.cdw11;
    c.timeout_ms = timeout_ms;
    const int rc = ::ioctl(fd, NVME_IOCTL_ADMIN_CMD, &c);
    // Three outcomes share this number: negative is an errno, 0 is success and positive is the
    // NVMe status of the controller. check_nvme_status takes them apart.
    return rc < 0 ? -errno : rc;
  }
};

}  // namespace

// `form` matters to the ATA commands only; the others come out the same for both forms.
HealthRequest build_health_request(HealthCommand command, AtaPassThrough form) {
  switch (command) {
    case HealthCommand::NvmeHealthLog:
      return NvmeAdminRequest{NVME_GET_LOG_PAGE, NVME_ALL_NAMESPACES, NVME_HEALTH_LOG_CDW10, 0,
                              SECTOR};
    case HealthCommand::NvmeIdentifyController:
      return NvmeAdminRequest{NVME_IDENTIFY, 0, NVME_CNS_CONTROLLER, 0, NVME_IDENTIFY_BYTES};
    case HealthCommand::ScsiInformationalExceptions:
      return log_sense_request();
    case HealthCommand::AtaSmartReturnStatus:
    case HealthCommand::AtaSmartReadData:
    case HealthCommand::AtaSmartReadThresholds:
    case HealthCommand::AtaIdentifyDevice:
      return ata_request(ata_command_of(command), form);
  }
  // Reached only by a value that no case names; it becomes the identify command.
  return ata_request(ata_command_of(HealthCommand::AtaIdentifyDevice), form);
}

bool health_request_allowed(const HealthRequest& request) {
  // The list is what the builder makes, compared field by field; anything
  // else (another opcode, feature, direction or length) is refused.
  for (HealthCommand c : ALL_COMMANDS) {
    for (AtaPassThrough form : {AtaPassThrough::Sixteen, AtaPassThrough::Twelve}) {
      const HealthRequest allowed = build_health_request(c, form);
      // Skips entries of the other transport. Once the two indexes agree, the std::get calls below
      // cannot throw.
      if (allowed.index() != request.index()) continue;
      if (const auto* sg = std::get_if<SgRequest>(&request)) {
        if (same(*sg, std::get<SgRequest>(allowed))) return true;
      } else if (same(std::get<NvmeAdminRequest>(request), std::get<NvmeAdminRequest>(allowed))) {
        return true;
      }
    }
  }
  return false;
}

// The sorting steers ata(): Unsupported makes it try the 12-byte CDB, any other failure ends the
// attempt. EINVAL therefore leads to a second try, while EIO falls to the default and does not.
HealthFailure failure_of_errno(int error) {
  switch (error) {
    case ENOTTY:
    case EINVAL:
    case EOPNOTSUPP:
      return HealthFailure::Unsupported;
    case EACCES:
    case EPERM:
      return HealthFailure::AccessDenied;
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
      return HealthFailure::DeviceChanged;
    case ETIMEDOUT:
      return HealthFailure::TimedOut;
    default:
      return HealthFailure::Unavailable;
  }
}

// Finds the ATA registers a pass-through command left in the sense data. The 0x72 and 0x73 layouts
// are a list of descriptors that has to be walked; 0x70 and 0x71 have fixed places. nullopt means
// that no registers came back, which is an error only for a caller that needs them.
std::optional<AtaRegisters> ata_registers_of_sense(std::span<const std::uint8_t> s) {
  if (s.empty()) return std::nullopt;
  const std::uint8_t code = s[0] & 0x7F;
  if (code == 0x72 || code == 0x73) {
    if (s.size() < 8) return std::nullopt;
    // Bounded by the bytes received as well as by the length the sense claims: with s[7] = 14 and
    // 22 bytes received, the end is 22.
    const std::size_t end = std::min<std::size_t>(s.size(), 8 + std::size_t{s[7]});
    for (std::size_t at = 8; at + 2 <= end;) {
      // The length byte does not count the two header bytes. Adding them makes each step at least
      // 2, so the walk moves on even past an empty descriptor.
      const std::size_t length = 2 + std::size_t{s[at + 1]};
      // A descriptor that claims to run past the end makes the rest of the list unreadable, so the
      // search stops.
      if (at + length > end) return std::nullopt;
      if (s[at] == 0x09 && length >= 14) {
        AtaRegisters r;
        r.error = s[at + 3];
        // The count and LBA registers are two bytes wide here, high byte first; the offsets 5, 7,
        // 9 and 11 pick the low bytes.
        r.count = s[at + 5];
        r.lba_low = s[at + 7];
        r.lba_mid = s[at + 9];
        r.lba_high = s[at + 11];
        r.device = s[at + 12];
        r.status = s[at + 13];
        return r;
      }
      at += length;
    }
    return std::nullopt;
  }
  // In the fixed layout these bytes hold ATA registers only under the additional sense 00h/1Dh;
  // with other codes they mean something else.
  if ((code == 0x70 || code == 0x71) && s.size() >= 14 && s[12] == 0x00 && s[13] == 0x1D) {
    AtaRegisters r;
    r.error = s[3];
    r.status = s[4];
    r.device = s[5];
    r.count = s[6];
    r.lba_low = s[9];
    r.lba_mid = s[10];
    r.lba_high = s[11];
    return r;
  }
  return std::nullopt;
}

std::expected<std::optional<AtaRegisters>, HealthIoError> check_sg_reply(const SgReply& reply,
                                                                         std::uint32_t transfer,
                                                                         bool exact) {
  // The host status is judged first, because status and sense say nothing reliable about a command
  // that failed on its way to the device.
  if (reply.host_status == DID_NO_CONNECT)
    return std::unexpected(fail(HealthFailure::DeviceChanged));
  if (reply.host_status == DID_TIME_OUT) return std::unexpected(fail(HealthFailure::TimedOut));
  if (reply.host_status != 0) return std::unexpected(fail(HealthFailure::Unavailable));
  const auto registers = ata_registers_of_sense(reply.sense);
  // An aborted ATA command means that the drive does not know it. Tested before the sense key, so
  // that the answer is Unsupported whichever key came along.
  if (registers && (registers->status & ATA_STATUS_ERR) && (registers->error & ATA_ERROR_ABRT))
    return std::unexpected(fail(HealthFailure::Unsupported));
  if (reply.status == SCSI_CHECK_CONDITION) {
    const auto sense = sense_of(reply.sense);
    if (!sense) return std::unexpected(fail(HealthFailure::Unavailable));
    if (sense->key == KEY_ILLEGAL_REQUEST) return std::unexpected(fail(HealthFailure::Unsupported));
    // With CK_COND the device answers every command so; only the registers
    // it brings back are that condition's own.
    const bool registers_only =
        registers && (sense->key == KEY_RECOVERED || sense->key == KEY_NO_SENSE);
    if (!registers_only) {
      // An abort counts as a refusal only when registers show that the command reached the ATA
      // side; without them the cause is unknown and the answer is Unavailable.
      if (sense->key == KEY_ABORTED && registers)
        return std::unexpected(fail(HealthFailure::Unsupported));
      return std::unexpected(fail(HealthFailure::Unavailable));
    }
  } else if (reply.status != SCSI_GOOD) {
    return std::unexpected(fail(HealthFailure::Unavailable));
  }
  // resid is the number of bytes that did not arrive. With a transfer of 512, a resid of 12 is
  // Malformed when `exact` is set and accepted otherwise. The test for a negative value must come
  // before the cast, which would turn it into a huge number.
  if (reply.resid < 0 || static_cast<std::uint32_t>(reply.resid) > transfer ||
      (exact && reply.resid != 0))
    return std::unexpected(fail(HealthFailure::Malformed));
  return registers;
}

std::expected<void, HealthIoError> check_nvme_status(int status) {
  if (status == 0) return {};
  if (status < 0) return std::unexpected(fail(failure_of_errno(-status), -status));
  // Status code type and status code, without the do-not-retry and more bits.
  const int code = status & 0x7FF;
  if (code == 0x001 || code == 0x002 || code == 0x109)
    return std::unexpected(fail(HealthFailure::Unsupported));
  return std::unexpected(fail(HealthFailure::Unavailable));
}

// The drive answers in the LBA registers: the signature sent, 0x4F and 0xC2, comes back unchanged
// for 0 and as 0xF4 and 0x2C for 1. Any other pair is no answer and must not pass for a healthy
// disk.
std::expected<std::uint32_t, HealthIoError> smart_status_of(const AtaRegisters& r) {
  if (r.lba_mid == 0xF4 && r.lba_high == 0x2C) return 1u;
  if (r.lba_mid == SMART_LBA_MID && r.lba_high == SMART_LBA_HIGH) return 0u;
  return std::unexpected(fail(HealthFailure::Malformed));
}

// One instance is made at the first call and then shared; the worker threads of HealthDisk::query
// hold references to it.
std::shared_ptr<const HealthIoctls> system_health_ioctls() {
  static const auto ioctls = std::make_shared<const SystemIoctls>();
  return ioctls;
}

std::expected<std::optional<AtaRegisters>, HealthIoError> submit_checked(
    const HealthIoctls& ioctls, int fd, const HealthRequest& request, std::span<std::uint8_t> data,
    std::uint32_t timeout_ms) {
  // This check stands before both ioctl paths, so a request that the builder would not make gets
  // no further.
  if (!health_request_allowed(request)) return std::unexpected(fail(HealthFailure::Unsupported));
  // The drivers take a limit of 0 as their own default, not as no time left.
  timeout_ms = std::max<std::uint32_t>(timeout_ms, 1);
  if (const auto* sg = std::get_if<SgRequest>(&request)) {
    // The kernel is told request.transfer and not the size of the span, so a smaller buffer would
    // be written past its end.
    if (data.size() < sg->transfer) return std::unexpected(fail(HealthFailure::Malformed));
    SgReply reply;
    const int rc = ioctls.sg_io(fd, *sg, data, timeout_ms, reply);
    if (rc != 0) {
      // SystemIoctls returns no positive value here, but another HealthIoctls might; it is treated
      // as EIO.
      const int e = rc < 0 ? -rc : EIO;
      return std::unexpected(fail(failure_of_errno(e), e));
    }
    // A LOG SENSE page may be shorter than the 512 bytes asked for, so only the other commands
    // must fill their transfer exactly.
    return check_sg_reply(reply, sg->transfer, sg->cdb[0] != LOG_SENSE);
  }
  const auto& nvme = std::get<NvmeAdminRequest>(request);
  if (data.size() < nvme.transfer) return std::unexpected(fail(HealthFailure::Malformed));
  if (auto s = check_nvme_status(ioctls.nvme_admin(fd, nvme, data, timeout_ms)); !s)
    return std::unexpected(s.error());
  // NVMe has no ATA registers, so success is an empty optional inside a good result.
  return std::optional<AtaRegisters>{};
}

namespace {

// An ATA command through the 16-byte CDB, else through the 12-byte one.
std::expected<std::optional<AtaRegisters>, HealthIoError> ata(const HealthIoctls& ioctls, int fd,
                                                              HealthCommand c,
                                                              std::span<std::uint8_t> data,
                                                              std::uint32_t timeout_ms) {
  auto r = submit_checked(ioctls, fd, build_health_request(c, AtaPassThrough::Sixteen), data,
                          timeout_ms);
  // Only a refusal is worth the other form. A time-out or a lost device is returned at once, since
  // a second command would meet the same trouble.
  if (r || r.error().failure != HealthFailure::Unsupported) return r;
  return submit_checked(ioctls, fd, build_health_request(c, AtaPassThrough::Twelve), data,
                        timeout_ms);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, HealthIoError> run_health_query(const HealthIoctls& ioctls,
                                                                         int fd, HealthQuery query,
                                                                         HealthProtocol protocol,
                                                                         std::uint32_t timeout_ms) {
  std::vector<std::uint8_t> out;
  switch (query) {
    case HealthQuery::NvmeHealthLog:
    case HealthQuery::NvmeIdentify: {
      const auto c = query == HealthQuery::NvmeHealthLog ? HealthCommand::NvmeHealthLog
                                                         : HealthCommand::NvmeIdentifyController;
      const auto request = build_health_request(c);
      out.resize(std::get<NvmeAdminRequest>(request).transfer);
      auto r = submit_checked(ioctls, fd, request, out, timeout_ms);
      if (!r) return std::unexpected(r.error());
      return out;
    }
    case HealthQuery::AtaIdentify:
    case HealthQuery::SmartThresholds: {
      out.resize(SECTOR);
      auto r = ata(ioctls, fd,
                   query == HealthQuery::AtaIdentify ? HealthCommand::AtaIdentifyDevice
                                                     : HealthCommand::AtaSmartReadThresholds,
                   out, timeout_ms);
      if (!r) return std::unexpected(r.error());
      return out;
    }
    case HealthQuery::FailurePrediction:
      break;
  }
  // Failure prediction returns 516 bytes: a four-byte flag, then the SMART data sector. For a SCSI
  // disk the sector stays zero, because the log page gives only the flag.
  out.assign(4 + SECTOR, 0);
  std::uint32_t predicted = 0;
  if (protocol == HealthProtocol::Scsi) {
    // The page starts as zeros, so a reply that stops early is caught below: without a first byte
    // the page code does not match, and without byte 7 the parameter length is below 2.
    std::vector<std::uint8_t> page(SECTOR);
    const auto request = build_health_request(HealthCommand::ScsiInformationalExceptions);
    auto r = submit_checked(ioctls, fd, request, page, timeout_ms);
    if (!r) return std::unexpected(r.error());
    // Page 2Fh, parameter 0000h: its first byte is the informational
    // exception's additional sense code; anything but 0 predicts a failure.
    if ((page[0] & 0x3F) != INFORMATIONAL_EXCEPTIONS_PAGE || page[4] != 0 || page[5] != 0 ||
        page[7] < 2)
      return std::unexpected(fail(HealthFailure::Malformed));
    predicted = page[8] != 0 ? 1 : 0;
  } else {
    auto status = ata(ioctls, fd, HealthCommand::AtaSmartReturnStatus, {}, timeout_ms);
    if (!status) return std::unexpected(status.error());
    // A command that succeeded without returning registers has not said whether a failure is
    // predicted, so it must not be read as 0.
    if (!*status) return std::unexpected(fail(HealthFailure::Malformed));
    auto flag = smart_status_of(**status);
    if (!flag) return std::unexpected(flag.error());
    predicted = *flag;
    // The sector is read straight into its place behind the flag, without a second buffer.
    auto data = ata(ioctls, fd, HealthCommand::AtaSmartReadData,
                    std::span<std::uint8_t>(out).subspan(4), timeout_ms);
    if (!data) return std::unexpected(data.error());
  }
  // Stores the flag with the low byte first, whatever the byte order of the machine: 1 becomes 01
  // 00 00 00.
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(predicted >> (8 * i));
  return out;
}

// Held by the disk and by its worker thread, so the flag outlives a disk that is moved or
// destroyed while a request is still out.
struct HealthDisk::InFlight {
  std::atomic<bool> busy{false};
};

HealthDisk::HealthDisk(int fd) : fd_(fd), in_flight_(std::make_shared<InFlight>()) {}

// The moved-from disk keeps descriptor -1 and no flag, which is why the destructor tests the
// number and busy() tests the pointer.
HealthDisk::HealthDisk(HealthDisk&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), in_flight_(std::move(other.in_flight_)) {}

HealthDisk& HealthDisk::operator=(HealthDisk&& other) noexcept {
  if (this != &other) {
    // A worker still running for the old device has its own duplicate and its own reference to the
    // flag, so neither is pulled away from it here.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    in_flight_ = std::move(other.in_flight_);
  }
  return *this;
}

HealthDisk::~HealthDisk() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes ownership of the descriptor as it is; a caller that needs the device numbers checked has
// to call check_identity.
HealthDisk HealthDisk::adopt(int fd) { return HealthDisk(fd); }

std::expected<HealthDisk, HealthIoError> HealthDisk::open(const std::string& path,
                                                          std::uint32_t major, std::uint32_t minor,
                                                          const std::string& sysfs_root) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return std::unexpected(fail(failure_of_errno(e), e));
  }
  // The descriptor gets its owner before the checks, so each return below closes it.
  HealthDisk disk(fd);
  if (auto c = disk.check_identity(major, minor); !c) return std::unexpected(c.error());
  std::error_code ec;
  // sysfs has a `partition` entry only for partitions, for example under dev/block/8:1, so its
  // presence means that the numbers do not name a whole disk.
  const std::string part = sysfs_root + "/dev/block/" + std::to_string(major) + ":" +
                           std::to_string(minor) + "/partition";
  if (std::filesystem::exists(part, ec)) return std::unexpected(fail(HealthFailure::DeviceChanged));
  return disk;
}

std::expected<void, HealthIoError> HealthDisk::check_identity(std::uint32_t major,
                                                              std::uint32_t minor) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int e = errno;
    return std::unexpected(fail(failure_of_errno(e), e));
  }
  // Compares st_rdev, the device that the node stands for, and not st_dev, the file system that
  // holds the node. Asking the open descriptor also rules out a change of the path since the open.
  if (!S_ISBLK(st.st_mode) || ::major(st.st_rdev) != major || ::minor(st.st_rdev) != minor)
    return std::unexpected(fail(HealthFailure::DeviceChanged));
  return {};
}

bool HealthDisk::busy() const { return in_flight_ && in_flight_->busy.load(); }

std::expected<std::vector<std::uint8_t>, HealthIoError> HealthDisk::query(
    HealthQuery query, HealthProtocol protocol, const std::function<bool()>& must_stop,
    Clock::time_point deadline, std::shared_ptr<const HealthIoctls> ioctls) {
  // A stop request wins over the deadline when both hold. An empty must_stop means that only the
  // deadline counts.
  auto stop_or_deadline = [&]() -> std::optional<HealthIoError> {
    if (must_stop && must_stop()) return fail(HealthFailure::Cancelled);
    if (Clock::now() >= deadline) return fail(HealthFailure::TimedOut);
    return std::nullopt;
  };
  if (auto e = stop_or_deadline()) return std::unexpected(*e);
  // The kernel still holds an earlier request of this disk: nothing more
  // goes to it until that one has come back.
  if (busy()) return std::unexpected(fail(HealthFailure::Unavailable));
  // The worker gets a descriptor of its own, so closing or moving this disk cannot close the
  // number under a running ioctl or let another file take it.
  const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    const int e = errno;
    return std::unexpected(fail(failure_of_errno(e), e));
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The deadline may have passed since the check above, hence at least 1 ms; the upper bound keeps
  // a far deadline from wrapping in the cast.
  const auto timeout_ms = static_cast<std::uint32_t>(std::clamp<long long>(left, 1, 0x7FFFFFFF));

  // Lives on the heap and is shared, because the caller may have left by the time the worker
  // stores its result.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::expected<std::vector<std::uint8_t>, HealthIoError> result =
        std::unexpected(HealthIoError{});
  };
  auto shared = std::make_shared<Shared>();
  auto in_flight = in_flight_;
  // Set before the thread starts: set later, it could overwrite the worker's own reset and leave
  // the disk busy for good.
  in_flight->busy.store(true);
  try {
    // Everything is captured by value. The thread may outlive this call and the disk, so it must
    // not refer to `this`, must_stop or a local.
    std::thread([shared, in_flight, ioctls, dup, query, protocol, timeout_ms] {
      auto r = run_health_query(*ioctls, dup, query, protocol, timeout_ms);
      ::close(dup);
      // Cleared before the result is published, so a caller that receives the result can send the
      // next query at once without being told that the disk is busy.
      in_flight->busy.store(false);
      std::lock_guard lock(shared->m);
      shared->result = std::move(r);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (...) {
    ::close(dup);
    // No worker was started, so its two duties, closing the duplicate and clearing the flag, are
    // done here.
    in_flight->busy.store(false);
    return std::unexpected(fail(HealthFailure::Unavailable));
  }
  std::unique_lock lock(shared->m);
  for (;;) {
    // Leaving here does not end the worker. The flag stays set until the kernel returns the
    // request, and queries made before then get Unavailable.
    if (auto e = stop_or_deadline()) return std::unexpected(*e);
    // Waits in short steps so that must_stop is asked again between them. The predicate covers a
    // worker that finished before the wait began as well as a spurious wakeup.
    if (shared->cv.wait_for(lock, HEALTH_WAIT_STEP, [&] { return shared->done; })) break;
  }
  // A reply that came as the run was told to stop, or past its time, is not
  // used.
  if (auto e = stop_or_deadline()) return std::unexpected(*e);
  // The lock is still held and the worker has stored its result for good, so it can be moved out.
  return std::move(shared->result);
}

}  // namespace kld::platform
