// The SMART pages and identify data as smartctl decodes the very same bytes,
// replayed to it through its own ioctl report format.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/storage/health_decode.h"
#include "engine/storage/health_test_support.h"
#include "engine/storage/storage_test_support.h"

namespace kld::engine {
namespace {

using namespace kld::engine::testing;

void write(const std::string& path, const Page& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Owns one temporary directory holding the bytes to replay. The destructor deletes it, so fields()
// and text() must run while the object is alive, and two objects must not share a directory.
struct Replay {
  std::string dir;
  Replay(const Page& identify, const Page& smart, const Page& thresholds, bool failing) {
    char tmpl[] = "/tmp/kld-smart-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the template is a writable array and not a
    // pointer to a literal.
    if (::mkdtemp(tmpl)) dir = tmpl;
    write(dir + "/identify.bin", identify);
    write(dir + "/smart.bin", smart);
    write(dir + "/thresholds.bin", thresholds);
    // The pass or fail verdict travels in its own file because ATA reports it through a command's
    // status, not inside the data page.
    std::ofstream(dir + "/status") << (failing ? "1" : "0");
  }
  ~Replay() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string report_command() const {
    // With the variable unset the script path is relative, so the tests must then run from the
    // source root.
    const char* src = std::getenv("KLD_SOURCE_DIR");
    return "python3 " + std::string(src ? src : ".") + "/tests/tools/smart_replay.py " + dir;
  }
  // smartctl's JSON, flattened to lines by python3.
  std::string fields(int& status) const {
    // A pipeline reports its last command's status, so python passes smartctl's failure on. Mask 3
    // covers the bits for a bad command line and a device that could not be opened; a failing disk
    // sets bit 3, and 8 & 3 is 0, so that case still gets decoded. A missing required key raises
    // and also ends nonzero.
    return run_command(report_command() +
                           " | smartctl -j -i -H -A - | python3 -c \"import json,sys\n"
                           "d=json.load(sys.stdin)\n"
                           "if d['smartctl']['exit_status'] & 3: sys.exit(1)\n"
                           "t=d['ata_smart_attributes']\n"
                           "print('revision', t['revision'])\n"
                           "for a in sorted(t['table'], key=lambda a: a['id']):\n"
                           " print('attr', a['id'], a['value'], a['worst'], a['thresh'], "
                           "a['flags']['value'], a['raw']['value'])\n"
                           "print('ata_version', d['ata_version']['string'])\n"
                           "print('trim', d.get('trim',{}).get('supported', False))\n"
                           "print('smart_support', d['smart_support']['available'])\n"
                           "print('rotation_rate', d.get('rotation_rate'))\n"
                           "print('passed', d['smart_status']['passed'])\"",
                       &status);
  }
  // smartctl's own text, for its warnings.
  std::string text(int& status) const {
    return run_command(report_command() + " | smartctl -i -H -A -", &status);
  }
};

// Prints the decoder's results in the line order and spelling of the python script in fields(), so
// the two texts can be compared whole. That script sorts attributes by id while this loop keeps
// the decoder's order, so the decoder has to return them in ascending id.
std::string ours(const Page& identify, const Page& smart, const Page& thresholds, bool failing) {
  auto data = decode_smart_data_page(smart);
  auto limits = decode_smart_threshold_page(thresholds, data);
  auto id = decode_identify_data(identify, IdentifyKind::Ata);
  std::ostringstream s;
  if (!data || !id) return "refused";
  s << "revision " << data->revision << "\n";
  for (const auto& a : data->attributes) {
    // -1 lies outside a byte's range, so an attribute left without a threshold cannot pass for one
    // whose threshold is 0.
    int thresh = -1;
    if (limits)
      for (const auto& t : *limits)
        if (t.id == a.id) thresh = t.value;
    // The int casts make byte-sized values print as numbers rather than characters.
    s << "attr " << int(a.id) << " " << int(a.current) << " " << int(a.worst) << " " << thresh
      << " " << a.flags << " " << a.raw << "\n";
  }
  // smartctl adds the minor revision to the standard's name.
  s << "ata_version " << id->standard.value_or("?") << "\n";
  // Capitalised as python prints booleans; an absent value counts as False, like the script's
  // default for trim.
  s << "trim " << (id->trim_supported.value_or(false) ? "True" : "False") << "\n";
  s << "smart_support " << (id->smart_supported.value_or(false) ? "True" : "False") << "\n";
  // A solid state drive has no speed here, and smartctl gives 0 for it.
  s << "rotation_rate " << (id->rotation_rpm ? std::to_string(*id->rotation_rpm) : "0") << "\n";
  // This comes from the test's own input, so the line checks that the replayed verdict reached
  // smartctl, not the decoder.
  s << "passed " << (failing ? "False" : "True") << "\n";
  return s.str();
}

// Our standard is the start of smartctl's version text.
std::string without_minor(std::string fields) {
  // "ata_version ACS-3 (minor revision not indicated)" becomes "ata_version ACS-3". The search for
  // a space starts after the 12 characters of the label, so the label's own space is not taken for
  // the cut.
  const auto at = fields.find("ata_version ");
  if (at == std::string::npos) return fields;
  const auto end = fields.find('\n', at);
  const auto line = fields.substr(at, end - at);
  const auto space = line.find(' ', std::string("ata_version ").size());
  if (space != std::string::npos) fields.erase(at + space, end - (at + space));
  return fields;
}

// word80 is a bit mask of supported standards, and the highest bit set names the newest: 0x07F0
// ends at bit 10 (ACS-3), 0x0FF0 at bit 11 (ACS-4), 0x01F0 at bit 8 (ATA8-ACS). An rpm of 1 means
// a drive that does not rotate. The page is left unsealed until the texts are in.
Page identify_page(std::uint16_t word80, std::uint16_t rpm, std::uint16_t trim) {
  // Model, serial and firmware texts so smartctl shows a device.
  Page p = ata_identify({{49, 0x0200},
                         {60, 0xFFFF},
                         {61, 0x0FFF},
                         {82, 0x0021},
                         {83, 0x4000},
                         {84, 0x4000},
                         {85, 0x0021},
                         {87, 0x4000},
                         {80, word80},
                         {76, 0x010E},
                         {77, 0x0006},
                         {169, trim},
                         {217, rpm}},
                        false);
  // ATA texts hold the first character of a pair in the high byte of a little-endian word, so 'T'
  // goes to byte 55 and 'e' to byte 54. The literals are padded with spaces to the full 40 and 20
  // characters the loops read.
  const char* model = "Test Disk Model                         ";
  for (int i = 0; i < 40; i += 2) {
    p[54 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(model[i + 1]);
    p[55 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(model[i]);
  }
  const char* serial = "SER0001             ";
  for (int i = 0; i < 20; i += 2) {
    p[20 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(serial[i + 1]);
    p[21 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(serial[i]);
  }
  // The marker has to precede the seal, since the checksum covers bytes 0 to 510; a later change
  // to the page would break the sum.
  p[510] = 0xA5;
  seal_checksum(p);
  return p;
}

TEST(HealthDecode, AcceptedPagesAgreeWithSmartctl) {
  struct Case {
    const char* name;
    Page identify, smart, thresholds;
    bool failing;
  };
  // The slots are chosen for edges: ids out of order (5 before 1), a raw value with several bytes
  // set (0x2A0024 is 2752548), the largest 48-bit raw value, and revisions 16, 1 and 10.
  const Case cases[] = {
      {"spinning ACS-3", identify_page(0x07F0, 7200, 1),
       smart_data_page({{5, 0x0033, 100, 100, 0},
                        {1, 0x000F, 117, 99, 12345},
                        {194, 0x0022, 36, 50, 0x0000002A0024}}),
       smart_threshold_page({{1, 6}, {5, 36}, {194, 0}}), false},
      {"solid state ACS-4, failing", identify_page(0x0FF0, 1, 0),
       smart_data_page({{9, 0x0032, 99, 99, 0xFFFFFFFFFFFF}, {12, 0x0032, 99, 99, 77}}, 1),
       smart_threshold_page({{9, 0}, {12, 0}}, 1), true},
      {"ATA8-ACS", identify_page(0x01F0, 5400, 0),
       smart_data_page({{3, 0x0027, 180, 179, 4100}}, 10), smart_threshold_page({{3, 21}}, 10),
       false},
  };
  for (const auto& c : cases) {
    Replay replay(c.identify, c.smart, c.thresholds, c.failing);
    int status = 0;
    const std::string theirs = replay.fields(status);
    ASSERT_EQ(status, 0) << c.name << ": smartctl could not decode the replay\n" << theirs;
    ASSERT_FALSE(theirs.empty()) << c.name;
    EXPECT_EQ(without_minor(theirs), ours(c.identify, c.smart, c.thresholds, c.failing)) << c.name;
  }
}

TEST(HealthDecode, PagesSmartctlWarnsOnAreRefused) {
  const Page identify = identify_page(0x07F0, 7200, 1);
  Page bad_sum = smart_data_page({{1, 0x000F, 117, 99, 1}});
  // Flipping the low bit after sealing moves the byte sum one away from a multiple of 256, leaving
  // the attributes themselves intact.
  bad_sum[511] ^= 0x01;
  Replay replay(identify, bad_sum, smart_threshold_page({{1, 6}}), false);
  int status = 0;
  const std::string text = replay.text(status);
  // Shows first that smartctl ran and identified the device, so a missing warning below cannot be
  // blamed on a broken replay. The exit status is not checked, as smartctl may end nonzero when it
  // warns.
  ASSERT_NE(text.find("START OF INFORMATION SECTION"), std::string::npos) << text;
  EXPECT_NE(text.find("invalid SMART checksum"), std::string::npos) << text;
  EXPECT_FALSE(decode_smart_data_page(bad_sum));
}

}  // namespace
}  // namespace kld::engine
