/*
 * Checks the disk-health path from the bytes of a single command up to a whole timed query, with
 * no real disk involved. A fake ioctl object stands in for the kernel: it records calls and
 * timeouts, and each test gives it a function that plays the device. Command tests pin the built
 * requests and show that altered ones stop before the fake; reply tests feed hand-made sense data
 * and status codes to the decoders. The last tests run queries on the disk's own thread, where a
 * gate or a sleep holds the fake ioctl so that a stop, a deadline or a busy disk can be observed.
 */
#include "platform/health_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kld::platform {
namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// Ioctls that record what reached them and answer as told.
class FakeIoctls final : public HealthIoctls {
 public:
  // The default answers 0 and leaves the reply as it came; a default-built SgReply has status 0
  // and residue 0, which reads as a full, good transfer.
  std::function<int(const SgRequest&, std::span<std::uint8_t>, SgReply&)> sg =
      [](const SgRequest&, std::span<std::uint8_t>, SgReply&) { return 0; };
  std::function<int(const NvmeAdminRequest&, std::span<std::uint8_t>)> nvme =
      [](const NvmeAdminRequest&, std::span<std::uint8_t>) { return 0; };
  // Mutable because the overrides are const, and atomic because a query calls them from its own
  // thread while the test reads the count.
  mutable std::atomic<int> calls{0};
  mutable std::vector<std::uint32_t> timeouts;
  // Guards the push into timeouts only; the answering function runs after the lock is released, so
  // a fake that blocks does not hold it.
  mutable std::mutex m;

  int sg_io(int, const SgRequest& r, std::span<std::uint8_t> data, std::uint32_t timeout_ms,
            SgReply& reply) const override {
    ++calls;
    {
      std::lock_guard lock(m);
      timeouts.push_back(timeout_ms);
    }
    // A second look from the far side: whatever gets as far as an ioctl must still pass the
    // allow-list, in each test that uses this fake.
    EXPECT_TRUE(health_request_allowed(r));
    return sg(r, data, reply);
  }
  int nvme_admin(int, const NvmeAdminRequest& r, std::span<std::uint8_t> data,
                 std::uint32_t timeout_ms) const override {
    ++calls;
    {
      std::lock_guard lock(m);
      timeouts.push_back(timeout_ms);
    }
    EXPECT_TRUE(health_request_allowed(r));
    return nvme(r, data);
  }
};

// Only for the ATA and SCSI commands: std::get throws bad_variant_access when the built request is
// an NVMe one.
SgRequest sg_of(HealthCommand c, AtaPassThrough f = AtaPassThrough::Sixteen) {
  return std::get<SgRequest>(build_health_request(c, f));
}

