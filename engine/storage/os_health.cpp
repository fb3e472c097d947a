/*
 * Gets the health readings of one disk as a JSON document and accepts them only if the document
 * names the disk that was asked for. query_disk_health runs a reader on its own thread, waits for
 * it up to a deadline, and passes the text to parse_disk_health_json, which checks the identity
 * and drops unusable readings. system_disk_health_probe makes a reader that fills such a document
 * from hwmon files and the ATA threshold page. The document is the only thing that passes between
 * reader and parser, so the keys and size checks on both sides have to agree. Failures end in an
 * empty optional, not in an error text.
 */
#include "engine/storage/os_health.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_values.h"
#include "engine/json/json_writer.h"
#include "engine/storage/health_decode.h"
#include "zephrin/device/descriptor.h"

namespace kld::engine {
namespace {

// The values index BUS_NAMES in the probe, and USB_CLASS serves as the upper bound in the range
// checks. A new class has to extend both.
constexpr std::uint8_t NVME_CLASS = 0, ATA_CLASS = 1, SCSI_CLASS = 2, USB_CLASS = 3;

// What the document said, before the checks against the identity.
struct Probe {
  // An unset field means that the key was absent or null; the parser does not tell the two apart.
  std::optional<std::uint32_t> number;
  std::optional<std::string> serial;
  std::optional<std::string> bus;
  std::optional<WindowsHealthStatus> status;
  std::optional<bool> predicted_failure;
  ReliabilityCounters counters;
  std::optional<std::string> ata_page;
  std::optional<std::string> threshold_page;
};

// Reads a value that may be null. Null succeeds and leaves out as it was, a value is moved into
// out, and a failed read returns false with out untouched.
template <typename T, typename F>
bool read_nullable(JsonReader& r, std::optional<T>& out, F&& read) {
  auto t = r.peek_token();
  if (!t) return false;
  if (*t == JsonToken::Null) return r.read_null().has_value();
  auto v = read(r);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// Every key of an object at most once; false on any error.
template <typename F>
bool read_object(JsonReader& r, F&& member) {
  auto t = r.peek_token();
  if (!t || *t != JsonToken::Object || !r.begin_object()) return false;
  std::vector<std::string> seen;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return false;
    // The outer optional is empty on a syntax error, the inner one at the end of the object.
    if (!*key) return true;
    std::string k(**key);
    // A repeated key fails the object, so a second "serial" cannot overrule the one seen first.
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) return false;
    seen.push_back(k);
    // The callback has to consume the value of its key, also for keys it does not know, or the
    // next key could not be read.
    if (!member(k)) return false;
  }
}

// The long counters come as decimal strings and the small readings as numbers. The object itself
// may be left out, but it may not be null, since read_object accepts only an object.
bool read_counters(JsonReader& r, ReliabilityCounters& c) {
  return read_object(r, [&](const std::string& k) {
    // Temperatures and wear: 0 to 255, else the whole answer is unreadable.
    if (k == "temperature") return read_nullable(r, c.temperature, json_read_u8);
    if (k == "temperature_max") return read_nullable(r, c.temperature_max, json_read_u8);
    if (k == "wear") return read_nullable(r, c.wear, json_read_u8);
    std::optional<std::string>* text = k == "power_on_hours"      ? &c.power_on_hours
                                       : k == "start_stop_cycles" ? &c.start_stop_cycles
                                       : k == "read_errors"       ? &c.read_errors
                                       : k == "read_uncorrected"  ? &c.read_uncorrected
                                       : k == "write_errors"      ? &c.write_errors
                                       : k == "write_uncorrected" ? &c.write_uncorrected
                                                                  : nullptr;
    if (text) return read_nullable(r, *text, json_read_string);
    return r.skip_value().has_value();
  });
}

std::optional<Probe> read_probe(std::string_view text) {
  JsonReader r(text);
  Probe p;
  const bool ok = read_object(r, [&](const std::string& k) {
    if (k == "number") return read_nullable(r, p.number, json_read_u32);
    if (k == "serial") return read_nullable(r, p.serial, json_read_string);
    if (k == "bus") return read_nullable(r, p.bus, json_read_string);
    if (k == "status") return read_nullable(r, p.status, read_disk_health_status);
    if (k == "predicted_failure") return read_nullable(r, p.predicted_failure, json_read_bool);
    if (k == "counters") return read_counters(r, p.counters);
    if (k == "ata_page") return read_nullable(r, p.ata_page, json_read_string);
    if (k == "threshold_page") return read_nullable(r, p.threshold_page, json_read_string);
    return r.skip_value().has_value();
  });
  // Reading the object is not enough: finish() has to succeed after it too.
  if (!ok || !r.finish()) return std::nullopt;
  return p;
}

// Clears a counter that is not in canonical form and leaves the rest of the answer standing,
// unlike a temperature out of range, which fails the whole document.
void keep_canonical(std::optional<std::string>& counter) {
  if (counter && !canonical_counter_text(*counter)) counter.reset();
}

// 0 and 255 are what a disk without a sensor or a rating reports: no reading.
void drop_placeholder_readings(ReliabilityCounters& c) {
  for (auto* v : {&c.temperature, &c.temperature_max})
    if (*v && (**v == 0 || **v == 255)) v->reset();
  // A wear of 0 is kept as a reading; only 255 is dropped.
  if (c.wear && *c.wear == 255) c.wear.reset();
}

// Text that is not base64, or a page of another size, counts as no page and does not fail the
// document.
std::optional<std::vector<std::uint8_t>> page_bytes(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto bytes = kld::base::decode_base64(*text);
  if (!bytes || bytes->size() != SMART_PAGE_BYTES) return std::nullopt;
  return bytes;
}

// Compares the revision and the attribute ids place by place, so the same ids in another order do
// not match. The values are ignored, as they may change between two reads.
bool same_attribute_layout(const AtaSmartData& a, const AtaSmartData& b) {
  if (a.revision != b.revision || a.attributes.size() != b.attributes.size()) return false;
  for (std::size_t i = 0; i < a.attributes.size(); ++i)
    if (a.attributes[i].id != b.attributes[i].id) return false;
  return true;
}

}  // namespace

