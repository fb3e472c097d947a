/*
 * Validates a compound file by rebuilding its sector allocation and checking that each allocated
 * sector has exactly one owner. The header yields the FAT sector list, the FAT drives the chains
 * of the directory, the root mini stream, the mini FAT and the larger streams, and the mini FAT
 * drives the small streams. One mark per sector is shared by all these steps, so overlap between
 * any two structures shows up as an alias. A final sweep then finds allocated sectors without a
 * mark. The first bytes of a few root-level streams choose the reported kind, and the highest
 * marked sector gives the length.
 */
#include "zephrin/health/validate/ole.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/checked.h"
#include "base/utf16.h"
#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

using namespace detail;

constexpr std::uint32_t FREESECT = 0xFFFF'FFFF;
constexpr std::uint32_t ENDOFCHAIN = 0xFFFF'FFFE;
constexpr std::uint32_t FATSECT = 0xFFFF'FFFD;
constexpr std::uint32_t DIFSECT = 0xFFFF'FFFC;
constexpr std::uint32_t MAXREGSECT = 0xFFFF'FFFA;  // this and above are never sectors
constexpr std::uint32_t NOSTREAM = 0xFFFF'FFFF;

// Divided by the entries per sector, this allows 1,024 FAT sectors in version 3 and 128 in version
// 4.
constexpr std::uint64_t TABLE_ENTRY_CEILING = 131'072;
// Equals 64 MiB in 512-byte sectors, so a stream of MAX_STREAM bytes still fits in version 3.
constexpr std::uint64_t CHAIN_MAX = 131'072;
constexpr std::uint64_t MAX_STREAM = 67'108'864;
// The 1,048,576 mini sectors of a 64 MiB mini stream plus 1,024 entries, one version 4 sector, for
// rounding up.
constexpr std::uint64_t MINI_FAT_ENTRY_CEILING = 1'049'600;
constexpr std::uint64_t MINI_SECTOR = 64;
// The header must state this same value, so the choice between regular and mini sectors can use
// the constant.
constexpr std::uint64_t MINI_CUTOFF = 4'096;

constexpr std::string_view COVERAGE =
    "CFB DIFAT/FAT/MiniFAT and reachable stream chains; Office subtype is a header hint; payloads "
    "and trailing free sectors not verified";

// Kept in capitals because names are passed through ascii_upper before the lookup, and the same
// capitals are the keys used by classify_compound_file.
constexpr std::string_view HEAD_STREAMS[] = {
    "WORDDOCUMENT", "0TABLE", "1TABLE", "WORKBOOK", "BOOK", "CURRENT USER", "POWERPOINT DOCUMENT"};

// Changes a to z alone, independent of locale; the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The defaults are those of version 3. Version 4 gives s = 4,096 and e = 1,024; e must stay s / 4
// because table entries are 32 bits wide.
struct Layout {
  std::uint16_t major = 3;
  std::uint64_t s = 512;  // sector size
  std::uint64_t e = 128;  // entries per sector
};

// The s bytes of sector n; one ending beyond 64 MiB is over the budget.
StructuredResult<std::vector<std::uint8_t>> read_sector(StructuredReader& r, const Layout& l,
                                                        std::uint32_t n) {
  // The header fills the first sector-sized block, so sector n starts at (n + 1) * s and ends at
  // (n + 2) * s: in version 3, sector 3 covers bytes 2,048 to 2,559. Widening n first keeps the
  // sum from wrapping.
  if ((std::uint64_t{n} + 2) * l.s > STRUCTURED_MAX_END) return limit_reached();
  return r.read_at((std::uint64_t{n} + 1) * l.s, l.s);
}

