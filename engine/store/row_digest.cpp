/*
 * Builds the compact per-row data that queries scan: a fixed-size digest, a small number for each
 * category, and lower-cased search texts packed into append-only blocks. SearchTexts::set lowers
 * the row's text, asks room() for a place at the end of the last block, and records that place in
 * a slot. Replacing a row's text points its slot at a new copy and counts the old bytes as dead,
 * until compact() copies the live texts into fresh blocks.
 */
#include "engine/store/row_digest.h"

#include <algorithm>
#include <new>

#include "engine/store/candidate_query.h"
#include "engine/store/file_category.h"
#include "engine/store/text_lower.h"

namespace kld::store {

std::uint64_t text_key(std::string_view text, std::size_t at) {
  std::uint64_t key = 0;
  // Eight rounds run whatever the length, so "ab" at 0 gives 0x6162000000000000 and an `at` past
  // the end gives 0.
  for (std::size_t i = at; i < at + 8; ++i) {
    key <<= 8;
    // Without the unsigned cast a byte from 0x80 up could sign-extend and overwrite the bytes
    // already in the key.
    if (i < text.size()) key |= static_cast<unsigned char>(text[i]);
  }
  return key;
}

RowDigest row_digest(const CandidateRow& row) {
  RowDigest d;
  d.name_key[0] = text_key(row.name, 0);
  d.name_key[1] = text_key(row.name, 8);
  d.id_key = static_cast<std::uint32_t>(text_key(row.id, 0) >> 32);
  // A name of 70,000 bytes is stored as 65535, so that value means "65535 or more".
  d.name_size = static_cast<std::uint16_t>(std::min<std::size_t>(row.name.size(), UINT16_MAX));
  if (auto size = parse_row_size(row.size)) {
    d.size = *size;
    d.size_known = true;
  }
  d.available = available_for_recovery(row);
  d.directory = row.directory;
  d.raw_name = is_raw_extension(row.name);
  return d;
}

std::uint8_t KindTable::number(std::string_view kind) {
  if (auto n = find(kind)) return *n;
  // Entries 0 to 254 fill the table; an entry 255 would be confused with OTHER_KIND.
  if (kinds_.size() >= OTHER_KIND) return OTHER_KIND;
  kinds_.emplace_back(kind);  // may throw std::bad_alloc
  return static_cast<std::uint8_t>(kinds_.size() - 1);
}

std::optional<std::uint8_t> KindTable::find(std::string_view kind) const {
  for (std::size_t i = 0; i < kinds_.size(); ++i)
    if (kinds_[i] == kind) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

void lowered_search_text(const CandidateRow& row, std::string& out) {
  out.clear();
  append_lower(row.name, out);
  out.push_back(' ');
  append_lower(row.path, out);
  out.push_back(' ');
  append_lower(row.kind, out);
  out.push_back(' ');
  if (row.journal_name) {
    append_lower(row.journal_name->name(), out);
    out.push_back(' ');
    if (const auto& path = row.journal_name->historical_path()) append_lower(*path, out);
  } else {
    // Stands for the space between the two absent journal parts, so both branches give four
    // separators.
    out.push_back(' ');
  }
}

SearchTexts::Slot SearchTexts::room(std::size_t size) {
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < size) {
    // Slots hold block numbers and offsets in 32 bits.
    if (blocks_.size() >= UINT32_MAX || size > UINT32_MAX) throw std::bad_alloc();
    const std::size_t last = blocks_.empty() ? 0 : blocks_.back().capacity();
    std::string block;
    // Blocks start at 4096 bytes and double up to 1 MiB; a text larger than that gets a block of
    // its own size.
    block.reserve(std::max(size, std::clamp(2 * last, FIRST_BLOCK, LARGEST_BLOCK)));
    blocks_.push_back(std::move(block));
  }
  Slot slot;
  slot.block = static_cast<std::uint32_t>(blocks_.size() - 1);
  slot.at = static_cast<std::uint32_t>(blocks_.back().size());
  return slot;
}

void SearchTexts::set(std::size_t n, const CandidateRow& row) {
  thread_local std::string text;
  lowered_search_text(row, text);
  const std::optional<std::string> form = search_path_form(row.path);
  if (text.size() >= UINT32_MAX || (form && form->size() >= NO_FORM)) throw std::bad_alloc();
  const std::size_t bytes = text.size() + (form ? form->size() : 0);
  // Runs before the slots change, so a failure here leaves at most spare room behind.
  Slot slot = room(bytes);
  slot.text_size = static_cast<std::uint32_t>(text.size());
  if (form) slot.form_size = static_cast<std::uint32_t>(form->size());
  const bool added = n == slots_.size();
  if (added) slots_.push_back(slot);  // may throw, before any text is placed
  // Within the block's room: nothing below allocates.
  std::string& block = blocks_[slot.block];
  // The form must follow the text directly: get() finds it at `at + text_size`.
  block.append(text);
  if (form) block.append(*form);
  held_ += bytes;
  if (added) return;
  const Slot& old = slots_[n];
  dead_ += old.text_size + (old.form_size == NO_FORM ? 0 : old.form_size);
  slots_[n] = slot;
  // Replaced texts are left behind; once they are half the blocks, copy the
  // live ones out.
  if (dead_ > (1u << 20) && dead_ > held_ / 2) compact();
}

void SearchTexts::drop_last() {
  if (slots_.empty()) return;
  const Slot& s = slots_.back();
  std::string& block = blocks_[s.block];
  const std::size_t bytes = s.text_size + (s.form_size == NO_FORM ? 0 : s.form_size);
  // Cuts the block at the slot's start, which is right only while nothing was appended after it.
  block.resize(s.at);
  held_ -= bytes;
  slots_.pop_back();
}

void SearchTexts::clear() {
  // Swapping with an empty vector gives the memory back, which clear() on the vector would not.
  std::vector<std::string>().swap(blocks_);
  std::vector<Slot>().swap(slots_);
  held_ = 0;
  dead_ = 0;
}

void SearchTexts::reserve(std::size_t rows) { slots_.reserve(rows); }

void SearchTexts::compact() {
  try {
    SearchTexts fresh;
    // Gives the new table its full length; each slot is then overwritten with its new place.
    fresh.slots_ = slots_;
    for (std::size_t n = 0; n < slots_.size(); ++n) {
      const Slot& s = slots_[n];
      const std::size_t bytes = s.text_size + (s.form_size == NO_FORM ? 0 : s.form_size);
      Slot moved = fresh.room(bytes);
      moved.text_size = s.text_size;
      moved.form_size = s.form_size;
      fresh.blocks_[moved.block].append(blocks_[s.block], s.at, bytes);
      fresh.held_ += bytes;
      fresh.slots_[n] = moved;
    }
    *this = std::move(fresh);
  } catch (const std::bad_alloc&) {
    // Keep the larger blocks: they are still correct.
  }
}

}  // namespace kld::store