// Folds ASCII letters by hand, so the locale has no say, and then needs an exact match: "Sata"
// gives ATA_CLASS, while a name with a space after it gives nothing.
std::optional<std::uint8_t> bus_class_of_probe_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  struct Name {
    std::string_view text;
    std::uint8_t bus_class;
  };
  static constexpr std::array<Name, 9> NAMES = {{{"NVME", NVME_CLASS},
                                                 {"ATA", ATA_CLASS},
                                                 {"SATA", ATA_CLASS},
                                                 {"ATAPI", ATA_CLASS},
                                                 {"SCSI", SCSI_CLASS},
                                                 {"ISCSI", SCSI_CLASS},
                                                 {"RAID", SCSI_CLASS},
                                                 {"SAS", SCSI_CLASS},
                                                 {"USB", USB_CLASS}}};
  for (const auto& n : NAMES)
    if (upper == n.text) return n.bus_class;
  return std::nullopt;
}

bool canonical_counter_text(std::string_view text) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // Refuses an empty text, a sign, trailing characters, a value too big for 64 bits, and the
  // highest 64-bit value itself.
  if (ec != std::errc{} || p != end || v == ~std::uint64_t{0}) return false;
  // Printing the number again catches leading zeros: "007" reads as 7, prints as "7" and is
  // refused, while "0" passes.
  return std::to_string(v) == text;
}

std::optional<WindowsHealth> parse_disk_health_json(kld::base::Bytes answer,
                                                    const HealthDiskIdentity& identity,
                                                    const std::optional<AtaSmartData>& device) {
  if (answer.size() > MAX_DISK_HEALTH_PROBE_BYTES) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
  // A byte-order mark is not part of the document's form.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto probe = read_probe(text);
  if (!probe) return std::nullopt;
  // Number, serial and bus are all required. Without them the readings could not be tied to the
  // disk the caller means.
  if (!probe->number || *probe->number != identity.disk || !probe->serial ||
      !hash_disk_serial(identity, *probe->serial) || !probe->bus)
    return std::nullopt;
  const auto bus_class = bus_class_of_probe_name(*probe->bus);
  // Classes are compared, not names, so an answer of "SATA" fits an identity of the ATA class.
  if (!bus_class || *bus_class != identity.bus_class) return std::nullopt;

  WindowsHealth out;
  out.status = probe->status;
  out.predicted_failure = probe->predicted_failure;
  out.counters = probe->counters;
  for (auto* c : {&out.counters.power_on_hours, &out.counters.start_stop_cycles,
                  &out.counters.read_errors, &out.counters.read_uncorrected,
                  &out.counters.write_errors, &out.counters.write_uncorrected})
    keep_canonical(*c);
  drop_placeholder_readings(out.counters);

  if (*bus_class == ATA_CLASS || *bus_class == USB_CLASS) {
    if (auto page = page_bytes(probe->ata_page)) out.ata = decode_smart_data_page(*page);
    if (auto page = page_bytes(probe->threshold_page)) {
      // Thresholds are decoded against the page of this answer if it has one, else against the
      // data the caller read from the device. With neither, the threshold page is left unused.
      const auto& against = out.ata ? out.ata : device;
      if (against)
        if (auto list = decode_smart_threshold_page(*page, against)) out.thresholds = *list;
    }
    // Over USB the attribute page is kept only together with thresholds. On the other branch, a
    // page whose layout differs from the device's own data loses its thresholds but stays itself.
    if (*bus_class == USB_CLASS && out.thresholds.empty()) {
      out.ata.reset();
    } else if (out.ata && device && !same_attribute_layout(*out.ata, *device)) {
      out.thresholds.clear();
    }
  }

  const auto& c = out.counters;
  const bool any_counter = c.temperature || c.temperature_max || c.wear || c.power_on_hours ||
                           c.start_stop_cycles || c.read_errors || c.read_uncorrected ||
                           c.write_errors || c.write_uncorrected;
  // A matching identity alone is no result. An answer whose single reading was a temperature of
  // 255 has lost it by now and ends here.
  if (!out.status && !out.predicted_failure && !any_counter && !out.ata && out.thresholds.empty())
    return std::nullopt;
  return out;
}