// Follows one chain through `table`, marking each sector in `map`; marks
// persist, so a sector reached twice anywhere is an alias or a cycle.
StructuredResult<std::vector<std::uint32_t>> follow_chain(
    StructuredReader& r, const std::vector<std::uint32_t>& table, std::vector<std::uint8_t>& map,
    std::uint32_t start, std::optional<std::uint64_t> exact, std::uint64_t maximum) {
  std::vector<std::uint32_t> chain;
  // Covers empty streams, an absent mini FAT and an empty root mini stream: with nothing to own,
  // the start has to be ENDOFCHAIN.
  if (exact && *exact == 0) {
    if (start != ENDOFCHAIN) return malformed("CFB nonempty chain for zero size");
    return chain;
  }
  if (exact && *exact > maximum) return limit_reached();
  if (start == ENDOFCHAIN) return malformed("CFB short chain");
  std::uint32_t current = start;
  // Without an exact length, as for a version 3 directory, the chain ends where the table says and
  // maximum alone bounds it. The stop request is polled on the first step and then every 256
  // sectors.
  for (std::uint64_t i = 0;; ++i) {
    if (i % 256 == 0 && r.stop_check()) return fail(StructuredError::interrupted());
    if (i == maximum) return limit_reached();
    if (exact && i == *exact) return malformed("CFB chain exceeds declared length");
    // This also rejects FREESECT and the other special values, which are far larger than any map.
    // For mini chains the map may be shorter than the table, and the map's size is the limit that
    // counts.
    if (current >= map.size()) return malformed("CFB sector outside allocation table");
    if (map[current]) return malformed("CFB sector alias or cycle");
    // Marking before following the link is what turns a loop back to this sector into an error on
    // the next step.
    map[current] = 1;
    chain.push_back(current);
    if (current >= table.size()) return malformed("CFB allocation entry");
    const std::uint32_t next = table[current];
    // With an exact length both directions are checked: 5,000 bytes in version 3 need 10 sectors,
    // so the tenth entry must be ENDOFCHAIN, and an earlier end is a short chain.
    if (next == ENDOFCHAIN) {
      if (exact && chain.size() != *exact) return malformed("CFB short chain");
      return chain;
    }
    current = next;
  }
}

// Adding the remainder test instead of b - 1 to a avoids overflow for a near the maximum; 5,000
// over 512 gives 9 + 1. The divisor must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Appends the first `count` little-endian 32-bit entries of a table sector.
StructuredResult<void> append_entries(ByteSpan b, std::uint64_t count,
                                      std::vector<std::uint32_t>& out) {
  kld::base::ByteReader in(b);
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(in.next_le32());
  return all_read(in);
}

// Holds directory indexes of the streams directly below the root. Streams inside storages are
// checked like the others but take no part in naming the file kind.
struct Tree {
  std::set<std::uint32_t> root_streams;
};

// Uses an explicit stack, so a long sibling list cannot exhaust the call stack. Each item carries
// the index of its storage: siblings pass on the same parent, while the child of a storage gets
// that storage's own index.
StructuredResult<Tree> walk_directory_tree(StructuredReader& r,
                                           const std::vector<CompoundDirEntry>& entries) {
  if (entries.empty()) return malformed("CFB root absent");
  const CompoundDirEntry& root = entries[0];
  if (root.type != 5 || ascii_upper(root.name) != "ROOT ENTRY" || root.left != NOSTREAM ||
      root.right != NOSTREAM)
    return malformed("CFB root");
  std::vector<std::uint8_t> visited(entries.size(), 0);
  visited[0] = 1;
  // Keyed by parent as well as name, so "data" and "DATA" clash within one storage but may sit in
  // two different ones.
  std::set<std::pair<std::uint32_t, std::string>> names;
  Tree tree;
  // Every push follows a newly visited entry, so the stack holds at most
  // three times the entry count.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{root.child, 0}};
  while (!stack.empty()) {
    auto [index, parent] = stack.back();
    stack.pop_back();
    if (index == NOSTREAM) continue;
    if (r.stop_check()) return fail(StructuredError::interrupted());
    if (index >= entries.size()) return malformed("CFB directory pointer");
    const CompoundDirEntry& e = entries[index];
    // A link to an unallocated entry or to a second root fails here too, because below the root
    // just storages (1) and streams (2) are accepted.
    if (visited[index] || (e.type != 1 && e.type != 2))
      return malformed("CFB directory cycle or alias");
    visited[index] = 1;
    if (!names.emplace(parent, ascii_upper(e.name)).second)
      return malformed("CFB duplicate directory name");
    if (e.type == 2 && parent == 0) tree.root_streams.insert(index);
    stack.emplace_back(e.left, parent);
    stack.emplace_back(e.right, parent);
    if (e.type == 1) stack.emplace_back(e.child, index);
  }
  // Entries of type 0 are unused slots and may stay unvisited; any other entry has to be linked
  // from the root.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].type != 0 && !visited[i]) return malformed("CFB orphan directory object");
  return tree;
}

