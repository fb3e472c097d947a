/*
 * Walks an ASCII DXF file pair by pair and decides whether its structure holds. DxfLineReader
 * turns bytes into lines and lines into code and value pairs, checking each value against the type
 * its code implies before returning it. validate_dxf takes the pairs at section boundaries and
 * hands the same reader to section_body, which returns just after the section's ENDSEC, so both
 * depend on one shared position. Drawing carries between sections what the final EOF check needs.
 * The first failed rule ends the walk with its error.
 */
#include "zephrin/health/validate/dxf.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

using namespace detail;

constexpr std::uint64_t MAX_PAIRS = 262'144;
constexpr std::size_t MAX_LINE = 4'096;
constexpr std::uint64_t WINDOW = 4'096;
constexpr std::uint16_t MAX_CODE = 1'071;

constexpr std::string_view COVERAGE =
    "ASCII group pairs, ordered sections, version, entity records and EOF; no CAD geometry, "
    "handles or payload checksum validation";

// Listed in the order a file must use. The index in this array is the section's rank, so the
// constants below have to follow any change here.
constexpr std::array<std::string_view, 7> SECTIONS = {
    "HEADER", "CLASSES", "TABLES", "BLOCKS", "ENTITIES", "OBJECTS", "THUMBNAILIMAGE"};
constexpr std::array<std::string_view, 10> VERSIONS = {"AC1006", "AC1009", "AC1012", "AC1014",
                                                       "AC1015", "AC1018", "AC1021", "AC1024",
                                                       "AC1027", "AC1032"};
constexpr std::size_t HEADER = 0;
constexpr std::size_t CLASSES = 1;
constexpr std::size_t TABLES = 2;
constexpr std::size_t BLOCKS = 3;
constexpr std::size_t ENTITIES = 4;
constexpr std::size_t OBJECTS = 5;
constexpr std::size_t THUMBNAIL = 6;

enum class ValueClass { Text, Handle, Binary, Real, Int16, Int32, Int64, Boolean, Reserved };

// The ranges don't overlap, so the order of the tests is free. Codes in the gaps, such as 80 or
// 1006, come out as Reserved and are refused.
ValueClass class_of(std::uint16_t c) {
  auto in = [c](unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  if (in(0, 4) || in(6, 9) || in(100, 102) || in(300, 309) || in(410, 419) || in(430, 439) ||
      in(470, 479) || in(999, 1003))
    return ValueClass::Text;
  if (c == 5 || c == 105 || in(320, 369) || in(390, 399) || in(480, 481) || c == 1005)
    return ValueClass::Handle;
  if (in(310, 319) || c == 1004) return ValueClass::Binary;
  if (in(10, 59) || in(110, 149) || in(210, 239) || in(460, 469) || in(1010, 1059))
    return ValueClass::Real;
  if (in(60, 79) || in(170, 179) || in(270, 289) || in(370, 389) || in(400, 409) || in(1060, 1070))
    return ValueClass::Int16;
  if (in(90, 99) || in(420, 429) || in(440, 459) || c == 1071) return ValueClass::Int32;
  if (in(160, 169)) return ValueClass::Int64;
  if (in(290, 299)) return ValueClass::Boolean;
  return ValueClass::Reserved;
}

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

// Takes an optional sign and then digits only; leading zeros are accepted. The bounds are 128-bit
// so that hi + 1 can be formed even for the largest 64-bit value.
bool integer_in_range(std::string_view s, __int128 lo, __int128 hi) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  __int128 v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
    // The extra one lets the lowest negative value through: for -32768 the digits reach 32768, one
    // above hi, and the sign is applied only after the loop. A plain 32768 also passes here and
    // fails the final test.
    if (v > hi + 1) return false;  // past any 64-bit bound: stop before it can wrap
  }
  if (negative) v = -v;
  return v >= lo && v <= hi;
}

