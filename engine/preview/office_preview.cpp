/*
 * Extracts plain text from a zipped Office document held in memory, refusing archives whose
 * directories or headers contradict each other. build_office_preview first has the guard's
 * directory checked against the raw bytes, then opens the archive with libzip and proves that
 * libzip sees the same entries. The chosen parts are inflated one at a time under size limits, and
 * each is walked as XML events that append to one OfficeState. That state outlives the parts,
 * which is how strings read from the shared-strings part reach the worksheets. Limits shorten the
 * result and mark it truncated, while malformed input ends the preview with an error.
 */
#include "engine/preview/office_preview.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <pugixml.hpp>

#include "base/bytes.h"
#include "base/decimal.h"
#include "base/utf16.h"
#include "engine/preview/office_zip_guard.h"
#include "fmt/format.h"
#include "zephrin/format/zip.h"

namespace kld::engine {
namespace {

// parse_escapes is left out on purpose of strictness: pugixml passes unknown entities through,
// whereas unescape_xml gets the raw text and rejects them. parse_doctype keeps the doctype as a
// node so that it can be refused, and parse_ws_pcdata keeps text that is only white space.
constexpr unsigned XML_PARSE_FLAGS =
    pugi::parse_cdata | pugi::parse_doctype | pugi::parse_ws_pcdata | pugi::parse_eol;

using kld::base::fixed;
using zephrin::format::ZIP_CENTRAL_HEADER_LEN;
using zephrin::format::ZIP_LOCAL_HEADER_LEN;
using zephrin::format::ZipCentralHeader;
using zephrin::format::ZipLocalHeader;

std::string headers_disagree(std::string_view detail) {
  return fmt::format("{}header inconsistency detected: {}", OFFICE_HEADERS_PREFIX, detail);
}

// The extra field is a run of (id, length, data) records that fills it.
bool extra_field_parses(std::span<const std::uint8_t> extra) {
  std::size_t at = 0;
  while (at < extra.size()) {
    const auto field = fixed<4>(extra, at);
    if (!field) return false;
    const std::size_t len = field->le16<2>();
    // The subtraction cannot wrap, because four bytes were just read at `at`. A record with length
    // 5 takes 9 bytes: a 9-byte field passes, while a 10-byte one leaves a stray byte that holds
    // no record header and fails.
    if (extra.size() - at - 4 < len) return false;
    at += 4 + len;
  }
  return true;
}

// The archive's own consistency, on the guard's entries: names unique, each
// local header agreeing with its central entry, the spans apart from each
// other and the directory. The guard proved every offset lies in the bytes.
std::expected<void, std::string> check_archive_consistency(std::span<const std::uint8_t> bytes,
                                                           const OfficeZipDirectory& dir) {
  // The names are sorted in a list of their own, since the loop below needs dir.entries in
  // directory order.
  std::vector<std::string_view> names;
  names.reserve(dir.entries.size());
  for (const auto& e : dir.entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end())
    return std::unexpected(headers_disagree("duplicate file names in central directory"));

  // `q` walks the central directory in step with dir.entries, moving on by each record's full
  // length. Entries out of directory order would be compared with the wrong record.
  std::uint64_t q = dir.directory_offset;
  std::vector<ByteSpan> spans;
  std::vector<ByteSpan> data;
  for (const auto& e : dir.entries) {
    const std::uint64_t l = e.local_offset;
    const auto local_head = fixed<ZIP_LOCAL_HEADER_LEN>(bytes, l);
    const auto central_head = fixed<ZIP_CENTRAL_HEADER_LEN>(bytes, q);
    if (!local_head || !central_head)
      return std::unexpected(headers_disagree("archive entries lie outside the file"));
    const auto local = ZipLocalHeader::from(*local_head);
    const auto central = ZipCentralHeader::from(*central_head);
    const auto name = kld::base::sub(bytes, l + ZIP_LOCAL_HEADER_LEN, local.name_len);
    const auto extra =
        kld::base::sub(bytes, l + ZIP_LOCAL_HEADER_LEN + local.name_len, local.extra_len);
    if (!name || !extra)
      return std::unexpected(headers_disagree("archive entries lie outside the file"));
    const std::string_view local_name(reinterpret_cast<const char*>(name->data()), name->size());
    bool agrees =
        local_name == e.name && extra_field_parses(*extra) && local.method == central.method;
    // Without a data descriptor the local header repeats CRC and sizes.
    if (agrees && !local.sizes_follow())
      agrees = local.crc32 == central.crc32 && local.compressed_size == central.compressed_size &&
               local.uncompressed_size == central.uncompressed_size;
    if (!agrees)
      return std::unexpected(headers_disagree(fmt::format(
          "local header of '{}' does not match central directory", base::utf8_lossy(e.name))));
    // Runs from the local header to the end of the compressed data, so an entry hidden in
    // another's header or name is caught as well as one in its data.
    spans.push_back({l, e.data_start + e.compressed_size});
    // Entries without data have no bytes to share and are left out.
    if (e.compressed_size > 0) data.push_back({e.data_start, e.data_start + e.compressed_size});
    q += central.lengths.record_len();
  }
  // One byte at the directory's start stands for the whole directory. With the directory at 1000,
  // an entry ending at 1000 is clear of it, while one ending at 1001 shares byte 1000.
  spans.push_back({dir.directory_offset, dir.directory_offset + 1});
  const auto by_start = [](const ByteSpan& a, const ByteSpan& b) { return a.start < b.start; };
  std::sort(spans.begin(), spans.end(), by_start);
  if (spans_overlap(spans))
    return std::unexpected(headers_disagree("archive contains overlapping entries"));
  std::sort(data.begin(), data.end(), by_start);
  if (spans_overlap(data)) return std::unexpected(OFFICE_OVERLAPPING);
  return {};
}

// Discarding closes the archive without trying to write anything back, and releases the source it
// owns.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// The free flag of 0 leaves `bytes` with the caller and libzip reads from it in place, so it must
// outlive the returned archive.
std::expected<ZipArchive, std::string> open_archive(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(OFFICE_DAMAGED_PREFIX + text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // Only a successful open takes ownership of the source, so a failed one leaves it to be freed
    // here. The message is copied before zip_error_fini releases the error's storage.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(OFFICE_DAMAGED_PREFIX + text);
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

// Entry `index` as the archive reader stores it is exactly `stored`. A
// stored entry is read through the reader's size and CRC checks, which may
// complain once every byte has come; that complaint is the part read's.
bool reader_stores(zip_t* za, std::uint64_t index, std::span<const std::uint8_t> stored,
                   std::vector<std::uint8_t>& chunk) {
  // These flags ask for the bytes as they lie in the archive, neither decrypted nor inflated, so
  // they can be compared with the guard's span.
  std::unique_ptr<zip_file_t, ZipFileCloser> file(
      zip_fopen_index(za, index, ZIP_FL_COMPRESSED | ZIP_FL_ENCRYPTED));
  if (!file) return false;
  std::size_t at = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), chunk.data(), chunk.size());
    // End of data and a read error are judged alike: the entry matches if every expected byte has
    // already been seen.
    if (got <= 0) return at == stored.size();
    const auto n = static_cast<std::size_t>(got);
    // The length test comes first because subspan may not reach past `stored`; `at` stays within
    // its size, so the subtraction cannot wrap.
    if (n > stored.size() - at ||
        !std::ranges::equal(std::span(chunk).first(n), stored.subspan(at, n)))
      return false;
    at += n;
  }
}

// The archive reader finds a central directory of its own (it follows a ZIP64
// end locator or another end record the guard passed over) and does not say
// where. Its directory is taken for the guard's only when every entry, index
// by index, has the guard's name, sizes, CRC and method and stores exactly
// the bytes of the guard's span: all the reader inflates is then data the
// guard checked, wherever the reader found its directory.
bool reader_directory_is_guards(zip_t* za, std::span<const std::uint8_t> bytes,
                                const OfficeZipDirectory& dir) {
  if (zip_get_num_entries(za, 0) != static_cast<zip_int64_t>(dir.entry_count)) return false;
  // libzip marks which fields it filled in. All of these must be present, or the comparison below
  // would rest on unset values.
  constexpr zip_uint64_t KNOWN = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                 ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  // One buffer serves all entries, so the comparison's memory does not grow with the size of a
  // part.
  std::vector<std::uint8_t> chunk(65'536);
  for (std::uint64_t i = 0; i < dir.entries.size(); ++i) {
    const OfficeZipEntry& e = dir.entries[i];
    zip_stat_t st;
    zip_stat_init(&st);
    // ZIP_FL_ENC_RAW returns the name's stored bytes without character set conversion, the form in
    // which the guard's names are compared.
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & KNOWN) != KNOWN)
      return false;
    // An encrypted entry may report the method under its encryption; such
    // a part is refused before it is read.
    if (std::string_view(st.name) != e.name || st.size != e.uncompressed_size ||
        st.comp_size != e.compressed_size || st.crc != e.crc32 ||
        (st.encryption_method == ZIP_EM_NONE && st.comp_method != e.method))
      return false;
    const auto stored = base::sub(bytes, e.data_start, e.compressed_size);
    if (!stored || !reader_stores(za, i, *stored, chunk)) return false;
  }
  return true;
}

