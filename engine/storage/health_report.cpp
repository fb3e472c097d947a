/*
 * Writes a drive health report and its nested records as compact JSON, straight into the output
 * with no tree in between. Each record encoder opens a Members object, which supplies the braces
 * and commas, and then writes one value after each key; nested records do the same in the place of
 * a value. Keys appear in the order of the statements, so moving a line changes the output. Absent
 * values are written as null, except the protocol and windows blocks, whose keys are left out.
 */
#include "engine/storage/health_report.h"

#include <algorithm>

namespace kld::engine {
namespace {

// Members of one object: the first without a leading comma.
class Members {
 public:
  explicit Members(JsonOut& o) : o_(o) { o_.raw("{"); }
  // The brace is written when the encoder's scope ends, so a nested object closes before its
  // parent writes the next key.
  ~Members() { o_.raw("}"); }
  // A copy would write a second closing brace.
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;
  // Returns the output right after the colon. The caller must write exactly one value there before
  // asking for the next key.
  JsonOut& key(std::string_view k) {
    if (!first_) o_.raw(",");
    first_ = false;
    return o_.string(k).raw(":");
  }

 private:
  JsonOut& o_;
  bool first_ = true;
};

// Tests presence, not value: 0 is written as 0 and only an absent number as null. Going through
// u64 also keeps 8-bit fields from being taken for characters.
template <class T>
void opt_number(JsonOut& o, const std::optional<T>& v) {
  if (v) {
    o.u64(*v);
  } else {
    o.null();
  }
}

// The enumerator's number is the index into the table, so the texts must stand in the order of the
// enumerators and v must be below N.
template <class E, std::size_t N>
void enum_text(JsonOut& o, E v, const std::array<std::string_view, N>& texts) {
  o.string(texts[static_cast<std::size_t>(v)]);
}

// Commas go before each item but the first; an empty vector gives "[]", not null.
template <class T, class F>
void list(JsonOut& o, const std::vector<T>& items, F&& each) {
  o.raw("[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) o.raw(",");
    each(o, items[i]);
  }
  o.raw("]");
}

}  // namespace

// Fields not set here keep the defaults of the struct, so changing a default there changes this
// report too.
DriveHealthReport empty_drive_health_report(std::uint32_t disk_number,
                                            HealthAvailability availability) {
  DriveHealthReport r;
  r.disk_number = disk_number;
  r.availability = availability;
  return r;
}

// Warnings keep the order in which they were first added; a repeat neither moves nor doubles an
// entry.
void add_health_warning(DriveHealthReport& report, HealthWarning warning) {
  if (std::find(report.warnings.begin(), report.warnings.end(), warning) == report.warnings.end())
    report.warnings.push_back(warning);
}

void encode_health_availability(JsonOut& o, HealthAvailability v) {
  enum_text(o, v, HEALTH_AVAILABILITY_TEXTS);
}
void encode_health_warning(JsonOut& o, HealthWarning v) { enum_text(o, v, HEALTH_WARNING_TEXTS); }
void encode_health_limitation(JsonOut& o, HealthLimitation v) {
  enum_text(o, v, HEALTH_LIMITATION_TEXTS);
}

void encode_nvme_health_info(JsonOut& o, const NvmeHealthInfo& v) {
  Members m(o);
  m.key("critical_warning").u64(v.critical_warning);
  opt_number(m.key("temperature_kelvin"), v.temperature_kelvin);
  opt_number(m.key("available_spare_percent"), v.available_spare_percent);
  opt_number(m.key("spare_threshold_percent"), v.spare_threshold_percent);
  m.key("percentage_used").u64(v.percentage_used);
  // The counters are texts because a 128-bit value can exceed what u64 can write.
  m.key("data_units_read").string(v.data_units_read);
  m.key("data_units_written").string(v.data_units_written);
  m.key("host_read_commands").string(v.host_read_commands);
  m.key("host_write_commands").string(v.host_write_commands);
  m.key("controller_busy_minutes").string(v.controller_busy_minutes);
  m.key("power_cycles").string(v.power_cycles);
  m.key("power_on_hours").string(v.power_on_hours);
  m.key("unsafe_shutdowns").string(v.unsafe_shutdowns);
  m.key("media_errors").string(v.media_errors);
  m.key("error_log_entries").string(v.error_log_entries);
}

void encode_ata_attribute(JsonOut& o, const AtaAttribute& v) {
  Members m(o);
  m.key("id").u64(v.id);
  m.key("flags").u64(v.flags);
  m.key("current").u64(v.current);
  m.key("worst").u64(v.worst);
  m.key("raw").string(v.raw);
}

void encode_ata_smart_data(JsonOut& o, const AtaSmartData& v) {
  Members m(o);
  m.key("revision").u64(v.revision);
  list(m.key("attributes"), v.attributes, encode_ata_attribute);
}

void encode_ata_threshold(JsonOut& o, const AtaThreshold& v) {
  Members m(o);
  m.key("id").u64(v.id);
  m.key("value").u64(v.value);
}

// All eight keys are written even when nothing is known, with null for unknown; a false flag is
// therefore a real answer.
void encode_ata_identity(JsonOut& o, const AtaIdentity& v) {
  Members m(o);
  m.key("standard").opt_string(v.standard);
  opt_number(m.key("sata_current"), v.sata_current);
  opt_number(m.key("sata_max"), v.sata_max);
  m.key("trim_supported").opt_bool(v.trim_supported);
  m.key("ncq_supported").opt_bool(v.ncq_supported);
  m.key("smart_supported").opt_bool(v.smart_supported);
  m.key("write_cache_supported").opt_bool(v.write_cache_supported);
  opt_number(m.key("rotation_rpm"), v.rotation_rpm);
}

// Temperatures and wear are small numbers, but the counts are texts: a 64-bit count can pass 2^53,
// beyond which readers that parse numbers as doubles lose digits.
void encode_reliability_counters(JsonOut& o, const ReliabilityCounters& v) {
  Members m(o);
  opt_number(m.key("temperature"), v.temperature);
  opt_number(m.key("temperature_max"), v.temperature_max);
  opt_number(m.key("wear"), v.wear);
  m.key("power_on_hours").opt_string(v.power_on_hours);
  m.key("start_stop_cycles").opt_string(v.start_stop_cycles);
  m.key("read_errors").opt_string(v.read_errors);
  m.key("read_uncorrected").opt_string(v.read_uncorrected);
  m.key("write_errors").opt_string(v.write_errors);
  m.key("write_uncorrected").opt_string(v.write_uncorrected);
}

void encode_windows_health(JsonOut& o, const WindowsHealth& v) {
  Members m(o);
  if (v.status) {
    enum_text(m.key("status"), *v.status, WINDOWS_HEALTH_STATUS_TEXTS);
  } else {
    m.key("status").null();
  }
  m.key("predicted_failure").opt_bool(v.predicted_failure);
  // The counters are not optional, so this object is present even when each member in it is null.
  encode_reliability_counters(m.key("counters"), v.counters);
  if (v.ata) {
    encode_ata_smart_data(m.key("ata"), *v.ata);
  } else {
    m.key("ata").null();
  }
  list(m.key("thresholds"), v.thresholds, encode_ata_threshold);
}

void encode_drive_health_report(JsonOut& o, const DriveHealthReport& r) {
  Members m(o);
  m.key("schema").u64(r.schema);
  m.key("disk_number").u64(r.disk_number);
  encode_bus_kind(m.key("bus"), r.bus);
  // The key is asked for once in whichever branch runs; asking before the test and again inside
  // would write it twice.
  if (r.method) {
    enum_text(m.key("method"), *r.method, HEALTH_METHOD_TEXTS);
  } else {
    m.key("method").null();
  }
  encode_health_availability(m.key("availability"), r.availability);
  enum_text(m.key("assessment"), r.assessment, HEALTH_ASSESSMENT_TEXTS);
  list(m.key("warnings"), r.warnings, encode_health_warning);
  list(m.key("limitations"), r.limitations, encode_health_limitation);
  if (r.nvme) {
    encode_nvme_health_info(m.key("nvme"), *r.nvme);
  } else {
    m.key("nvme").null();
  }
  if (r.ata) {
    encode_ata_smart_data(m.key("ata"), *r.ata);
  } else {
    m.key("ata").null();
  }
  // Unlike nvme and ata above, these two keys vanish when their block is absent. Readers must
  // treat a missing key as no data.
  if (r.protocol) encode_ata_identity(m.key("protocol"), *r.protocol);
  if (r.windows) encode_windows_health(m.key("windows"), *r.windows);
  m.key("predicted_failure").opt_bool(r.predicted_failure);
  opt_number(m.key("os_error"), r.os_error);
  m.key("completed_queries").u64(r.completed_queries);
}

}  // namespace kld::engine
