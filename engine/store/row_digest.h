// What every query reads of a row, kept beside the rows in compact form: the
// sort keys, the parsed size, and the lower-cased search texts. A store of
// two million rows is gigabytes; a query that walks this instead of the rows
// stays within the time the application lock can be held. Rows change only
// through their store, which refreshes a row's digest and texts with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/candidate_row.h"

namespace kld::store {

// Bytes [at, at + 8) of the text as a big-endian number, zero-padded: for
// texts that agree before `at`, unequal keys order them as the texts do.
std::uint64_t text_key(std::string_view text, std::size_t at);

// A row's category as a small number: the store's own table of the
// categories it has seen, or OTHER_KIND past its 255th (then the row's text
// is read).
inline constexpr std::uint8_t OTHER_KIND = 255;

struct RowDigest {
  std::uint64_t name_key[2] = {0, 0};  // name bytes 0-7 and 8-15
  std::uint64_t size = 0;              // 0 when the size text is not a number
  std::uint32_t id_key = 0;            // id bytes 0-3
  std::uint16_t name_size = 0;         // saturating
  std::uint8_t kind = OTHER_KIND;
  bool size_known : 1 = false;
  bool available : 1 = false;  // available for recovery
  bool directory : 1 = false;
  bool raw_name : 1 = false;  // a camera RAW file name (is_raw_extension)
};

// Everything but the category number, which only a store can give.
RowDigest row_digest(const CandidateRow& row);

// The categories of a store's rows, numbered in order of first sight.
class KindTable {
 public:
  std::uint8_t number(std::string_view kind);  // OTHER_KIND once the table is full
  // The number of a category already seen, else none.
  std::optional<std::uint8_t> find(std::string_view kind) const;
  const std::string& text(std::uint8_t n) const { return kinds_[n]; }
  void clear() { kinds_.clear(); }

 private:
  std::vector<std::string> kinds_;
};

// The lower-cased five-part search text of a row (name, path, category,
// journal name, journal path, joined by single spaces) and, when its path
// holds an extended-length prefix, its search path form.
struct RowSearchText {
  std::string_view text;
  std::optional<std::string_view> path_form;
};

// Writes the five-part text of the row, lower-cased, into `out`. Part by
// part is the same as the whole: the space between parts is neither cased
// nor case-ignorable, so no mapping context (final sigma) reaches across it.
void lowered_search_text(const CandidateRow& row, std::string& out);

// The search texts of every row of a store in one buffer.
class SearchTexts {
 public:
  // Sets the texts of row n, which is an existing row or the next one.
  // Throws std::bad_alloc when the buffer cannot grow; the texts stay as
  // they were.
  void set(std::size_t n, const CandidateRow& row);
  // Undoes the set of the next row just made (its texts end the buffer).
  void drop_last();
  void clear();
  void reserve(std::size_t rows);  // may throw std::bad_alloc

  RowSearchText get(std::size_t n) const {
    const Slot& s = slots_[n];
    const char* at = blocks_[s.block].data() + s.at;
    RowSearchText t{{at, s.text_size}, std::nullopt};
    if (s.form_size != NO_FORM) t.path_form.emplace(at + s.text_size, s.form_size);
    return t;
  }

 private:
  static constexpr std::uint32_t NO_FORM = UINT32_MAX;
  // Texts are appended to blocks that never grow past the room they were
  // given, so a growing store copies no text it already holds.
  static constexpr std::size_t FIRST_BLOCK = 4096;
  static constexpr std::size_t LARGEST_BLOCK = 1 << 20;
  struct Slot {
    std::uint32_t block = 0;
    std::uint32_t at = 0;  // in the block
    std::uint32_t text_size = 0;
    std::uint32_t form_size = NO_FORM;
  };
  // Room for `size` more bytes at the end of the last block; the slot of
  // the place.
  Slot room(std::size_t size);
  void compact();

  std::vector<std::string> blocks_;
  std::vector<Slot> slots_;
  std::uint64_t held_ = 0;  // bytes in the blocks
  std::uint64_t dead_ = 0;  // bytes of replaced texts still in the blocks
};

}  // namespace kld::store