// The first at most 32 bytes of a stream, from regular sectors or from the
// mini stream held in the root chain.
StructuredResult<std::vector<std::uint8_t>> read_stream_head(
    StructuredReader& r, const Layout& l, std::uint64_t size,
    const std::vector<std::uint32_t>& chain, const std::vector<std::uint32_t>& root_chain) {
  // Thirty-two bytes cover the largest request of the classifier, 16, and always lie within one
  // sector or mini sector, so the first link of the chain is enough.
  const std::uint64_t n = std::min<std::uint64_t>(size, 32);
  if (n == 0) return std::vector<std::uint8_t>{};
  if (chain.empty()) return malformed("CFB stream start");
  if (size >= MINI_CUTOFF) return r.read_at((std::uint64_t{chain[0]} + 1) * l.s, n);
  // Mini sector 9 in version 3 is byte 576 of the mini stream: entry 1 of the root chain, 64 bytes
  // into that sector.
  const std::uint64_t at = std::uint64_t{chain[0]} * MINI_SECTOR;
  const std::uint64_t index = at / l.s;
  if (index >= root_chain.size()) return malformed("CFB mini stream outside root");
  return r.read_at((std::uint64_t{root_chain[index]} + 1) * l.s + at % l.s, n);
}

using StreamHeads = std::map<std::string, std::vector<std::uint8_t>>;

// The first N bytes of a stream's head, when it was read and holds that many.
template <std::size_t N>
std::optional<kld::base::Fixed<N>> head_fields(const StreamHeads& heads, std::string_view name) {
  auto it = heads.find(std::string(name));
  if (it == heads.end()) return std::nullopt;
  return kld::base::fixed<N>(it->second);
}

// The heads map has capital names as keys and holds nonempty root streams alone. A missing or
// short head makes its test false and is no error.
std::string_view classify_compound_file(const StreamHeads& heads) {
  bool word = false;
  if (const auto h = head_fields<12>(heads, "WORDDOCUMENT")) {
    // Bit 0x02 of byte 11 says which table stream belongs to the document. That stream must be
    // present and nonempty; the other one does not count.
    const bool table1 = (h->u8<11>() & 0x02) != 0;
    word = h->le16<0>() == 0xA5EC && h->le16<2>() >= 193 &&
           heads.contains(table1 ? "1TABLE" : "0TABLE");
  }
  auto workbook = [&](std::string_view name) {
    const auto h = head_fields<8>(heads, name);
    if (!h) return false;
    const std::uint16_t v = h->le16<4>();
    return h->le16<0>() == 0x0809 && h->le16<2>() >= 4 && (v == 0x0600 || v == 0x0500) &&
           h->le16<6>() == 5;
  };
  // Either name is enough, and a file with both still counts as one match.
  const bool excel = workbook("WORKBOOK") || workbook("BOOK");
  bool powerpoint = false;
  const auto user = head_fields<16>(heads, "CURRENT USER");
  const auto doc = head_fields<8>(heads, "POWERPOINT DOCUMENT");
  if (user && doc) {
    const std::uint32_t token = user->le32<12>();
    powerpoint = user->le16<2>() == 0x0FF6 && user->le32<4>() >= 20 &&
                 (token == 0xF3D1C4DF || token == 0xE391C05F) && doc->le16<2>() == 1000;
  }
  // Exactly one kind must match. A file that looks like both Word and Excel, or like none of them,
  // stays a plain compound file.
  if (word + excel + powerpoint != 1) return "ole";
  return word ? "doc" : excel ? "xls" : "ppt";
}

// Every kind gets MostlyValid, since the payloads behind the stream heads are not examined. Any
// unlisted kind falls through to "ole".
StructuredOutcome outcome_for(std::string_view kind, std::uint64_t length) {
  if (kind == "doc")
    return {"doc",  "Word-like compound document", "doc", COVERAGE,
            length, ValidationStatus::MostlyValid};
  if (kind == "xls")
    return {"xls",  "Excel-like compound workbook", "xls", COVERAGE,
            length, ValidationStatus::MostlyValid};
  if (kind == "ppt")
    return {"ppt",  "PowerPoint-like compound presentation",
            "ppt",  COVERAGE,
            length, ValidationStatus::MostlyValid};
  return {"ole", "OLE compound file", "cfb", COVERAGE, length, ValidationStatus::MostlyValid};
}

}  // namespace