// Decimal floating point with a finite value; an underflow rounds to zero.
bool finite_real(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // from_chars accepts no leading plus, so the conversion starts after the sign, which has no
  // bearing on whether the value is finite.
  const std::size_t mantissa_start = i;
  std::size_t digits = 0;
  std::size_t points = 0;
  bool seen_nonzero = false;
  std::int64_t int_digits_after_lead = 0;
  std::int64_t frac_zeros_before_lead = 0;
  for (; i < s.size() && (is_digit(s[i]) || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      if (++points > 1) return false;
      continue;
    }
    ++digits;
    if (!seen_nonzero && s[i] != '0') seen_nonzero = true;
    if (points == 0) {
      if (seen_nonzero) ++int_digits_after_lead;
    } else if (!seen_nonzero) {
      ++frac_zeros_before_lead;
    }
  }
  // Refuses a lone sign or point, and also inf and nan, which from_chars would accept.
  if (digits == 0) return false;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::size_t exp_digits = 0;
    // Digits stop adding to the exponent once it reaches a million, so it stays below ten million
    // however long the text is. They are still consumed and counted.
    for (; i < s.size() && is_digit(s[i]); ++i, ++exp_digits)
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
    if (exp_digits == 0) return false;
    if (negative) exponent = -exponent;
  }
  if (i != s.size()) return false;
  if (!seen_nonzero) return true;  // zero in any spelling
  // Decimal exponent of the leading significant digit: it tells an overflow
  // from an underflow when the conversion is out of range.
  const std::int64_t lead =
      int_digits_after_lead > 0 ? int_digits_after_lead - 1 : -(frac_zeros_before_lead + 1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data() + mantissa_start, s.data() + s.size(), value);
  // 1e-999 has lead 0 and sum -999, so it passes as an underflow; 1e999 sums to 999 and is
  // refused. For 0.001 the two zeros after the point give lead -3.
  if (ec == std::errc::result_out_of_range) return lead + exponent < 0;  // underflow only
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  return std::isfinite(value);
}

bool value_ok(ValueClass cls, std::string_view v) {
  switch (cls) {
    case ValueClass::Text:
      return true;
    case ValueClass::Handle:
      return !v.empty() && v.size() <= 16 && all_hex(v);
    case ValueClass::Binary:
      return v.size() >= 2 && v.size() <= 254 && v.size() % 2 == 0 && all_hex(v);
    case ValueClass::Real:
      return finite_real(v);
    case ValueClass::Int16:
      return integer_in_range(v, -32'768, 32'767);
    case ValueClass::Int32:
      return integer_in_range(v, -2'147'483'648LL, 2'147'483'647LL);
    case ValueClass::Int64:
      return integer_in_range(v, static_cast<__int128>(INT64_MIN),
                              static_cast<__int128>(INT64_MAX));
    case ValueClass::Boolean:
      return v == "0" || v == "1";
    case ValueClass::Reserved:
      return false;
  }
  return false;
}

struct GroupPair {
  std::uint16_t code = 0;
  std::string value;
};

// Reads through one window that outlives each call, so the source is asked again only when the
// window is used up, not once per line.
class DxfLineReader {
 public:
  explicit DxfLineReader(StructuredReader& r) : r_(r) {}
  // Just past the last line read, its line ending included; validate_dxf reports this as the
  // drawing's length.
  std::uint64_t offset() const { return offset_; }