std::optional<WindowsHealth> query_disk_health(const HealthDiskIdentity& identity,
                                               const std::optional<AtaSmartData>& device,
                                               const ScanControl& control,
                                               const DiskHealthProbeReader& reader,
                                               DiskHealthQueryOptions options) {
  // Nothing is started for a class beyond USB, a scan already stopped or an empty reader.
  if (identity.bus_class > USB_CLASS || control.is_stopped() || !reader) return std::nullopt;
  // Shared with the reader, which may outlive this call once abandoned.
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::string> document;
    std::atomic<bool> abandoned{false};
  };
  auto state = std::make_shared<State>();
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  try {
    // Reader and identity are copied into the thread, because it is detached and may run on after
    // the caller's references are gone.
    std::thread([state, reader, identity] {
      std::optional<std::string> doc;
      try {
        // Runs without the lock, so the waiting side can go on checking for a stop and the
        // deadline.
        doc = reader(identity, state->abandoned);
      } catch (...) {
        // An exception that left the thread function would end the process, so it becomes a
        // missing document.
        doc.reset();
      }
      std::lock_guard lock(state->mutex);
      state->document = std::move(doc);
      state->done = true;
      state->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // Declared after state, so the mutex is unlocked before this call gives up its share of the
  // state.
  std::unique_lock lock(state->mutex);
  while (!state->done) {
    // A stop does not signal the condition variable, so the wait ends at least once per poll
    // interval to look. The deadline may be passed by about one interval.
    if (control.is_stopped() || std::chrono::steady_clock::now() >= deadline) {
      state->abandoned = true;
      return std::nullopt;
    }
    state->done_cv.wait_for(lock, options.poll);
  }
  // A stop that came while the reader was finishing still discards its document.
  if (control.is_stopped() || !state->document) return std::nullopt;
  const std::string& doc = *state->document;
  return parse_disk_health_json(
      kld::base::Bytes(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()), identity,
      device);
}

// The text is in thousandths of a degree and the fraction is cut: "45500" gives 45. "999" becomes
// 0 and is refused, as are negative values and 255 or more. A trailing newline would be refused
// too, so read_hwmon_attribute strips it.
std::optional<std::uint8_t> hwmon_degrees(std::string_view text) {
  std::int64_t milli = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, milli);
  if (text.empty() || ec != std::errc{} || p != end) return std::nullopt;
  const std::int64_t degrees = milli / 1000;
  if (degrees <= 0 || degrees >= 255) return std::nullopt;
  return static_cast<std::uint8_t>(degrees);
}

namespace {

namespace pf = kld::platform;
namespace fs = std::filesystem;

// What has to be the same before and after the readings are taken; the defaulted comparison covers
// all four fields.
struct SeenDisk {
  std::uint32_t major = 0, minor = 0;
  std::optional<std::string> serial;
  std::uint8_t bus_class = NO_BUS_CLASS;
  bool operator==(const SeenDisk&) const = default;
};

// Lists the disks anew on each call, so that a second look can notice a disk that was replaced
// under the same number.
std::optional<std::pair<SeenDisk, pf::WholeDisk>> look_at_disk(const pf::SysfsRoots& roots,
                                                               std::uint32_t number) {
  for (auto& d : pf::list_whole_disks(roots)) {
    if (d.number != number) continue;
    const auto desc = zephrin::device::read_descriptor(roots, d);
    SeenDisk seen{d.major, d.minor, std::nullopt,
                  bus_class_of_bus_type(static_cast<std::uint32_t>(desc.bus_type))};
    if (desc.serial) seen.serial = clean_identity_text(*desc.serial);
    return std::pair{seen, d};
  }
  return std::nullopt;
}

// The first hwmon folder of the disk's device with a temperature input: the
// NVMe controller keeps it as device/hwmonN, drivetemp as device/hwmon/hwmonN.
std::optional<std::string> hwmon_dir(const pf::WholeDisk& disk) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const std::string& parent : {disk.sysfs_dir + "/device", disk.sysfs_dir + "/device/hwmon"}) {
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The length check skips the plain "hwmon" folder, which the second parent covers.
      if (name.starts_with("hwmon") && name.size() > 5 &&
          fs::exists(it->path() / "temp1_input", ec))
        found.push_back(it->path().string());
    }
    ec.clear();
  }
  if (found.empty()) return std::nullopt;
  // Directory order is not fixed, so sorting makes the choice repeatable. It goes by text:
  // "hwmon10" comes before "hwmon2".
  std::sort(found.begin(), found.end());
  return found.front();
}