TEST(HealthCommandSet, EachCommandsBytes) {
  struct Case {
    HealthCommand command;
    AtaPassThrough form;
    Bytes16 cdb;
    std::uint8_t length;
    SgDirection direction;
    std::uint32_t transfer;
  };
  // The two ATA forms place the same registers differently. The feature (DAh, D0h, D1h) is byte 4
  // of the long CDB and byte 3 of the short one, the command (B0h, ECh) byte 14 or 9, and the
  // 4Fh/C2h signature bytes 10 and 12, or 6 and 7. Byte 1 is the protocol shifted left by one: 3
  // << 1 = 06h without data, 4 << 1 = 08h for data in. In LOG SENSE, 6Fh is 40h (current
  // cumulative values) with page 2Fh, and bytes 7 and 8 hold 0200h = 512.
  const Case cases[] = {
      {HealthCommand::AtaSmartReturnStatus,
       AtaPassThrough::Sixteen,
       {0x85, 0x06, 0x20, 0, 0xDA, 0, 0, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0},
       16,
       SgDirection::None,
       0},
      {HealthCommand::AtaSmartReadData,
       AtaPassThrough::Sixteen,
       {0x85, 0x08, 0x0E, 0, 0xD0, 0, 1, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0},
       16,
       SgDirection::FromDevice,
       512},
      {HealthCommand::AtaSmartReadThresholds,
       AtaPassThrough::Sixteen,
       {0x85, 0x08, 0x0E, 0, 0xD1, 0, 1, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0},
       16,
       SgDirection::FromDevice,
       512},
      {HealthCommand::AtaIdentifyDevice,
       AtaPassThrough::Sixteen,
       {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0},
       16,
       SgDirection::FromDevice,
       512},
      {HealthCommand::AtaSmartReturnStatus,
       AtaPassThrough::Twelve,
       {0xA1, 0x06, 0x20, 0xDA, 0, 0, 0x4F, 0xC2, 0, 0xB0, 0, 0, 0, 0, 0, 0},
       12,
       SgDirection::None,
       0},
      {HealthCommand::AtaSmartReadData,
       AtaPassThrough::Twelve,
       {0xA1, 0x08, 0x0E, 0xD0, 1, 0, 0x4F, 0xC2, 0, 0xB0, 0, 0, 0, 0, 0, 0},
       12,
       SgDirection::FromDevice,
       512},
      {HealthCommand::AtaIdentifyDevice,
       AtaPassThrough::Twelve,
       {0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0, 0xEC, 0, 0, 0, 0, 0, 0},
       12,
       SgDirection::FromDevice,
       512},
      {HealthCommand::ScsiInformationalExceptions,
       AtaPassThrough::Sixteen,
       {0x4D, 0, 0x6F, 0, 0, 0, 0, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0},
       10,
       SgDirection::FromDevice,
       512},
  };
  for (const auto& c : cases) {
    const auto r = sg_of(c.command, c.form);
    // Compares all 16 bytes, so the unused tail of a 10- or 12-byte CDB has to be zero as well.
    EXPECT_EQ(r.cdb, c.cdb) << static_cast<int>(c.command);
    EXPECT_EQ(r.cdb_length, c.length);
    EXPECT_EQ(r.direction, c.direction);
    EXPECT_EQ(r.transfer, c.transfer);
  }
  const auto log = std::get<NvmeAdminRequest>(build_health_request(HealthCommand::NvmeHealthLog));
  EXPECT_EQ(log.opcode, 0x02);
  EXPECT_EQ(log.nsid, 0xFFFFFFFFu);
  // The low byte is the log page, 02h. The upper half is the number of dwords less one: 7Fh = 127,
  // so 128 * 4 = 512 bytes, which must agree with the transfer below.
  EXPECT_EQ(log.cdw10, 0x007F0002u);
  EXPECT_EQ(log.transfer, 512u);
  const auto id =
      std::get<NvmeAdminRequest>(build_health_request(HealthCommand::NvmeIdentifyController));
  EXPECT_EQ(id.opcode, 0x06);
  EXPECT_EQ(id.cdw10, 1u);
  EXPECT_EQ(id.transfer, 4096u);
}

TEST(HealthCommandSet, EveryBuiltRequestIsAllowed) {
  // The bound is the last enumerator. A command added after it would not be covered until this
  // bound moves along.
  for (int c = 0; c <= static_cast<int>(HealthCommand::ScsiInformationalExceptions); ++c)
    for (auto f : {AtaPassThrough::Sixteen, AtaPassThrough::Twelve})
      EXPECT_TRUE(health_request_allowed(build_health_request(static_cast<HealthCommand>(c), f)))
          << c;
}