  StructuredResult<std::string> read_dxf_line() {
    if (r_.stop_check()) return fail(StructuredError::interrupted());
    std::string line;
    for (;;) {
      if (window_pos_ == window_.size()) {
        // line holds every byte taken since offset_, so their sum is the file position right after
        // the used-up window.
        const std::uint64_t at = offset_ + line.size();
        if (at >= r_.source_end()) return fail(end_of_data());
        const std::uint64_t n = readable_at(r_, at);
        if (n == 0) return limit_reached();
        window_ = SV_TRY(r_.read_at(at, std::min(n, WINDOW)));
        window_pos_ = 0;
      }
      const std::uint8_t b = window_[window_pos_++];
      if (b == '\n') break;
      // Tested after the line feed check, so 4,096 bytes and a line feed pass, while one more byte
      // hits the limit. A carriage return counts as one of them.
      if (line.size() == MAX_LINE) return limit_reached();
      line.push_back(static_cast<char>(b));
    }
    // Has to come before pop_back below: the removed carriage return still counts towards the
    // position.
    offset_ += line.size() + 1;
    const bool crlf = !line.empty() && line.back() == '\r';
    const Ending ending = crlf ? Ending::Crlf : Ending::Lf;
    // The first line settles the ending for the whole file; each later line must match it.
    if (ending_ == Ending::Unknown) ending_ = ending;
    if (ending_ != ending) return malformed("mixed DXF line endings");
    if (crlf) line.pop_back();
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u != '\t' && (u < 0x20 || u > 0x7E)) return unsupported("non-ASCII DXF line");
    }
    return line;
  }

  StructuredResult<GroupPair> read_group_pair() {
    // Counted before reading, so 262,144 pairs can be read and the next one fails without touching
    // the source.
    if (++pairs_ > MAX_PAIRS) return limit_reached();
    const std::string code_line = SV_TRY(read_dxf_line());
    const std::string_view code_text = trim(code_line);
    // Four digits reach at most 9999, so the sum below can't overflow. Padding as in "  0" is
    // already gone, but leading zeros count towards the four.
    if (code_text.empty() || code_text.size() > 4) return malformed("DXF group code");
    unsigned code = 0;
    for (char c : code_text) {
      if (!is_digit(c)) return malformed("DXF group code");
      code = code * 10 + static_cast<unsigned>(c - '0');
    }
    if (code > MAX_CODE) return malformed("DXF group code range");
    // The value keeps its spaces: later comparisons are exact, so "SECTION " is not a section
    // start. Only the type check trims, on its own view.
    GroupPair pair{static_cast<std::uint16_t>(code), SV_TRY(read_dxf_line())};
    SV_CHECK(check_group_value(pair.code, pair.value));
    return pair;
  }

 private:
  enum class Ending { Unknown, Lf, Crlf };
  StructuredReader& r_;
  std::vector<std::uint8_t> window_;
  std::size_t window_pos_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t pairs_ = 0;
  Ending ending_ = Ending::Unknown;
};

bool record_name_ok(std::string_view name) {
  // EOF and SECTION are excluded so that a section without its ENDSEC fails instead of taking them
  // as records.
  if (name.empty() || name.size() > 255 || name == "EOF" || name == "SECTION") return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || is_digit(c) || c == '_')) return false;
  return true;
}

bool header_variable_ok(std::string_view name) {
  if (name.size() < 2 || name.size() > 256 || name[0] != '$') return false;
  for (char c : name.substr(1))
    if (!((c >= 'A' && c <= 'Z') || is_digit(c) || c == '_')) return false;
  return true;
}

// Facts that outlive one section: HEADER sets the first, ENTITIES the second, and validate_dxf
// requires both at EOF.
struct Drawing {
  bool version_seen = false;
  bool entities_done = false;
};