// A cleaned identity text is printable ASCII, so its string always writes.
// A hwmon attribute by plain reads: its text without the trailing newline,
// at most 64 bytes.
std::optional<std::string> read_hwmon_attribute(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text = std::string();
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Text beyond 64 bytes is dropped whole, since a number cut short would still look valid. The
    // loop is left by break so that the descriptor gets closed below.
    if (n < 0 || text->size() + static_cast<std::size_t>(n) > sizeof buf) {
      text.reset();
      break;
    }
    if (n == 0) break;
    text->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

void append_json_string(std::string& out, std::string_view text) {
  auto t = json_text([&](JsonOut& o) { o.string(text); }, text.size() + 2);
  if (t) out += *t;
}

}  // namespace

DiskHealthProbeReader system_disk_health_probe(pf::SysfsRoots roots,
                                               std::shared_ptr<const pf::HealthIoctls> ioctls) {
  // Roots and ioctls are captured by value, since the reader may run on a thread that outlives its
  // maker.
  return [roots, ioctls](const HealthDiskIdentity& identity,
                         const std::atomic<bool>& abandoned) -> std::optional<std::string> {
    static constexpr std::array<std::string_view, 4> BUS_NAMES = {"NVMe", "ATA", "SCSI", "USB"};
    const auto before = look_at_disk(roots, identity.disk);
    // A class above USB_CLASS has no entry in BUS_NAMES, and without a serial the parser would
    // refuse the document anyway.
    if (!before || !before->first.serial || before->first.bus_class > USB_CLASS)
      return std::nullopt;
    std::optional<std::uint8_t> temperature, maximum;
    // Temperatures are optional: a missing folder or unreadable file is written as null.
    if (auto dir = hwmon_dir(before->second)) {
      if (auto t = read_hwmon_attribute(*dir + "/temp1_input")) temperature = hwmon_degrees(*t);
      if (auto t = read_hwmon_attribute(*dir + "/temp1_max")) maximum = hwmon_degrees(*t);
    }
    std::optional<std::string> thresholds;
    const auto bus_class = before->first.bus_class;
    if (!abandoned && (bus_class == ATA_CLASS || bus_class == USB_CLASS)) {
      const auto& whole = before->second;
      if (auto disk = pf::HealthDisk::open(whole.dev_path, whole.major, whole.minor, roots.sysfs)) {
        // The query can end early through the abandoned flag, and has its own deadline counted
        // from this point.
        auto page = disk->query(
            pf::HealthQuery::SmartThresholds, pf::HealthProtocol::Ata,
            [&abandoned] { return abandoned.load(); },
            std::chrono::steady_clock::now() + DISK_HEALTH_PROBE_DEADLINE, ioctls);
        if (page && page->size() == SMART_PAGE_BYTES) thresholds = kld::base::encode_base64(*page);
      }
    }
    if (abandoned) return std::nullopt;
    const auto after = look_at_disk(roots, identity.disk);
    // If the serial, device numbers or bus class changed in between, the readings may belong to
    // another disk, so none are reported.
    if (!after || after->first != before->first) return std::nullopt;
    std::string doc = "{\"number\":" + std::to_string(identity.disk) + ",\"serial\":";
    append_json_string(doc, *before->first.serial);
    doc += ",\"bus\":";
    append_json_string(doc, BUS_NAMES[before->first.bus_class]);
    doc += ",\"status\":null,\"predicted_failure\":null,\"counters\":{";
    auto reading = [](const std::optional<std::uint8_t>& v) {
      // to_string widens the byte to an int, so 45 is written as "45" and not as a character.
      return v ? std::to_string(*v) : std::string("null");
    };
    doc += "\"temperature\":" + reading(temperature) + ",\"temperature_max\":" + reading(maximum);
    doc += "},\"ata_page\":null,\"threshold_page\":";
    // Base64 text holds no character that JSON needs escaped, so plain quotes are enough.
    doc += thresholds ? "\"" + *thresholds + "\"" : std::string("null");
    doc += "}";
    return doc;
  };
}

}  // namespace kld::engine