// Anything else never reaches an ioctl: commands that write, change settings
// or start work on the disk, other directions and lengths.
TEST(HealthCommandSet, AnythingElseIsRefusedWithoutAnIoctl) {
  std::vector<HealthRequest> refused;
  // Starts from an allowed request and changes the feature byte alone, so a refusal can only come
  // from that byte. The requests below follow the same pattern with other fields.
  auto smart = [](std::uint8_t feature) {
    SgRequest r = sg_of(HealthCommand::AtaSmartReturnStatus);
    r.cdb[4] = feature;
    return r;
  };
  refused.push_back(smart(0xD8));  // SMART ENABLE OPERATIONS
  refused.push_back(smart(0xD9));  // SMART DISABLE OPERATIONS
  refused.push_back(smart(0xD4));  // SMART EXECUTE OFF-LINE (self-test)
  refused.push_back(smart(0xD6));  // SMART WRITE LOG
  SgRequest set_features = sg_of(HealthCommand::AtaSmartReturnStatus);
  // Byte 14 is the ATA command in the 16-byte form.
  set_features.cdb[14] = 0xEF;
  refused.push_back(set_features);
  SgRequest write_dma = sg_of(HealthCommand::AtaIdentifyDevice);
  write_dma.cdb[14] = 0xCA;
  refused.push_back(write_dma);
  SgRequest vendor = sg_of(HealthCommand::AtaIdentifyDevice);
  vendor.cdb[14] = 0x80;
  refused.push_back(vendor);
  SgRequest to_device = sg_of(HealthCommand::AtaSmartReadData);
  // The CDB is still that of an allowed read; the direction beside it must be compared too, as it
  // is what tells the kernel which way the data goes.
  to_device.direction = SgDirection::ToDevice;
  refused.push_back(to_device);
  SgRequest longer = sg_of(HealthCommand::AtaSmartReadData);
  // Likewise only the length kept outside the CDB differs here.
  longer.transfer = 4096;
  refused.push_back(longer);
  SgRequest pio_out = sg_of(HealthCommand::AtaSmartReadData);
  // Protocol 5 is PIO data-out, giving 0Ah where the allowed read has 08h.
  pio_out.cdb[1] = 5 << 1;
  refused.push_back(pio_out);
  SgRequest write10{};
  write10.cdb = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  write10.cdb_length = 10;
  write10.direction = SgDirection::ToDevice;
  write10.transfer = 512;
  refused.push_back(write10);
  SgRequest log_select = sg_of(HealthCommand::ScsiInformationalExceptions);
  log_select.cdb[0] = 0x4C;
  refused.push_back(log_select);
  SgRequest other_page = sg_of(HealthCommand::ScsiInformationalExceptions);
  // 42h keeps the page control bits of 6Fh and asks for page 02h instead of 2Fh.
  other_page.cdb[2] = 0x42;
  refused.push_back(other_page);
  // Uses the all-namespaces id of the allowed health log, so the two log page cases below differ
  // from it only in cdw10 and, for the longer one, the transfer.
  auto nvme = [](std::uint8_t opcode, std::uint32_t cdw10, std::uint32_t transfer) {
    return NvmeAdminRequest{opcode, 0xFFFFFFFF, cdw10, 0, transfer};
  };
  refused.push_back(nvme(0x09, 0, 0));                       // Set Features
  refused.push_back(nvme(0x80, 0, 0));                       // Format NVM
  refused.push_back(nvme(0x14, 0, 0));                       // Device Self-test
  refused.push_back(nvme(0xC0, 0, 512));                     // vendor
  refused.push_back(nvme(0x02, 0x007F0003, 512));            // another log page
  // Consistent in itself: FFh + 1 = 256 dwords = 1024 bytes. It has to be refused because it is
  // not the listed request, not because its lengths disagree.
  refused.push_back(nvme(0x02, 0x00FF0002, 1024));           // a longer log
  refused.push_back(NvmeAdminRequest{0x06, 0, 0, 0, 4096});  // Identify Namespace
  FakeIoctls fake;
  // Larger than any transfer in the list (4096 at most), so a short buffer cannot be the cause of
  // a refusal.
  std::vector<std::uint8_t> buffer(8192);
  for (const auto& r : refused) {
    EXPECT_FALSE(health_request_allowed(r));
    auto result = submit_checked(fake, -1, r, buffer, 1000);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().failure, HealthFailure::Unsupported);
    // No errno, since no system call was made; this tells a refusal from an ENOTTY or EINVAL of
    // the kernel, which is Unsupported too.
    EXPECT_FALSE(result.error().os_error);
  }
  EXPECT_EQ(fake.calls.load(), 0);
}