StructuredResult<CompoundDirEntry> parse_directory_entry(std::span<const std::uint8_t> b,
                                                         std::uint16_t major_version) {
  const auto f = SV_TRY(fixed_at<128>(b));
  CompoundDirEntry out;
  const std::uint8_t type = f.u8<66>();
  // An unused slot returns the defaults, with links of NOSTREAM and a start of ENDOFCHAIN, and its
  // other bytes are not inspected.
  if (type == 0) return out;
  const std::uint8_t color = f.u8<67>();
  const std::uint16_t name_len = f.le16<64>();
  const ByteSpan name_field = f.bytes<0, 64>();
  // The length counts bytes and includes the two-byte terminator, so "Data" has length 10. The
  // range tests come first because the subspan for the terminator relies on a length from 2 to 64.
  if ((type != 1 && type != 2 && type != 5) || color > 1 || name_len % 2 != 0 || name_len < 2 ||
      name_len > 64 || !all_zero(name_field.subspan(name_len - 2u, 2)))
    return malformed("CFB directory entry");
  auto name = kld::base::utf16le_to_utf8(name_field.first(name_len - 2u));
  if (!name) return malformed("CFB UTF-16 name");
  // The explicit length 5 is needed: the set begins with a NUL, which would otherwise end the
  // literal at once.
  if (name->empty() || name->find_first_of(std::string_view("\0!/:\\", 5)) != std::string::npos)
    return malformed("CFB directory name");
  out.name = std::move(*name);
  out.type = type;
  out.left = f.le32<68>();
  out.right = f.le32<72>();
  out.child = f.le32<76>();
  out.start = f.le32<116>();
  // Version 3 uses the low 32 bits and ignores the high word.
  out.size = major_version == 4 ? f.le64<120>() : f.le32<120>();
  // A stream cannot have children and a storage has no data; the root may have both a child and a
  // size.
  if ((type == 2 && out.child != NOSTREAM) || (type == 1 && out.size != 0))
    return malformed("CFB directory object fields");
  return out;
}

