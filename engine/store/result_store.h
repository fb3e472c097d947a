// The candidates of the current session: rows in arrival order under an
// index from candidate id to row number. A row never moves once appended, so
// its number is its bit in the paged selection and the unit of every page.
// The same shape holds the live row list of a session reopened without its
// source (plain rows, no entries).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/store/candidate_entry.h"
#include "engine/store/candidate_id.h"
#include "engine/store/candidate_row.h"
#include "engine/store/row_digest.h"
#include "engine/store/store_error.h"

namespace kld::store {

// One state of the session's candidate set; pages, tickets and selections
// carry it and are refused once it is no longer current.
struct QueryStamp {
  std::uint64_t session = 0;
  std::uint64_t revision = 0;  // raised when a stored row changes in place
  std::uint64_t count = 0;     // rows of the session's row source
  bool operator==(const QueryStamp&) const = default;
};

// The run control's stop test: true when the operation must end (cancelled,
// or stopping without proceed).
using StopTest = std::function<bool()>;

// Open addressing over 8-byte slots: a 32-bit hash tag and the row number.
// The ids themselves stay in the rows (a canonical UUID is hashed as its
// value), so a probe that meets a matching tag compares the row's id text.
class IdIndex {
 public:
  enum class Insert : std::uint8_t { Inserted, Duplicate, NoMemory };

  // Row numbers are held in 32 bits; one number is the empty-slot mark.
  static constexpr std::size_t MAX_ROWS = std::numeric_limits<std::uint32_t>::max() - 1;

  std::size_t size() const { return size_; }
  // Room for n ids before any growth; false when the memory cannot be had.
  bool reserve(std::size_t n);
  // Empty, with a fresh seed.
  void reset();

  template <class IdOf>
  std::optional<std::size_t> find(std::string_view id, IdOf&& id_of) const {
    if (size_ == 0) return std::nullopt;
    const auto tag = static_cast<std::uint32_t>(hasher_(id));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = tag & mask;; at = (at + 1) & mask) {
      const Slot& s = slots_[at];
      if (s.row == 0) return std::nullopt;
      if (s.tag == tag && id_of(s.row - 1) == id) return s.row - 1;
    }
  }

  template <class IdOf>
  Insert insert(std::string_view id, std::size_t row, IdOf&& id_of) {
    if (row >= MAX_ROWS) return Insert::NoMemory;
    if ((size_ + 1) * 8 > slots_.size() * 7 && !grow()) return Insert::NoMemory;
    const auto tag = static_cast<std::uint32_t>(hasher_(id));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = tag & mask;; at = (at + 1) & mask) {
      Slot& s = slots_[at];
      if (s.row == 0) {
        s = Slot{tag, static_cast<std::uint32_t>(row + 1)};
        ++size_;
        return Insert::Inserted;
      }
      if (s.tag == tag && id_of(s.row - 1) == id) return Insert::Duplicate;
    }
  }

  const IdHasher& hasher() const { return hasher_; }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t row = 0;  // row number + 1; 0 marks an empty slot
  };
  bool grow();
  bool rebuild(std::size_t capacity);

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  IdHasher hasher_;
};

// Rows are held as shared immutable values: a selection of a million rows
// is copied out of the store (under the application lock) by taking a
// million references, and a later change of the store puts a new value in
// place without touching the copies.
template <class Row>
class RowStore {
 public:
  using SharedRow = std::shared_ptr<const Row>;

  RowStore() = default;

  std::size_t size() const { return rows_.size(); }
  const Row& operator[](std::size_t n) const { return *rows_[n]; }
  // Row n as a value of its own, which outlives any change of the store.
  const SharedRow& shared(std::size_t n) const { return rows_[n]; }
  // The compact form of row n that queries read (kept in step with the row).
  const RowDigest& digest(std::size_t n) const { return digests_[n]; }
  std::span<const RowDigest> digests() const { return digests_; }
  RowSearchText search_text(std::size_t n) const { return texts_.get(n); }
  const SearchTexts& search_texts() const { return texts_; }
  const KindTable& kinds() const { return kinds_; }