// The five predefined references and numeric character references replaced;
// anything else is an error, so no entity survives unresolved.
std::expected<std::string, std::string> unescape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t end = text.find(';', i + 1);
    // Quotes at most 16 bytes from the ampersand on, so a missing semicolon does not put the rest
    // of the part into the message. The cut may split a character, hence utf8_lossy.
    const auto bad = [&] {
      const std::string_view shown = text.substr(i, std::min<std::size_t>(text.size() - i, 16));
      return std::unexpected(
          fmt::format("Unrecognized XML character reference '{}'", base::utf8_lossy(shown)));
    };
    if (end == std::string_view::npos) return bad();
    const std::string_view ref = text.substr(i + 1, end - i - 1);
    if (ref == "lt") {
      out.push_back('<');
    } else if (ref == "gt") {
      out.push_back('>');
    } else if (ref == "amp") {
      out.push_back('&');
    } else if (ref == "apos") {
      out.push_back('\'');
    } else if (ref == "quot") {
      out.push_back('"');
    } else if (ref.size() >= 2 && ref[0] == '#') {
      // Only a lower-case x introduces hexadecimal. In &#X41; the X is taken as a decimal digit
      // and refused.
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      // Eight digits are the most that cannot overflow `cp`: eight hexadecimal digits fill exactly
      // 32 bits. For &#x41; the digits 41 give 4 * 16 + 1 = 65, the letter A.
      if (digits.empty() || digits.size() > 8) return bad();
      std::uint32_t cp = 0;
      for (char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) return bad();
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      // Zero, surrogates and values past the last code point are refused before append_utf8 is
      // asked to encode them.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
      base::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return bad();
    }
    // Scanning resumes after the semicolon, so replaced text is not read again: &amp;lt; becomes
    // the four characters &lt; and not a bare less-than sign.
    i = end + 1;
  }
  return out;
}