StructuredResult<StructuredOutcome> validate_ole(StructuredReader& r) {
  // Header.
  const auto header = SV_TRY(r.read_at(0, 512));
  const auto h = SV_TRY(fixed_at<512>(header));
  static constexpr std::uint8_t SIGNATURE[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  Layout l;
  l.major = h.le16<26>();
  const std::uint16_t shift = h.le16<30>();
  const auto signature = h.bytes<0, 8>();
  // The sector shift is tied to the version, 9 for version 3 and 12 for version 4, so later shifts
  // and divisions work with one of two known values.
  if (!std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), signature.begin()) ||
      !all_zero(h.bytes<8, 16>()) || h.le16<24>() != 0x003E || (l.major != 3 && l.major != 4) ||
      h.le16<28>() != 0xFFFE || shift != (l.major == 3 ? 9 : 12) || h.le16<32>() != 6 ||
      !all_zero(h.bytes<34, 6>()) || h.le32<56>() != MINI_CUTOFF)
    return malformed("CFB header");
  l.s = std::uint64_t{1} << shift;
  l.e = l.s / 4;
  // In version 4 the header block is 4,096 bytes long, and everything after its first 512 must be
  // zero.
  if (l.major == 4) {
    auto pad = SV_TRY(r.read_at(512, 4'096 - 512));
    if (!all_zero(pad)) return malformed("CFB header padding");
  }

  // Counts.
  const std::uint64_t dir_count = h.le32<40>();
  const std::uint64_t fat_count = h.le32<44>();
  const std::uint32_t first_dir = h.le32<48>();
  const std::uint32_t first_mini_fat = h.le32<60>();
  const std::uint64_t mini_fat_count = h.le32<64>();
  const std::uint32_t first_difat = h.le32<68>();
  const std::uint64_t difat_count = h.le32<72>();
  // Version 3 leaves the directory count at zero, so its directory chain is followed without an
  // exact length; version 4 must state it.
  if ((l.major == 3 && dir_count != 0) || (l.major == 4 && dir_count == 0) || fat_count == 0)
    return malformed("CFB counts");
  // Limits the directory to 8 MiB in either version: 16,384 sectors of 512 bytes or 2,048 of
  // 4,096.
  const std::uint64_t dir_max = std::uint64_t{1} << (23 - shift);
  if (fat_count > TABLE_ENTRY_CEILING / l.e || mini_fat_count > TABLE_ENTRY_CEILING ||
      difat_count > TABLE_ENTRY_CEILING || dir_count > dir_max)
    return limit_reached();
  const std::uint64_t beyond_header = fat_count > 109 ? fat_count - 109 : 0;
  // Each DIFAT sector lists e - 1 FAT sectors and spends its last entry on the link. In version 3,
  // 110 FAT sectors leave 1 beyond the header, which needs 1 DIFAT sector; 109 need none.
  if (difat_count != ceil_div(beyond_header, l.e - 1)) return malformed("CFB DIFAT count");

  // FAT sector list, from the header's 109 entries and then the DIFAT chain.
  std::unordered_set<std::uint32_t> listed;
  std::vector<std::uint32_t> fat_sectors;
  std::vector<std::uint32_t> difat_sectors;
  auto record_difat_entry = [&](std::uint32_t entry) -> StructuredResult<void> {
    // The first fat_count slots must name distinct regular sectors, and every later slot must be
    // FREESECT. FAT and DIFAT sectors share the listed set, so neither can reuse a sector of the
    // other.
    if (fat_sectors.size() < fat_count) {
      if (entry >= MAXREGSECT || listed.contains(entry))
        return malformed("CFB duplicate FAT sector");
      listed.insert(entry);
      fat_sectors.push_back(entry);
    } else if (entry != FREESECT) {
      return malformed("CFB unused DIFAT slot");
    }
    return {};
  };
  std::vector<std::uint32_t> entries_here;
  SV_CHECK(append_entries(h.bytes<76, 436>(), 109, entries_here));
  for (std::uint32_t entry : entries_here) SV_CHECK(record_difat_entry(entry));
  std::uint32_t next_difat = first_difat;
  for (std::uint64_t k = 0; k < difat_count; ++k) {
    if (next_difat >= MAXREGSECT || listed.contains(next_difat))
      return malformed("CFB DIFAT cycle or alias");
    listed.insert(next_difat);
    difat_sectors.push_back(next_difat);
    const auto sector = SV_TRY(read_sector(r, l, next_difat));
    entries_here.clear();
    SV_CHECK(append_entries(sector, l.e, entries_here));
    // The last entry links the next DIFAT sector.
    for (std::uint64_t i = 0; i + 1 < l.e; ++i) SV_CHECK(record_difat_entry(entries_here[i]));
    next_difat = entries_here.back();
  }
  // With no DIFAT sectors the loop does not run, so this requires the header's own link to be
  // ENDOFCHAIN.
  if (next_difat != ENDOFCHAIN || fat_sectors.size() != fat_count)
    return malformed("CFB DIFAT termination");

  // FAT, and one mark per FAT entry.
  std::vector<std::uint32_t> fat;
  fat.reserve(fat_count * l.e);
  for (std::uint32_t n : fat_sectors) {
    const auto sector = SV_TRY(read_sector(r, l, n));
    SV_CHECK(append_entries(sector, l.e, fat));
  }
  // Parallel to fat: a sector number indexes both, so a sector without a FAT entry can never be
  // marked.
  std::vector<std::uint8_t> map(fat.size(), 0);

  // The FAT and DIFAT sectors carry their own markers.
  auto mark_table_sector = [&](std::uint32_t n, std::uint32_t marker) -> StructuredResult<void> {
    if (n >= fat.size()) return malformed("CFB sector outside allocation table");
    if (map[n]) return malformed("CFB sector alias or cycle");
    map[n] = 1;
    if (fat[n] != marker) return malformed("CFB allocation table marker");
    return {};
  };
  // These marks must be set before any chain is followed; a chain that runs into a table sector is
  // then reported as an alias.
  for (std::uint32_t n : fat_sectors) SV_CHECK(mark_table_sector(n, FATSECT));
  for (std::uint32_t n : difat_sectors) SV_CHECK(mark_table_sector(n, DIFSECT));

  // Directory.
  auto dir_chain = SV_TRY(
      follow_chain(r, fat, map, first_dir,
                   l.major == 4 ? std::optional<std::uint64_t>(dir_count) : std::nullopt, dir_max));
  // The position in this vector is the index that sibling and child links use, so unused entries
  // must be kept as well.
  std::vector<CompoundDirEntry> entries;
  for (std::uint32_t n : dir_chain) {
    auto sector = SV_TRY(read_sector(r, l, n));
    for (std::uint64_t off = 0; off + 128 <= l.s; off += 128)
      entries.push_back(SV_TRY(parse_directory_entry(ByteSpan(sector).subspan(off, 128), l.major)));
  }
  auto tree = SV_TRY(walk_directory_tree(r, entries));

  // Root mini stream.
  const std::uint64_t root_size = entries[0].size;
  // The tree walk has refused an empty directory, so entries[0] exists from here on.
  if (root_size % MINI_SECTOR != 0 || root_size > MAX_STREAM)
    return malformed("CFB root mini stream size");
  // Kept after the check because read_stream_head needs it to turn mini stream offsets into file
  // offsets.
  auto root_chain =
      SV_TRY(follow_chain(r, fat, map, entries[0].start, ceil_div(root_size, l.s), CHAIN_MAX));

  // Mini FAT.
  auto mini_fat_chain =
      SV_TRY(follow_chain(r, fat, map, first_mini_fat, mini_fat_count, CHAIN_MAX));
  const std::uint64_t mini_count = root_size / MINI_SECTOR;
  const std::uint64_t mini_fat_len = mini_fat_count * l.e;  // both bounded above: no wrap
  // The mini FAT fills whole sectors, so it is usually longer than the mini stream: a root of 128
  // bytes has 2 mini sectors but, in version 3, 128 entries.
  if (mini_fat_len > MINI_FAT_ENTRY_CEILING || mini_fat_len < mini_count) return limit_reached();
  if (mini_fat_count != 0 && root_size == 0) return malformed("CFB unused mini FAT");
  std::vector<std::uint32_t> mini_fat;
  mini_fat.reserve(mini_fat_len);
  for (std::uint32_t n : mini_fat_chain) {
    const auto sector = SV_TRY(read_sector(r, l, n));
    SV_CHECK(append_entries(sector, l.e, mini_fat));
  }
  // Sized by the mini stream and not by the mini FAT, so a chain cannot enter entries that have no
  // data behind them.
  std::vector<std::uint8_t> mini_map(mini_count, 0);

  // Streams.
  std::uint64_t nonempty = 0;
  StreamHeads heads;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CompoundDirEntry& e = entries[i];
    if (e.type != 2) continue;
    if (e.size > MAX_STREAM) return limit_reached();
    std::vector<std::uint32_t> chain;
    // The size alone decides the table: 4,096 bytes take 8 regular sectors in version 3, while
    // 4,095 bytes take 64 mini sectors.
    if (e.size >= MINI_CUTOFF)
      chain = SV_TRY(follow_chain(r, fat, map, e.start, ceil_div(e.size, l.s), CHAIN_MAX));
    else
      chain = SV_TRY(
          follow_chain(r, mini_fat, mini_map, e.start, ceil_div(e.size, MINI_SECTOR), mini_count));
    // Skipped after the chain check, so an empty stream with a start sector has already been
    // refused.
    if (e.size == 0) continue;
    ++nonempty;
    if (!tree.root_streams.contains(static_cast<std::uint32_t>(i))) continue;
    std::string upper = ascii_upper(e.name);
    if (std::find(std::begin(HEAD_STREAMS), std::end(HEAD_STREAMS), upper) ==
        std::end(HEAD_STREAMS))
      continue;
    // Names are unique among the root's children, so no head overwrites another.
    heads[upper] = SV_TRY(read_stream_head(r, l, e.size, chain, root_chain));
  }

  // Completeness: everything allocated must have been reached.
  if (nonempty == 0) return malformed("CFB no nonempty user stream");
  // Entries past the end of the mini stream have no mark to look up and must all be free.
  for (std::size_t i = 0; i < mini_fat.size(); ++i)
    if (mini_fat[i] != FREESECT && (i >= mini_map.size() || !mini_map[i]))
      return malformed("CFB orphan mini sector");
  std::optional<std::uint64_t> highest;
  for (std::size_t i = 0; i < fat.size(); ++i) {
    // The loop runs upwards, so this ends as the last sector in use. Free sectors behind it are
    // left out of the length.
    if (map[i]) highest = i;
    if (fat[i] != FREESECT && !map[i]) return malformed("CFB orphan allocated sector");
  }
  if (!highest) return malformed("CFB empty allocation");

  // One of the two extra blocks is the header and the other turns an index into a count: highest
  // sector 9 in version 3 gives 11 * 512 = 5,632 bytes.
  auto length = kld::base::checked_mul(*highest + 2, l.s);
  if (!length) return malformed("length overflow");
  // The steps so far read tables, directory and stream heads but not the stream bodies; this call
  // spans the whole computed length.
  SV_CHECK(r.read_through(0, *length));
  return outcome_for(classify_compound_file(heads), *length);
}

}  // namespace zephrin::health