// One section body, up to and including its ENDSEC.
StructuredResult<void> section_body(DxfLineReader& lines, std::size_t rank, Drawing& d) {
  bool open = false;
  // Whether the current record or variable has received what it needs; it has meaning only while
  // open is set.
  bool has_groups = false;
  bool version_pending = false;
  std::uint64_t entity_count = 0;
  bool table_open = false;
  bool block_open = false;
  auto start_record = [&](std::string_view name) {
    open = true;
    // SEQEND may stand without groups, so it starts out as satisfied.
    has_groups = name == "SEQEND";
  };
  for (;;) {
    const GroupPair p = SV_TRY(lines.read_group_pair());
    // Comments are skipped in every state here, so they neither fill an empty record nor answer a
    // pending version.
    if (p.code == 999) continue;
    if (p.code == 0 && p.value == "ENDSEC") {
      if (version_pending || (open && !has_groups) || table_open || block_open)
        return malformed("DXF unfinished record or container");
      if (rank == HEADER && !d.version_seen) return malformed("DXF missing ACADVER");
      if (rank == ENTITIES) {
        if (entity_count == 0) return unsupported("empty DXF drawing");
        d.entities_done = true;
      }
      return {};
    }
    if (rank == HEADER) {
      if (version_pending) {
        // The pair after $ACADVER, comments aside, must be code 1 with an exact version string; a
        // trailing space is enough to refuse it.
        if (p.code != 1 || std::find(VERSIONS.begin(), VERSIONS.end(), p.value) == VERSIONS.end())
          return unsupported("DXF version");
        d.version_seen = true;
        version_pending = false;
        has_groups = true;
      } else if (p.code == 0) {
        return malformed("DXF header group");
      } else if (p.code == 9) {
        if (open && !has_groups) return malformed("DXF header variable");
        if (!header_variable_ok(p.value)) return malformed("DXF header variable");
        open = true;
        has_groups = false;
        if (p.value == "$ACADVER") {
          if (d.version_seen) return malformed("duplicate DXF version");
          version_pending = true;
        }
      } else {
        if (!open) return malformed("DXF header group");
        has_groups = true;
      }
      continue;
    }
    if (p.code != 0) {
      if (!open && rank != THUMBNAIL) return malformed("DXF group outside record");
      has_groups = true;
      continue;
    }
    const std::string& name = p.value;
    if (!record_name_ok(name)) return malformed("DXF nested section or premature EOF");
    // Judges the record being left, before the new name replaces its state.
    if (open && !has_groups) return malformed("DXF empty record");
    switch (rank) {
      case CLASSES:
        if (name != "CLASS") return malformed("DXF class record");
        start_record(name);
        break;
      case TABLES:
        if (name == "TABLE") {
          if (table_open) return malformed("DXF table nesting");
          table_open = true;
          start_record(name);
        } else if (name == "ENDTAB") {
          if (!table_open) return malformed("DXF table nesting");
          table_open = false;
          // Closing the record means that groups right after ENDTAB are refused until another
          // record opens. ENDBLK below differs: it may have groups but needs none.
          open = false;
          has_groups = false;
        } else {
          if (!table_open) return malformed("DXF entry outside table");
          start_record(name);
        }
        break;
      case BLOCKS:
        if (name == "BLOCK") {
          if (block_open) return malformed("DXF block nesting");
          block_open = true;
          start_record(name);
        } else if (name == "ENDBLK") {
          if (!block_open) return malformed("DXF block nesting");
          block_open = false;
          open = true;
          has_groups = true;
        } else {
          if (!block_open) return malformed("DXF entity outside block");
          start_record(name);
        }
        break;
      case ENTITIES:
        if (name == "BLOCK" || name == "TABLE" || name == "ENDBLK" || name == "ENDTAB")
          return malformed("DXF container in entities");
        // A section whose only record is SEQEND therefore counts as an empty drawing.
        if (name != "SEQEND") ++entity_count;
        start_record(name);
        break;
      case OBJECTS:
        start_record(name);
        break;
      default:  // THUMBNAILIMAGE holds groups only
        return malformed("DXF thumbnail record");
    }
  }
}

}  // namespace

// A reserved code is unsupported rather than malformed, and that is settled before the value is
// looked at.
StructuredResult<void> check_group_value(std::uint16_t code, std::string_view value) {
  const ValueClass cls = class_of(code);
  if (cls == ValueClass::Reserved) return unsupported("reserved DXF group code");
  if (!value_ok(cls, trim(value))) return malformed("DXF group value encoding");
  return {};
}

StructuredResult<StructuredOutcome> validate_dxf(StructuredReader& r) {
  DxfLineReader lines(r);
  Drawing d;
  std::optional<std::size_t> last_rank;
  for (;;) {
    const GroupPair p = SV_TRY(lines.read_group_pair());
    // Comments aren't skipped between sections: code 999 is refused here.
    if (p.code != 0) return malformed("DXF section boundary");
    if (p.value == "EOF") {
      if (!d.version_seen || !d.entities_done)
        return malformed("DXF lacks version or entity records");
      // Ends right after the EOF line; bytes beyond it are not parsed and not counted in the
      // length.
      return StructuredOutcome{"dxf",    "ASCII DXF drawing", "dxf",
                               COVERAGE, lines.offset(),      ValidationStatus::MostlyValid};
    }
    if (p.value != "SECTION") return malformed("DXF section boundary");
    const GroupPair name = SV_TRY(lines.read_group_pair());
    if (name.code != 2) return malformed("DXF section name");
    auto it = std::find(SECTIONS.begin(), SECTIONS.end(), name.value);
    if (it == SECTIONS.end()) return unsupported("nonstandard DXF section");
    const auto rank = static_cast<std::size_t>(it - SECTIONS.begin());
    // Ranks must rise but may skip: ENTITIES (4) can follow HEADER (0), while TABLES (2) can't
    // come after it. The first section has to be HEADER.
    if (last_rank ? rank <= *last_rank : rank != HEADER)
      return malformed("DXF duplicate or unordered section");
    SV_CHECK(section_body(lines, rank, d));
    last_rank = rank;
  }
}

}  // namespace zephrin::health