// Drops the namespace prefix, so w:t and a:t both match as t. The namespace itself is not checked.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  if (const auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// An element with no children was written either as <x/> (one empty event,
// ignored) or as <x></x> (a start and an end); the part's own bytes tell.
bool written_empty(std::string_view xml, const pugi::xml_node& node) {
  // The offset refers to the parsed buffer, so `xml` must be the same bytes the document was
  // loaded from. The name is compared at that place, and a mismatch counts as not written empty.
  const std::ptrdiff_t at = node.offset_debug();
  const std::string_view name = node.name();
  if (at < 0 || static_cast<std::size_t>(at) + name.size() > xml.size() ||
      xml.substr(static_cast<std::size_t>(at), name.size()) != name)
    return false;
  // A > inside a quoted attribute value does not end the tag, so quotes are tracked. In <x y="/>">
  // the first > is skipped, and the last one follows a quote mark, not a slash.
  char quote = 0;
  for (std::size_t i = static_cast<std::size_t>(at) + name.size(); i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i > 0 && xml[i - 1] == '/';
    }
  }
  return false;
}

// Output, shared strings, has_text, truncated and stop_all carry over from part to part. The part
// kind and the capture and shared_cell flags are set anew by build_office_preview before each
// part.
struct OfficeState {
  std::string_view ext;
  std::string output;
  std::vector<std::string> shared;
  std::string current_shared;
  bool capture = false;
  bool worksheet = false;
  bool shared_part = false;
  bool shared_cell = false;
  bool has_text = false;
  bool truncated = false;
  bool stop_all = false;
};

