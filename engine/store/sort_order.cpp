/*
 * Builds a compact sort record for each row and compares two of them for a chosen column and
 * direction. make_query_match copies fixed-width keys out of the digest or the row, and
 * compare_by_sort_column decides on those keys first. The row is read again only when texts longer
 * than sixteen bytes tie on their keys, or when the id keys tie. A match points at its row, so the
 * row must outlive it, and both matches must have been made for the column being compared.
 */
#include "engine/store/sort_order.h"

#include <algorithm>

namespace kld::store {

namespace {

// Byte-wise: the first differing byte decides, a prefix comes first.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

std::strong_ordering reversed(std::strong_ordering o, bool descending) {
  if (!descending) return o;
  return o == std::strong_ordering::less      ? std::strong_ordering::greater
         : o == std::strong_ordering::greater ? std::strong_ordering::less
                                              : o;
}

void set_text_key(QueryMatch& m, std::string_view text) {
  m.key[0] = text_key(text, 0);
  m.key[1] = text_key(text, 8);
  // Without the clamp a text of 65552 bytes would wrap to 16, and compare_texts would take it for
  // one that fits in the keys.
  m.key_size = static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), UINT16_MAX));
  m.present = true;
}

// The column's text of a row that has one.
std::string_view column_text(SortColumn column, const CandidateRow& row) {
  // The optional values are dereferenced unchecked, so callers ask only for rows whose match is
  // present. Size has no text and yields an empty view.
  switch (column) {
    case SortColumn::Name:
      return row.name;
    case SortColumn::Modified:
      return *row.modified;
    case SortColumn::Taken:
      return *photo_taken_time(row);
    case SortColumn::Size:
      break;
  }
  return {};
}

std::strong_ordering compare_texts(SortColumn column, const QueryMatch& a, const QueryMatch& b) {
  if (a.key[0] != b.key[0]) return a.key[0] <=> b.key[0];
  if (a.key[1] != b.key[1]) return a.key[1] <=> b.key[1];
  // Equal keys prove only that the first sixteen bytes agree, so one longer text is enough to need
  // the full comparison.
  if (a.key_size > 16 || b.key_size > 16)
    return compare_bytes(column_text(column, *a.row), column_text(column, *b.row));
  // Both texts fit in the keys: equal keys leave only a shorter text padded
  // with NUL bytes to tell apart.
  return a.key_size <=> b.key_size;
}

}  // namespace

QueryMatch make_query_match(const CandidateRow& row, const RowDigest& digest, SortColumn column) {
  QueryMatch m;
  m.row = &row;
  m.id_key = digest.id_key;
  switch (column) {
    case SortColumn::Name:
      m.key[0] = digest.name_key[0];
      m.key[1] = digest.name_key[1];
      m.key_size = digest.name_size;
      m.present = true;
      break;
    case SortColumn::Size:
      m.key[0] = digest.size;
      m.present = digest.size_known;
      break;
    case SortColumn::Modified:
      // A row without a time keeps present false and zero keys; the comparison tests present
      // before it looks at the keys.
      if (row.modified) set_text_key(m, *row.modified);
      break;
    case SortColumn::Taken:
      if (auto t = photo_taken_time(row)) set_text_key(m, *t);
      break;
  }
  return m;
}

std::strong_ordering compare_by_sort_column(SortColumn column, bool descending, const QueryMatch& a,
                                            const QueryMatch& b) {
  std::strong_ordering o = std::strong_ordering::equal;
  switch (column) {
    case SortColumn::Name:
      o = reversed(compare_texts(column, a, b), descending);
      break;
    case SortColumn::Size:
      if (a.present && b.present) {
        o = reversed(a.key[0] <=> b.key[0], descending);
      } else if (a.present != b.present) {
        // A known size comes first in both directions.
        return a.present ? std::strong_ordering::less : std::strong_ordering::greater;
      }
      break;
    case SortColumn::Modified:
      if (a.present && b.present) {
        o = compare_texts(column, a, b);
      } else if (a.present != b.present) {
        // A missing time is the smallest value, so it follows the direction.
        o = a.present ? std::strong_ordering::greater : std::strong_ordering::less;
      }
      // Reversing after the presence check moves rows without a time too: first when ascending,
      // last when descending.
      o = reversed(o, descending);
      break;
    case SortColumn::Taken:
      if (a.present && b.present) {
        o = reversed(compare_texts(column, a, b), descending);
      } else if (a.present != b.present) {
        // A capture time comes first in both directions.
        return a.present ? std::strong_ordering::less : std::strong_ordering::greater;
      }
      break;
  }
  if (o != std::strong_ordering::equal) return o;
  // The direction is not applied to ids, so ties read the same both ways.
  if (a.id_key != b.id_key) return a.id_key <=> b.id_key;
  return compare_bytes(a.row->id, b.row->id);
}

}  // namespace kld::store