TEST(HealthDevice, ErrnoTable) {
  // A device that went away (ENODEV, ENXIO, ENOMEDIUM) is DeviceChanged, while a path that does
  // not exist (ENOENT) is merely Unavailable, like EIO and EBUSY.
  const std::pair<int, HealthFailure> cases[] = {
      {ENOTTY, HealthFailure::Unsupported},     {EINVAL, HealthFailure::Unsupported},
      {EOPNOTSUPP, HealthFailure::Unsupported}, {EACCES, HealthFailure::AccessDenied},
      {EPERM, HealthFailure::AccessDenied},     {ENODEV, HealthFailure::DeviceChanged},
      {ENXIO, HealthFailure::DeviceChanged},    {ENOMEDIUM, HealthFailure::DeviceChanged},
      {ETIMEDOUT, HealthFailure::TimedOut},     {EIO, HealthFailure::Unavailable},
      {ENOENT, HealthFailure::Unavailable},     {EBUSY, HealthFailure::Unavailable},
  };
  for (auto [e, f] : cases) EXPECT_EQ(failure_of_errno(e), f) << e;
  // The errno travels with the failure of a call.
  FakeIoctls fake;
  // Ioctls return the errno negated; the error below carries it as a positive number.
  fake.sg = [](const SgRequest&, std::span<std::uint8_t>, SgReply&) { return -EACCES; };
  std::vector<std::uint8_t> buffer(512);
  auto r =
      submit_checked(fake, -1, build_health_request(HealthCommand::AtaIdentifyDevice), buffer, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (HealthIoError{HealthFailure::AccessDenied, EACCES}));
}

// Descriptor-format sense of 22 bytes: an 8-byte header whose last byte announces 14 more, then
// one ATA Status Return descriptor (09h, with 0Ch = 12 bytes after its own two). Counted from the
// descriptor's start, the error is at 3, LBA mid at 9, LBA high at 11, the device at 12 and the
// status at 13.
std::vector<std::uint8_t> descriptor_sense(std::uint8_t key, std::uint8_t error,
                                           std::uint8_t status, std::uint8_t mid,
                                           std::uint8_t high) {
  return {0x72,  key, 0, 0x1D, 0, 0, 0,   14, 0x09, 0x0C, 0,
          error, 0,   1, 0,    0, 0, mid, 0,  high, 0xA0, status};
}
// Fixed-format sense of 18 bytes: byte 7 says 10 more follow the first 8. The registers sit in the
// information and command-specific fields, and mean registers only when asc/ascq is 00h/1Dh.
// Device, count and LBA low stay zero.
std::vector<std::uint8_t> fixed_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                      std::uint8_t error, std::uint8_t status, std::uint8_t mid,
                                      std::uint8_t high) {
  std::vector<std::uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  s[3] = error;
  s[4] = status;
  s[7] = 10;
  s[10] = mid;
  s[11] = high;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

TEST(HealthDevice, SenseRegisters) {
  auto r = ata_registers_of_sense(descriptor_sense(1, 0, 0x50, 0xF4, 0x2C));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lba_mid, 0xF4);
  EXPECT_EQ(r->lba_high, 0x2C);
  EXPECT_EQ(r->status, 0x50);
  EXPECT_EQ(r->device, 0xA0);
  EXPECT_EQ(smart_status_of(*r), 1u);
  r = ata_registers_of_sense(fixed_sense(1, 0x00, 0x1D, 0, 0x50, 0x4F, 0xC2));
  ASSERT_TRUE(r);
  EXPECT_EQ(smart_status_of(*r), 0u);
  // 12h/34h is neither of the two signatures, so it must be an error and not be taken for a
  // healthy disk.
  EXPECT_FALSE(smart_status_of(AtaRegisters{0, 0x50, 0, 0, 0, 0x12, 0x34}));
  // Fixed sense of another condition carries no registers; nor does a
  // descriptor list that runs past its length.
  EXPECT_FALSE(ata_registers_of_sense(fixed_sense(1, 0x00, 0x00, 0, 0x50, 0x4F, 0xC2)));
  auto cut = descriptor_sense(1, 0, 0x50, 0x4F, 0xC2);
  // The header still announces 14 bytes after the first 8, but 7 are left, and LBA mid (byte 17)
  // and high (byte 19) are gone.
  cut.resize(15);
  EXPECT_FALSE(ata_registers_of_sense(cut));
  EXPECT_FALSE(ata_registers_of_sense({}));
}