enum class Step { Go, EndPart };

std::expected<void, std::string> on_start(OfficeState& s, const pugi::xml_node& node) {
  const std::string_view name = local_name(node.name());
  // The names handled at a start are all one letter long, so anything else leaves the state as it
  // is.
  if (name.size() != 1) return {};
  if (name == "c" && s.worksheet) {
    // Cleared for each cell, so one without t="s" does not inherit the look-up from the cell
    // before it.
    s.shared_cell = false;
    for (const auto& a : node.attributes())
      if (std::string_view(a.name()) == "t" && std::string_view(a.value()) == "s")
        s.shared_cell = true;
  }
  if (name == "t" || (name == "v" && s.worksheet)) s.capture = true;
  return {};
}

// Separators are written at the end of elements, after their text. A row with cells A and B
// becomes A, tab, B, tab, newline.
void on_end(OfficeState& s, const pugi::xml_node& node) {
  const std::string_view name = local_name(node.name());
  if (name == "t" || name == "v") {
    s.capture = false;
  } else if (name == "p" && !s.shared_part) {
    s.output.push_back('\n');
  } else if (name == "c" && s.worksheet) {
    s.output.push_back('\t');
    s.shared_cell = false;
  } else if (name == "row" && !s.shared_part) {
    s.output.push_back('\n');
  } else if (name == "si" && s.shared_part) {
    // All text runs of one item have been joined in current_shared, so the item takes a single
    // index. The clear is needed because a moved-from string has no specified content.
    s.shared.push_back(std::move(s.current_shared));
    s.current_shared.clear();
  }
}

std::expected<void, std::string> on_text(OfficeState& s, std::string_view raw) {
  const bool word = s.ext.starts_with("doc");
  // For extensions starting with "doc", text outside a captured element also counts unless it is
  // blank. Blank text is kept only inside a captured element, where it may be a real space between
  // words.
  if (!s.capture && !(word && !only_white_space(raw))) return {};
  auto text = unescape_xml(raw);
  if (!text) return std::unexpected(std::move(text.error()));
  // Shared strings are set aside without touching has_text, since a string that no cell shows is
  // not visible text.
  if (s.shared_part) {
    s.current_shared += *text;
    return {};
  }
  if (!only_white_space(*text)) s.has_text = true;
  // The cell's text is an index into the shared strings: with Name and Total stored, 1 yields
  // Total. An index that is not a number or lies past the table is printed as it stands.
  if (s.worksheet && s.shared_cell) {
    if (auto index = base::parse_u64_decimal(*text); index && *index < s.shared.size()) {
      s.output += s.shared[static_cast<std::size_t>(*index)];
      return {};
    }
  }
  s.output += *text;
  return {};
}

// After every event: the output cap ends all parts, the shared-strings cap
// this part.
Step after_event(OfficeState& s) {
  // Checked after the text was added, so the output may overshoot by one event;
  // build_office_preview trims it. Output of exactly the limit is not truncated.
  if (s.output.size() > OFFICE_MAX_OUTPUT_BYTES) {
    s.truncated = true;
    s.stop_all = true;
    return Step::EndPart;
  }
  if (s.shared.size() > OFFICE_MAX_SHARED_STRINGS) {
    s.truncated = true;
    return Step::EndPart;
  }
  return Step::Go;
}

