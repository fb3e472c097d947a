/*
 * Raw reply bytes become report fields here, in two stages: a buffer first has to pass tests of
 * size, checksum or filler pattern, and then its bytes are mapped to fields, with an out-of-range
 * value left empty instead of stored. The two decoders that take a report collect limitations and
 * warnings first and settle the assessment last, because a warning outranks the other outcomes.
 * Both read the availability already in the report, so the caller has to set it beforehand. The
 * failure-prediction decoder hands its tail to the SMART data decoder, whose result the threshold
 * decoder needs to pick its entries. No state is kept between calls.
 */
#include "engine/storage/health_decode.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <numeric>

#include "base/decimal.h"

namespace kld::engine {
namespace {

using kld::base::Bytes;

bool all_equal(Bytes b, std::uint8_t v) {
  return std::all_of(b.begin(), b.end(), [v](std::uint8_t x) { return x == v; });
}

// The 0u start makes the sum unsigned: 512 bytes of 255 add up to 130560, so it cannot wrap before
// the modulo is taken.
bool sums_to_zero(Bytes b) { return std::accumulate(b.begin(), b.end(), 0u) % 256 == 0; }

// A 128-bit little-endian counter at `off` of a checked 512-byte log.
struct Counter {
  std::uint64_t low = 0, high = 0;
  // Both halves must be all ones, which is 2^128 - 1, the largest value the counter can hold.
  bool saturated() const { return low == ~std::uint64_t{0} && high == ~std::uint64_t{0}; }
  bool zero() const { return low == 0 && high == 0; }
  // The high half is passed first, the reverse of the order of the fields.
  std::string text() const { return kld::base::u128_decimal(high, low); }
};

// The slot table starts at byte 2, behind the revision, and ends before byte 2 + 30 * 12 = 362.
// Data and threshold pages share this layout.
constexpr std::size_t SMART_SLOTS = 30;
constexpr std::size_t SLOT_BYTES = 12;

// The revision of a SMART page that may be read at all: 512 bytes summing to
// 0 modulo 256, revision neither 0 nor 0xFFFF.
std::optional<std::uint16_t> page_revision(Bytes page) {
  auto f = kld::base::fixed<SMART_PAGE_BYTES>(page);
  if (!f || page.size() != SMART_PAGE_BYTES || !sums_to_zero(page)) return std::nullopt;
  const std::uint16_t revision = f->le16<0>();
  // The checksum alone lets both fillers through: 512 zeros sum to 0, and 512 bytes of 0xFF sum to
  // 130560 = 510 * 256. Their revisions, 0 and 0xFFFF, are what refuses them.
  if (revision == 0 || revision == 0xFFFF) return std::nullopt;
  return revision;
}

// A warning beats the fallback, so this has to run after the last add_health_warning call.
void finish_assessment(DriveHealthReport& report, HealthAssessment fallback) {
  report.assessment = report.warnings.empty() ? fallback : HealthAssessment::WarningReported;
}

std::optional<std::string> ata_standard(std::uint16_t word80) {
  // Runs from the highest bit to the lowest, so the first hit is the newest standard claimed.
  // 0x07F0 has bits 4 to 10 set and gives "ACS-3"; 0x000E has no bit from the table and gives
  // none.
  static constexpr std::array<std::pair<int, std::string_view>, 9> BITS = {{
      {12, "ACS-5"},
      {11, "ACS-4"},
      {10, "ACS-3"},
      {9, "ACS-2"},
      {8, "ATA8-ACS"},
      {7, "ATA/ATAPI-7"},
      {6, "ATA/ATAPI-6"},
      {5, "ATA/ATAPI-5"},
      {4, "ATA/ATAPI-4"},
  }};
  if (word80 == 0 || word80 == 0xFFFF) return std::nullopt;
  for (const auto& [bit, text] : BITS)
    if (word80 & (1u << bit)) return std::string(text);
  return std::nullopt;
}

std::optional<AtaIdentity> decode_ata_identify(Bytes data) {
  auto f = kld::base::fixed<ATA_IDENTIFY_BYTES>(data);
  if (!f) return std::nullopt;
  kld::base::ByteReader r(data);
  // Identify data is addressed in 16-bit words, so word 217 is read at byte 434.
  auto word = [&](std::size_t n) { return r.le16(2 * n); };
  const std::uint16_t w0 = word(0);
  // A set bit 15 in word 0 marks a device that is not a plain ATA disk.
  if (w0 == 0 || (w0 & 0x8000) != 0) return std::nullopt;
  // The checksum counts only when byte 510 carries the signature 0xA5; data without it is accepted
  // unsummed.
  if (f->u8<510>() == 0xA5 && !sums_to_zero(data)) return std::nullopt;
  AtaIdentity id;
  id.standard = ata_standard(word(80));
  const std::uint16_t w76 = word(76);
  if (w76 != 0 && w76 != 0xFFFF) {
    // Bits 1 to 3 each stand for one supported speed, so the search goes from the fastest down and
    // stops. 0x010E has bits 1, 2, 3 and 8: generation 3, with NCQ.
    for (std::uint8_t gen : {3, 2, 1})
      if (w76 & (1u << gen)) {
        id.sata_max = gen;
        break;
      }
    id.ncq_supported = (w76 & (1u << 8)) != 0;
  }
  const std::uint16_t w77 = word(77);
  if (w77 != 0xFFFF) {
    // Bits 1 to 3 are a number here, not flags: 0x0006 gives 3. A result of 0 or above 3 leaves
    // the field empty.
    const std::uint8_t gen = static_cast<std::uint8_t>((w77 >> 1) & 0x7);
    if (gen >= 1 && gen <= 3) id.sata_current = gen;
  }
  const std::uint16_t w82 = word(82), w83 = word(83);
  // The top two bits of word 83 must read 01 before the feature bits of word 82 are believed;
  // otherwise both fields stay empty, which differs from false.
  if ((w83 & 0xC000) == 0x4000 && w82 != 0xFFFF) {
    id.smart_supported = (w82 & 1u) != 0;
    id.write_cache_supported = (w82 & (1u << 5)) != 0;
  }
  const std::uint16_t w169 = word(169);
  if (w169 != 0xFFFF) id.trim_supported = (w169 & 1u) != 0;
  const std::uint16_t w217 = word(217);
  // A rate of 1 means a medium that does not rotate, so it falls outside the range and gives no
  // speed.
  if (w217 >= 1025 && w217 <= 65534) id.rotation_rpm = w217;
  if (!r.ok()) return std::nullopt;
  return id;
}

std::optional<AtaIdentity> decode_nvme_identify(Bytes data) {
  auto f = kld::base::fixed<NVME_IDENTIFY_BYTES>(data);
  if (!f) return std::nullopt;
  const std::uint16_t vid = f->le16<0>();
  const std::uint32_t ver = f->le32<80>();
  const std::uint32_t nn = f->le32<516>();
  const std::uint16_t oncs = f->le16<520>();
  const std::uint8_t vwc = f->u8<525>();
  if (vid == 0 || vid == 0xFFFF || nn == 0) return std::nullopt;
  AtaIdentity id;
  // The major version is in the upper 16 bits, then one byte each for the minor and the third
  // number: 0x00010400 gives "NVMe 1.4.0". Major 0 leaves the standard empty without refusing the
  // data.
  const std::uint32_t major = ver >> 16;
  if (major >= 1 && major <= 255)
    id.standard = "NVMe " + std::to_string(major) + "." + std::to_string((ver >> 8) & 0xFF) + "." +
                  std::to_string(ver & 0xFF);
  if (oncs != 0xFFFF) id.trim_supported = (oncs & (1u << 2)) != 0;
  if (vwc != 0xFF) id.write_cache_supported = (vwc & 1u) != 0;
  // Set without testing a byte, as the health log is a mandatory part of NVMe.
  id.smart_supported = true;
  return id;
}

}  // namespace

std::expected<void, HealthAvailability> decode_nvme_health_log(Bytes log,
                                                               DriveHealthReport& report) {
  auto f = kld::base::fixed<NVME_HEALTH_LOG_BYTES>(log);
  // Comes before the first write to the report, so a refused log leaves it as it was.
  if (!f || log.size() != NVME_HEALTH_LOG_BYTES || all_equal(log, 0) || all_equal(log, 0xFF))
    return std::unexpected(HealthAvailability::Malformed);
  NvmeHealthInfo info;
  info.critical_warning = f->u8<0>();
  const std::uint16_t temperature = f->le16<1>();
  const std::uint8_t spare = f->u8<3>();
  const std::uint8_t threshold = f->u8<4>();
  info.percentage_used = f->u8<5>();
  if (temperature == 0 || temperature == 0xFFFF) {
    report.limitations.push_back(HealthLimitation::TemperatureUnavailable);
  } else {
    info.temperature_kelvin = temperature;
  }
  if (spare > 100) {
    report.limitations.push_back(HealthLimitation::SpareUnavailable);
  } else {
    info.available_spare_percent = spare;
  }
  if (threshold > 100) {
    report.limitations.push_back(HealthLimitation::SpareThresholdUnavailable);
  } else {
    info.spare_threshold_percent = threshold;
  }
  // The index is the bit number in the critical-warning byte, so the order of the entries must not
  // change.
  static constexpr std::array<HealthWarning, 5> CRITICAL_BITS = {
      HealthWarning::SpareBelowThreshold, HealthWarning::TemperatureThreshold,
      HealthWarning::ReliabilityDegraded, HealthWarning::MediaReadOnly,
      HealthWarning::VolatileBackupFailed};
  for (std::size_t bit = 0; bit < CRITICAL_BITS.size(); ++bit)
    if (info.critical_warning & (1u << bit)) add_health_warning(report, CRITICAL_BITS[bit]);
  // A value of 32 or more has a bit above the five known ones. 0x21 is bit 0 plus bit 5 and raises
  // both the spare warning and this one.
  if (info.critical_warning >= 32) {
    add_health_warning(report, HealthWarning::UnrecognizedCriticalWarning);
    report.limitations.push_back(HealthLimitation::UnrecognizedCriticalBits);
  }
  // An unusable percentage must not be compared, hence the two range tests. Bit 0 may have raised
  // the same warning already; keeping it single is left to add_health_warning. Equal values raise
  // nothing.
  if (spare <= 100 && threshold <= 100 && spare < threshold)
    add_health_warning(report, HealthWarning::SpareBelowThreshold);
  // The estimate may run past 100, so it is kept as read, up to 255.
  if (info.percentage_used >= 100)
    add_health_warning(report, HealthWarning::EnduranceEstimateConsumed);

  // Ten counters of 16 bytes from byte 32 on; the last one ends before byte 192.
  std::array<Counter, 10> counters;
  kld::base::ByteReader r(log);
  for (std::size_t i = 0; i < counters.size(); ++i) {
    counters[i].low = r.le64(32 + 16 * i);
    counters[i].high = r.le64(32 + 16 * i + 8);
  }
  if (!r.ok()) return std::unexpected(HealthAvailability::Malformed);
  // Index 8 is the media error count at byte 160. Both halves are tested, as a count of 2^64 has a
  // low half of 0.
  if (!counters[8].zero()) add_health_warning(report, HealthWarning::HistoricalMediaErrors);
  if (std::any_of(counters.begin(), counters.end(), [](const Counter& c) { return c.saturated(); }))
    report.limitations.push_back(HealthLimitation::CounterMaximumReported);
  // Must follow the order of the counters in the log, because texts and counters are paired by
  // index.
  std::string* texts[] = {
      &info.data_units_read,     &info.data_units_written,      &info.host_read_commands,
      &info.host_write_commands, &info.controller_busy_minutes, &info.power_cycles,
      &info.power_on_hours,      &info.unsafe_shutdowns,        &info.media_errors,
      &info.error_log_entries};
  for (std::size_t i = 0; i < counters.size(); ++i) *texts[i] = counters[i].text();
  report.nvme = std::move(info);

  HealthAssessment fallback;
  // Limitations present on entry count too, since this decoder appends to the list. One is enough
  // to lower the availability to Partial.
  if (!report.limitations.empty()) {
    report.availability = HealthAvailability::Partial;
    fallback = HealthAssessment::Unknown;
  } else {
    fallback = report.availability == HealthAvailability::Observed
                   ? HealthAssessment::NoWarningReported
                   : HealthAssessment::Unknown;
  }
  finish_assessment(report, fallback);
  return {};
}

std::expected<void, HealthAvailability> decode_failure_prediction(Bytes reply,
                                                                  DriveHealthReport& report) {
  auto f = kld::base::fixed<FAILURE_PREDICTION_BYTES>(reply);
  // Only the 0xFF filler is refused. An all-zero reply passes as "no failure predicted", with its
  // page then rejected for revision 0.
  if (!f || reply.size() != FAILURE_PREDICTION_BYTES || all_equal(reply, 0xFF))
    return std::unexpected(HealthAvailability::Malformed);
  const bool predicted = f->le32<0>() != 0;
  report.predicted_failure = predicted;
  // A USB disk counts as ATA only once its identity is in the report, so the identify data has to
  // be decoded before this call.
  const bool ata_family = report.bus == BusKind::Ata || report.bus == BusKind::Sata ||
                          (report.bus == BusKind::Usb && report.protocol.has_value());
  report.ata = ata_family ? decode_smart_data_page(reply.subspan(4)) : std::nullopt;
  // Replaces the list, unlike the log decoder, so earlier limitations are dropped.
  report.limitations = {HealthLimitation::DriverReportedOnly};
  if (report.ata) {
    report.limitations.push_back(HealthLimitation::AtaAttributeMeaningsVendorSpecific);
    report.limitations.push_back(HealthLimitation::AtaThresholdsUnavailable);
  } else {
    report.limitations.push_back(HealthLimitation::VendorSpecificAttributesNotDecoded);
  }
  if (predicted) add_health_warning(report, HealthWarning::FailurePredicted);
  // This list is never empty, so limitations do not lower the availability here; only its value on
  // entry decides.
  finish_assessment(report, report.availability == HealthAvailability::Observed
                                ? HealthAssessment::NoWarningReported
                                : HealthAssessment::Unknown);
  return {};
}

std::optional<AtaSmartData> decode_smart_data_page(Bytes page) {
  auto revision = page_revision(page);
  if (!revision) return std::nullopt;
  AtaSmartData data;
  data.revision = *revision;
  std::bitset<256> seen;
  kld::base::ByteReader r(page);
  for (std::size_t slot = 0; slot < SMART_SLOTS; ++slot) {
    const std::size_t at = 2 + slot * SLOT_BYTES;
    const std::uint8_t id = r.u8(at);
    if (id == 0) {
      // An empty slot is empty all through; anything else is not a page.
      if (!all_equal(r.bytes(at + 1, SLOT_BYTES - 1), 0)) return std::nullopt;
      continue;
    }
    // One bad or repeated id refuses the whole page, including the attributes already collected.
    if (id == 255 || seen.test(id)) return std::nullopt;
    seen.set(id);
    AtaAttribute a;
    a.id = id;
    a.flags = r.le16(at + 1);
    a.current = r.u8(at + 3);
    a.worst = r.u8(at + 4);
    // The raw value is 48 bits wide: four low bytes, then two high ones. The upper part is widened
    // before the shift, as shifting a 32-bit int by 32 is undefined.
    const std::uint64_t raw = std::uint64_t{r.le32(at + 5)} | (std::uint64_t{r.le16(at + 9)} << 32);
    a.raw = std::to_string(raw);
    data.attributes.push_back(std::move(a));
  }
  if (!r.ok() || data.attributes.empty()) return std::nullopt;
  std::sort(data.attributes.begin(), data.attributes.end(),
            [](const AtaAttribute& x, const AtaAttribute& y) { return x.id < y.id; });
  return data;
}

std::optional<std::vector<AtaThreshold>> decode_smart_threshold_page(
    Bytes page, const std::optional<AtaSmartData>& data) {
  if (!data || !page_revision(page)) return std::nullopt;
  std::vector<AtaThreshold> out;
  std::bitset<256> seen;
  kld::base::ByteReader r(page);
  for (std::size_t slot = 0; slot < SMART_SLOTS; ++slot) {
    const std::size_t at = 2 + slot * SLOT_BYTES;
    const std::uint8_t id = r.u8(at);
    // An empty slot is skipped without looking at its other bytes, which is looser than in the
    // data page.
    if (id == 0) continue;
    if (id == 255 || seen.test(id)) return std::nullopt;
    seen.set(id);
    const std::uint8_t value = r.u8(at + 1);
    // 254 and 255 are passed over, but the id is already marked as seen, so a second entry for it
    // still refuses the page.
    if (value > 253) continue;
    const bool present = std::any_of(data->attributes.begin(), data->attributes.end(),
                                     [id](const AtaAttribute& a) { return a.id == id; });
    if (present) out.push_back({id, value});
  }
  // A page with no usable threshold gives none, not an empty list.
  if (!r.ok() || out.empty()) return std::nullopt;
  std::sort(out.begin(), out.end(),
            [](const AtaThreshold& x, const AtaThreshold& y) { return x.id < y.id; });
  return out;
}

std::optional<AtaIdentity> decode_identify_data(Bytes data, IdentifyKind kind) {
  const std::size_t size = kind == IdentifyKind::Ata ? ATA_IDENTIFY_BYTES : NVME_IDENTIFY_BYTES;
  // Size and filler are tested for both kinds here; the two decoders behind it rely on that for
  // the exact length.
  if (data.size() != size || all_equal(data, 0) || all_equal(data, 0xFF)) return std::nullopt;
  return kind == IdentifyKind::Ata ? decode_ata_identify(data) : decode_nvme_identify(data);
}

}  // namespace kld::engine