TEST(HealthDevice, ReplyChecks) {
  struct Case {
    const char* name;
    SgReply reply;
    std::uint32_t transfer;
    std::optional<HealthFailure> failure;
  };
  // Each reply lists status, host status, driver status, residue and sense. Status 2 (CHECK
  // CONDITION) does not decide by itself: with sense key 1 and registers it is a success, with key
  // 5 or an ATA abort it is Unsupported. A residue of 12 leaves 500 of 512 bytes, which is
  // Malformed because the check asks for the exact length by default.
  const Case cases[] = {
      {"good", {0, 0, 0, 0, {}}, 512, std::nullopt},
      {"short transfer", {0, 0, 0, 12, {}}, 512, HealthFailure::Malformed},
      {"negative residue", {0, 0, 0, -1, {}}, 512, HealthFailure::Malformed},
      {"no connect", {0, 0x01, 0, 0, {}}, 512, HealthFailure::DeviceChanged},
      {"host time-out", {0, 0x03, 0, 0, {}}, 512, HealthFailure::TimedOut},
      {"host error", {0, 0x07, 0, 0, {}}, 512, HealthFailure::Unavailable},
      {"busy", {0x08, 0, 0, 0, {}}, 512, HealthFailure::Unavailable},
      {"illegal request",
       {2, 0, 0x08, 0, fixed_sense(5, 0x20, 0, 0, 0, 0, 0)},
       512,
       HealthFailure::Unsupported},
      {"ATA abort",
       {2, 0, 0x08, 0, descriptor_sense(0xB, 0x04, 0x51, 0, 0)},
       512,
       HealthFailure::Unsupported},
      {"registers back",
       {2, 0, 0x08, 0, descriptor_sense(1, 0, 0x50, 0x4F, 0xC2)},
       0,
       std::nullopt},
      {"medium error",
       {2, 0, 0x08, 0, fixed_sense(3, 0x11, 0, 0, 0, 0, 0)},
       512,
       HealthFailure::Unavailable},
      {"check condition without sense", {2, 0, 0, 0, {}}, 512, HealthFailure::Unavailable},
  };
  for (const auto& c : cases) {
    auto r = check_sg_reply(c.reply, c.transfer);
    if (c.failure) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().failure, *c.failure) << c.name;
      // All these failures come from reply fields and not from an errno, so none may be reported.
      EXPECT_FALSE(r.error().os_error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  // Flag bits above the code must not hide it: 4002h is status 02h with the do-not-retry bit
  // 4000h, and 4109h is command-specific status 09h with the same bit. A negative value is an
  // errno and goes through the same check.
  const std::pair<int, std::optional<HealthFailure>> nvme[] = {
      {0, std::nullopt},
      {0x0001, HealthFailure::Unsupported},
      {0x4002, HealthFailure::Unsupported},
      {0x4109, HealthFailure::Unsupported},
      {0x0006, HealthFailure::Unavailable},
      {-ENOTTY, HealthFailure::Unsupported},
  };
  for (auto [status, failure] : nvme) {
    auto r = check_nvme_status(status);
    EXPECT_EQ(r.has_value(), !failure) << status;
    if (failure) {
      EXPECT_EQ(r.error().failure, *failure) << status;
    }
  }
}

TEST(HealthDevice, FailurePredictionOverAta) {
  FakeIoctls fake;
  std::vector<std::uint8_t> cdbs;
  fake.sg = [&](const SgRequest& r, std::span<std::uint8_t> data, SgReply& reply) {
    cdbs.push_back(r.cdb[0]);
    // This bridge knows only the 12-byte CDB.
    if (r.cdb[0] == 0x85) {
      // Key 5 with asc 20h, an illegal request for an unknown command, is the answer that makes
      // the query fall back to the 12-byte form.
      reply.status = 2;
      reply.sense = fixed_sense(5, 0x20, 0, 0, 0, 0, 0);
      return 0;
    }
    // Byte 3 is the feature in the 12-byte form, the only form that gets this far.
    if (r.cdb[3] == 0xDA) {
      reply.status = 2;
      reply.sense = descriptor_sense(1, 0, 0x50, 0xF4, 0x2C);
      return 0;
    }
    // Each byte holds its index modulo 256, so a shifted or cut copy shows in the checks below.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    return 0;
  };
  auto r = run_health_query(fake, -1, HealthQuery::FailurePrediction, HealthProtocol::Ata, 100);
  ASSERT_TRUE(r);
  // 4 bytes of prediction and 512 bytes of SMART data. The prediction is 1, low byte first, and
  // data byte n lands at n + 4: index 5 holds data[1] = 1 and index 515 holds data[511] = 255.
  ASSERT_EQ(r->size(), 516u);
  EXPECT_EQ((*r)[0], 1);
  EXPECT_EQ((*r)[4], 0);
  EXPECT_EQ((*r)[5], 1);
  EXPECT_EQ((*r)[515], 511 & 0xFF);
  // Two commands, each tried long and then short: the refusal of the first one is not remembered
  // for the second.
  EXPECT_EQ(cdbs, (std::vector<std::uint8_t>{0x85, 0xA1, 0x85, 0xA1}));
}

TEST(HealthDevice, FailurePredictionOverScsiAndNvmeOnUsb) {
  FakeIoctls fake;
  fake.sg = [](const SgRequest&, std::span<std::uint8_t> data, SgReply& reply) {
    // A 4-byte page header with length 8, then one parameter: 4 bytes of its own header, then asc
    // 5Dh, ascq 10h and two temperatures. The nonzero asc is the prediction that makes the result
    // 1.
    const std::uint8_t page[] = {0x2F, 0, 0, 8, 0, 0, 0x03, 4, 0x5D, 0x10, 30, 60};
    std::copy(std::begin(page), std::end(page), data.begin());
    // 512 - 12 = 500 bytes are reported as not sent. A log page may be shorter than the buffer, so
    // this must pass where an ATA read would be Malformed.
    reply.resid = static_cast<std::int32_t>(data.size() - sizeof page);
    return 0;
  };
  auto r = run_health_query(fake, -1, HealthQuery::FailurePrediction, HealthProtocol::Scsi, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 1);
  fake.nvme = [](const NvmeAdminRequest&, std::span<std::uint8_t>) { return -ENOTTY; };
  auto n = run_health_query(fake, -1, HealthQuery::NvmeHealthLog, HealthProtocol::Nvme, 100);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), (HealthIoError{HealthFailure::Unsupported, ENOTTY}));
}