// The part's events in document order, walked with an explicit stack so that
// deep nesting costs no recursion.
std::expected<void, std::string> read_part_events(OfficeState& s, std::string_view xml) {
  const std::string_view check(xml);
  // pugixml takes the buffer as UTF-8 without validating it, so bad bytes must be stopped here,
  // before they reach the output.
  if (!base::is_valid_utf8(check))
    return std::unexpected(OFFICE_XML_PREFIX + std::string("invalid UTF-8"));
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), XML_PARSE_FLAGS, pugi::encoding_utf8);
  // A malformed doctype gets the same error as a well-formed one, which the walk below meets as a
  // node.
  if (parsed.status == pugi::status_bad_doctype) return std::unexpected(OFFICE_DOCTYPE);
  struct Frame {
    pugi::xml_node node;
    bool entered;
  };
  std::vector<Frame> stack;
  // Siblings are pushed last to first so that the first is popped first, which gives document
  // order.
  for (auto child = doc.last_child(); child; child = child.previous_sibling())
    stack.push_back({child, false});
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    const pugi::xml_node node = frame.node;
    switch (node.type()) {
      case pugi::node_doctype:
        return std::unexpected(OFFICE_DOCTYPE);
      case pugi::node_pcdata:
        if (auto r = on_text(s, node.value()); !r) return r;
        break;
      case pugi::node_element:
        if (frame.entered) {
          on_end(s, node);
        } else if (!node.first_child() && written_empty(xml, node)) {
          // Goes straight to the next node: an <x/> adds no separator, and after_event is not run
          // for it.
          continue;
        } else {
          if (auto r = on_start(s, node); !r) return r;
          // The element goes back on the stack beneath its children, marked as entered. It comes
          // up again once its whole subtree is done, and that second visit calls on_end.
          stack.push_back({node, true});
          for (auto child = node.last_child(); child; child = child.previous_sibling())
            stack.push_back({child, false});
        }
        break;
      default:
        continue;
    }
    // Reaching a limit ends the part as a success, so a parse error further on goes unreported for
    // it.
    if (after_event(s) == Step::EndPart) return {};
  }
  // A failed parse still leaves the tree built up to the fault. That tree is walked first, so a
  // doctype or bad reference in it is reported ahead of the syntax error. A part without any
  // element is accepted as having no text.
  if (parsed.status != pugi::status_ok && parsed.status != pugi::status_no_document_element)
    return std::unexpected(
        fmt::format("{}{} at byte {}", OFFICE_XML_PREFIX, parsed.description(), parsed.offset));
  return {};
}

// The largest prefix of at most `limit` bytes that ends on a character
// boundary.
void cut_at_boundary(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // text[end] is the first byte to go; while it is a continuation byte, the cut would split a
  // character. With limit 3, the bytes 61 62 C3 A9 step back from A9 to C3, leaving the two-byte
  // prefix 61 62.
  std::size_t end = limit;
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

std::vector<OfficePart> select_office_text_parts(std::vector<OfficePart> parts,
                                                 std::string_view ext) {
  const auto keep = [&](const std::string& name) {
    if (ext.size() >= 3 && ext.starts_with("doc")) return name == "word/document.xml";
    if (ext.starts_with("ppt"))
      return name.size() >= 16 && name.starts_with("ppt/slides/slide") && name.ends_with(".xml") &&
             name.find("/_rels/") == std::string::npos;
    // Reached for every extension that starts with neither "doc" nor "ppt", so anything else is
    // read as a workbook.
    return name == "xl/sharedStrings.xml" ||
           (name.size() >= 19 && name.starts_with("xl/worksheets/sheet") && name.ends_with(".xml"));
  };
  std::erase_if(parts, [&](const OfficePart& p) { return !keep(p.first); });
  return parts;
}

// Needs input sorted by name, as only neighbours are compared. The index is ignored, so one name
// at two indexes is a duplicate.
bool has_adjacent_duplicate_names(std::span<const OfficePart> sorted) {
  return std::adjacent_find(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
           return a.first == b.first;
         }) != sorted.end();
}