  // Builds a store over the rows in one pass, polling `stopped` before the
  // first row, every 1024 rows and after the last; on any failure the rows
  // are dropped.
  static StoreResult<RowStore> index_candidates(std::vector<Row> rows, const StopTest& stopped) {
    if (stopped && stopped()) return store_error(StoreError::Kind::VerificationCancelled);
    RowStore store;
    if (rows.size() > IdIndex::MAX_ROWS || !store.index_.reserve(rows.size()))
      return store_error(StoreError::Kind::IndexMemory);
    if (!store.reserve_row_forms(rows.size())) return store_error(StoreError::Kind::IndexMemory);
    const auto id_of = store.id_of();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i % 1024 == 0 && stopped && stopped())
        return store_error(StoreError::Kind::VerificationCancelled);
      auto shared = share(std::move(rows[i]));
      if (!shared) return store_error(StoreError::Kind::IndexMemory);
      store.rows_.push_back(std::move(shared));  // room was reserved
      const CandidateRow& row = row_of(*store.rows_[i]);
      switch (store.index_.insert(row.id, i, id_of)) {
        case IdIndex::Insert::Inserted:
          break;
        case IdIndex::Insert::Duplicate:
          return store_error(StoreError::Kind::DuplicateCandidateId);
        case IdIndex::Insert::NoMemory:
          return store_error(StoreError::Kind::IndexMemory);
      }
      if (!store.set_row_forms(i, row)) return store_error(StoreError::Kind::IndexMemory);
    }
    if (stopped && stopped()) return store_error(StoreError::Kind::VerificationCancelled);
    return store;
  }

  // Adds the row last; a repeated id drops it. Taken by reference: a row is
  // large, and each move of it costs.
  StoreResult<void> append_candidate(Row&& row) {
    const std::size_t n = rows_.size();
    // Room and texts first, so a failed growth leaves the index untouched.
    if ((n == rows_.capacity() || n == digests_.capacity()) &&
        !reserve_row_forms(std::max<std::size_t>(64, n * 2)))
      return store_error(StoreError::Kind::IndexMemory);
    if (!set_row_forms(n, row_of(row))) return store_error(StoreError::Kind::IndexMemory);
    auto undo = [&](StoreError::Kind kind) {
      texts_.drop_last();
      digests_.pop_back();
      return store_error(kind);
    };
    auto shared = share(std::move(row));
    if (!shared) return undo(StoreError::Kind::IndexMemory);
    // The row's id is read from the shared value, which the index refers to.
    rows_.push_back(std::move(shared));  // room was reserved
    switch (index_.insert(row_of(*rows_.back()).id, n, id_of())) {
      case IdIndex::Insert::Inserted:
        return {};
      case IdIndex::Insert::Duplicate:
        rows_.pop_back();
        return undo(StoreError::Kind::DuplicateCandidateId);
      case IdIndex::Insert::NoMemory:
        break;
    }
    rows_.pop_back();
    return undo(StoreError::Kind::IndexMemory);
  }

  // Puts the refreshed row in place of row n, which must carry the same id.
  StoreResult<void> replace_candidate(std::size_t n, Row row) {
    if (n >= rows_.size()) return store_error(StoreError::Kind::CandidateIndexUnavailable);
    if (row_of(row).id != row_of(*rows_[n]).id)
      return store_error(StoreError::Kind::CandidateIdChanged);
    auto shared = share(std::move(row));
    if (!shared || !set_row_forms(n, row_of(*shared)))
      return store_error(StoreError::Kind::IndexMemory);
    rows_[n] = std::move(shared);
    return {};
  }

  std::optional<std::size_t> lookup_candidate_id(std::string_view id) const {
    return index_.find(id, id_of());
  }

  // The rows the ids name, each once, in ascending row order; unknown ids
  // are left out (callers compare the length with what they sent). `ids` is
  // any list of texts (strings, or a packed list of a recovery's ids).
  template <class Ids>
  std::vector<SharedRow> resolve_candidate_ids(const Ids& ids) const {
    std::vector<SharedRow> out;
    if (ids.size() < rows_.size() / 8) {
      std::vector<std::size_t> found;
      found.reserve(ids.size());
      for (std::string_view id : ids)
        if (auto n = lookup_candidate_id(id)) found.push_back(*n);
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
      out.reserve(found.size());
      for (std::size_t n : found) out.push_back(rows_[n]);
      return out;
    }
    // Many ids: one bit per row marks the named ones, so the ids cost no
    // set of their own and come out merged and in row order.
    std::vector<bool> wanted(rows_.size(), false);
    for (std::string_view id : ids)
      if (auto n = lookup_candidate_id(id)) wanted[*n] = true;
    for (std::size_t n = 0; n < rows_.size(); ++n)
      if (wanted[n]) out.push_back(rows_[n]);
    return out;
  }

  // Attaches photo metadata to row n; true when the row changed. An empty
  // reading never overwrites a richer one.
  bool set_candidate_photo_metadata(std::size_t n, PhotoMetadata photo);

  // Drops every row and starts an empty index with a fresh seed.
  void reset_result_store() {
    std::vector<SharedRow>().swap(rows_);
    std::vector<RowDigest>().swap(digests_);
    texts_.clear();
    kinds_.clear();
    index_.reset();
  }

 private:
  auto id_of() const {
    return [this](std::size_t n) -> std::string_view { return row_of(*rows_[n]).id; };
  }
  static SharedRow share(Row&& row) {
    try {
      return std::make_shared<const Row>(std::move(row));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  bool reserve_row_forms(std::size_t n) {
    try {
      rows_.reserve(n);
      digests_.reserve(n);
      texts_.reserve(n);
      return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return false;
  }
  // The digest and texts of row n (an existing row, or the next one).
  bool set_row_forms(std::size_t n, const CandidateRow& row) {
    RowDigest digest = row_digest(row);
    try {
      digest.kind = kinds_.number(row.kind);
      texts_.set(n, row);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    if (n < digests_.size()) {
      digests_[n] = digest;
      return true;
    }
    try {
      digests_.push_back(digest);
    } catch (const std::bad_alloc&) {
      texts_.drop_last();
      return false;
    }
    return true;
  }

  std::vector<SharedRow> rows_;
  std::vector<RowDigest> digests_;
  SearchTexts texts_;
  KindTable kinds_;
  IdIndex index_;
};

// Whether the reading carries any of the twelve descriptive members (dates,
// camera, lens, exposure, orientation, dimensions, ISO).
bool has_descriptive_photo_members(const PhotoMetadata& photo);

template <class Row>
bool RowStore<Row>::set_candidate_photo_metadata(std::size_t n, PhotoMetadata photo) {
  if (n >= rows_.size()) return false;
  const CandidateRow& row = row_of(*rows_[n]);
  if (row.photo) {
    if (*row.photo == photo) return false;
    if (has_descriptive_photo_members(*row.photo) && !has_descriptive_photo_members(photo))
      return false;
  }
  // A new value in place of the old, which copies taken earlier keep.
  try {
    auto changed = std::make_shared<Row>(*rows_[n]);
    row_of(*changed).photo = std::make_shared<const PhotoMetadata>(std::move(photo));
    rows_[n] = std::move(changed);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The store of the current session's entries, and the live row list.
using ResultStore = RowStore<CandidateEntry>;
using LiveRowList = RowStore<CandidateRow>;

}  // namespace kld::store