// A query whose ioctl blocks until released, as an uninterruptible one does.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Atomic so that another thread can poll it without taking the mutex; set before the lock, it
  // says the ioctl has begun, not that it is already waiting.
  std::atomic<bool> entered{false};
  void wait() {
    entered = true;
    std::unique_lock lock(m);
    // The predicate covers a release that comes before the wait. The gate stays open afterwards,
    // so later calls go straight through.
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// Gives the disk a real descriptor to own, duplicate and close; the fake ioctls ignore it.
HealthDisk null_disk() { return HealthDisk::adopt(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

TEST(HealthDevice, StopMidRequestIsCancelledAtOnce) {
  auto gate = std::make_shared<Gate>();
  auto fake = std::make_shared<FakeIoctls>();
  // The gate is captured by value, so the ioctl thread shares its ownership and does not depend on
  // the test's own pointer.
  fake->nvme = [gate](const NvmeAdminRequest&, std::span<std::uint8_t> data) {
    gate->wait();
    std::fill(data.begin(), data.end(), 1);
    return 0;
  };
  HealthDisk disk = null_disk();
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0};
  // Sets the stop only once the ioctl has been entered, so the query is ended in mid-request and
  // not before it was sent.
  std::thread stopper([&] {
    while (!gate->entered) std::this_thread::yield();
    stop = true;
  });
  auto r = disk.query(
      HealthQuery::NvmeHealthLog, HealthProtocol::Nvme,
      [&] {
        // Counts only looks made after the stop was set. The hour-long deadline below leaves the
        // stop as the one thing that can end the wait.
        if (stop) ++looks;
        return stop.load();
      },
      HealthDisk::Clock::now() + std::chrono::hours(1), fake);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().failure, HealthFailure::Cancelled);
  // Seen at the first or second look after the stop: within two steps.
  EXPECT_LE(looks.load(), 2);
  // The kernel still holds the request: the disk takes no other.
  EXPECT_TRUE(disk.busy());
  auto again = disk.query(
      HealthQuery::NvmeHealthLog, HealthProtocol::Nvme, [] { return false; },
      HealthDisk::Clock::now() + std::chrono::hours(1), fake);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().failure, HealthFailure::Unavailable);
  // Still the first call alone: the second query was turned away before its ioctl.
  EXPECT_EQ(fake->calls.load(), 1);
  // The late success is dropped; its thread ends and the disk is free.
  gate->release();
  while (disk.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto later = disk.query(
      HealthQuery::NvmeHealthLog, HealthProtocol::Nvme, [] { return false; },
      HealthDisk::Clock::now() + std::chrono::hours(1), fake);
  EXPECT_TRUE(later);
}

TEST(HealthDevice, SuccessPastTheDeadlineIsTimedOut) {
  auto fake = std::make_shared<FakeIoctls>();
  const auto deadline = HealthDisk::Clock::now() + std::chrono::milliseconds(30);
  // Returns success at least 5 ms after the deadline, so a good result exists but came too late to
  // count.
  fake->nvme = [deadline](const NvmeAdminRequest&, std::span<std::uint8_t> data) {
    while (HealthDisk::Clock::now() < deadline + std::chrono::milliseconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::fill(data.begin(), data.end(), 1);
    return 0;
  };
  HealthDisk disk = null_disk();
  auto r = disk.query(
      HealthQuery::NvmeIdentify, HealthProtocol::Nvme, [] { return false; }, deadline, fake);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().failure, HealthFailure::TimedOut);
  // The kernel's timeout is what was left of the 30 ms when the request was sent, never 0; the
  // size check comes first because the lines below index the vector.
  ASSERT_EQ(fake->timeouts.size(), 1u);
  EXPECT_GE(fake->timeouts[0], 1u);
  EXPECT_LE(fake->timeouts[0], 30u);
  while (disk.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Past the deadline nothing is sent at all.
  auto late = disk.query(
      HealthQuery::NvmeIdentify, HealthProtocol::Nvme, [] { return false; }, deadline, fake);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().failure, HealthFailure::TimedOut);
  EXPECT_EQ(fake->calls.load(), 1);
}

TEST(HealthDevice, OpenChecksTheDeviceNumbers) {
  // 1 and 3 are the true numbers of /dev/null on Linux, so the refusal comes from the kind of the
  // device and not from a mismatch of numbers.
  auto r = HealthDisk::open("/dev/null", 1, 3);
  // /dev/null is a character device: never a disk.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().failure, HealthFailure::DeviceChanged);
  auto missing = HealthDisk::open("/dev/kld-no-such-disk", 8, 0);
  ASSERT_FALSE(missing);
  // A failed open keeps its errno.
  EXPECT_EQ(missing.error(), (HealthIoError{HealthFailure::Unavailable, ENOENT}));
}

}  // namespace
}  // namespace kld::platform