std::expected<CandidatePreview, std::string> build_office_preview(
    std::span<const std::uint8_t> bytes, std::string_view ext, std::string_view caveat) {
  auto dir = check_office_zip_directory(bytes);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The archive's own checks run on the guard's entries before the archive
  // reader is handed a byte, so each fault keeps its own text.
  if (auto consistent = check_archive_consistency(bytes, *dir); !consistent)
    return std::unexpected(std::move(consistent.error()));
  auto archive = open_archive(bytes);
  if (!archive) return std::unexpected(std::move(archive.error()));
  zip_t* za = archive->get();
  // From here on, a libzip index and an index into dir->entries mean the same entry.
  if (!reader_directory_is_guards(za, bytes, *dir)) return std::unexpected(OFFICE_IDENTITY);

  std::vector<OfficePart> parts;
  for (std::uint64_t i = 0; i < dir->entry_count; ++i) {
    // This name is converted to UTF-8, unlike the raw one compared earlier.
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_GUESS);
    if (name == nullptr) return std::unexpected(zip_strerror(za));
    parts.emplace_back(name, i);
  }
  parts = select_office_text_parts(std::move(parts), ext);
  // The name order puts xl/sharedStrings.xml ahead of xl/worksheets/, so the string table is
  // filled before any cell looks something up in it.
  std::sort(parts.begin(), parts.end());
  // Equal raw names were already refused; this catches different raw names that became equal in
  // the conversion to UTF-8.
  if (has_adjacent_duplicate_names(parts)) return std::unexpected(OFFICE_AMBIGUOUS);
  if (parts.empty()) return std::unexpected(OFFICE_NO_PARTS);

  OfficeState s;
  s.ext = ext;
  if (parts.size() > OFFICE_MAX_PARTS) s.truncated = true;
  std::uint64_t budget = OFFICE_MAX_TOTAL_BYTES;
  std::string xml;
  for (std::size_t k = 0; k < std::min(parts.size(), OFFICE_MAX_PARTS) && !s.stop_all; ++k) {
    const auto& [name, index] = parts[k];
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) return std::unexpected(zip_strerror(za));
    if (((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) ||
        !(st.valid & ZIP_STAT_COMP_METHOD) ||
        (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) ||
        !(st.valid & ZIP_STAT_SIZE))
      return std::unexpected(OFFICE_ENCODING);
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za, index, 0));
    if (!file) return std::unexpected(zip_strerror(za));
    // An oversized part is skipped rather than ending the loop, because a smaller one later may
    // still fit the remaining budget.
    if (st.size > OFFICE_MAX_PART_BYTES || st.size > budget) {
      s.truncated = true;
      continue;
    }
    // One byte past the declared size shows a part that inflates further;
    // the reader checks the CRC once the data ends.
    xml.resize(static_cast<std::size_t>(st.size) + 1);
    std::size_t filled = 0;
    while (filled < xml.size()) {
      const zip_int64_t got = zip_fread(file.get(), xml.data() + filled, xml.size() - filled);
      if (got < 0) return std::unexpected(zip_file_strerror(file.get()));
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    // For a declared size of 100 the buffer holds 101 bytes: 99 read means the data is short, 101
    // means it inflates further, and only 100 passes.
    if (filled != st.size) return std::unexpected(OFFICE_SIZE_MISMATCH);
    xml.resize(filled);
    budget -= st.size;

    s.worksheet = name.find("/worksheets/") != std::string::npos;
    s.shared_part = name == "xl/sharedStrings.xml";
    // A part cut off by a limit may have stopped inside an element, so these flags must not leak
    // into the next part.
    s.capture = false;
    s.shared_cell = false;
    // The heading does not set has_text, so a document that yields nothing but headings still ends
    // in OFFICE_NO_TEXT.
    if (!s.shared_part) s.output += fmt::format("--- {} ---\n", name);
    if (auto r = read_part_events(s, xml); !r) return std::unexpected(std::move(r.error()));
    if (s.output.size() > OFFICE_MAX_OUTPUT_BYTES) break;
  }
  if (s.output.size() > OFFICE_MAX_OUTPUT_BYTES) {
    // Both the heading and the last event can carry the output past the limit, so the final trim
    // is done here, once for all parts.
    cut_at_boundary(s.output, OFFICE_MAX_OUTPUT_BYTES);
    s.truncated = true;
  }
  if (!s.has_text) return std::unexpected(OFFICE_NO_TEXT);
  CandidatePreview out;
  out.kind = "text";
  out.data = std::move(s.output);
  out.note = fmt::format("Extracted Office text (not full document layout). {}", caveat);
  out.truncated = s.truncated;
  return out;
}

}  // namespace kld::engine
