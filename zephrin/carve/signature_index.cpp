/*
 * Groups signatures by the first byte of their offset-0 pattern, so that testing a header costs
 * one slot plus a short remainder list instead of the whole table. Selection checks the requested
 * ids, filters the table and builds the index from what is left. Matching then pulls candidates
 * one at a time through a cursor, and the collecting form just runs that cursor to its end. Hits
 * are positions in the index's own signature list, so they mean nothing against another index.
 */
#include "zephrin/carve/signature_index.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "base/echo.h"

namespace zephrin::carve {

SignatureIndex build_signature_index(std::vector<CarveSignature> signatures) {
  SignatureIndex index;
  index.signatures = std::move(signatures);
  for (std::size_t i = 0; i < index.signatures.size(); ++i) {
    const auto& s = index.signatures[i];
    const auto at = static_cast<std::uint32_t>(i);
    for (const auto& p : s.patterns)
      index.longest_pattern_end = std::max(index.longest_pattern_end, p.end());
    // Only the first offset-0 pattern counts. If it is empty there is no byte to key on, so the
    // signature joins the anchorless list, which is tried for every header.
    auto anchor = std::find_if(s.patterns.begin(), s.patterns.end(),
                               [](const MagicPattern& p) { return p.offset == 0; });
    if (anchor != s.patterns.end() && !anchor->bytes.empty()) {
      index.first_byte[anchor->bytes[0]].push_back(at);
    } else {
      index.anchorless.push_back(at);
    }
  }
  return index;
}

std::vector<std::string> signature_ids(const std::vector<CarveSignature>& signatures) {
  std::vector<std::string> ids;
  ids.reserve(signatures.size());
  for (const auto& s : signatures) ids.push_back(s.id);
  return ids;
}

std::vector<CarveSignature> retain_signatures_by_id(std::vector<CarveSignature> signatures,
                                                    std::span<const std::string> ids) {
  std::erase_if(signatures, [&](const CarveSignature& s) {
    return std::find(ids.begin(), ids.end(), s.id) == ids.end();
  });
  return signatures;
}

CarveResult<SignatureIndex> select_signatures(std::vector<CarveSignature> signatures,
                                              std::span<const std::string> requested) {
  for (const auto& id : requested) {
    bool known = std::any_of(signatures.begin(), signatures.end(),
                             [&](const CarveSignature& s) { return s.id == id; });
    // Must run before the move below, since the message lists the ids of the full table.
    if (!known) {
      return std::unexpected(CarveError::invalid_signature(
          fmt::format("unknown signature {}; known: {}", kld::base::echoed_prefix(id),
                      fmt::join(signature_ids(signatures), ", "))));
    }
  }
  // Filtering the table rather than walking the request keeps table order and makes repeated ids
  // harmless.
  return build_signature_index(retain_signatures_by_id(std::move(signatures), requested));
}

bool signature_matches(const CarveSignature& signature, std::span<const std::uint8_t> at) {
  if (signature.patterns.empty()) return false;
  for (const auto& p : signature.patterns) {
    // The sum is 64-bit, so a large 32-bit offset cannot wrap past this bound. It also guards the
    // reads through q below.
    if (p.end() > at.size()) return false;
    if (p.bytes.empty()) continue;
    // The first byte alone turns nearly every miss away without a call.
    const std::uint8_t* q = at.data() + p.offset;
    if (q[0] != p.bytes[0]) return false;
    if (std::memcmp(q + 1, p.bytes.data() + 1, p.bytes.size() - 1) != 0) return false;
  }
  return true;
}

std::optional<std::uint32_t> next_matching_signature(MatchCursor& cursor,
                                                     const SignatureIndex& index,
                                                     std::span<const std::uint8_t> header) {
  while (cursor.list < 2) {
    const std::vector<std::uint32_t>* list = nullptr;
    if (cursor.list == 0) {
      // An empty header has no first byte, so the slot phase is skipped.
      if (!header.empty()) list = &index.first_byte[header[0]];
    } else {
      list = &index.anchorless;
    }
    while (list != nullptr && cursor.next < list->size()) {
      // Advancing before the test lets the next call resume after a returned hit. Callers must
      // keep the same index and header for the whole walk.
      const std::uint32_t i = (*list)[cursor.next++];
      if (i < index.signatures.size() && signature_matches(index.signatures[i], header)) return i;
    }
    ++cursor.list;
    cursor.next = 0;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> matching_signatures(const SignatureIndex& index,
                                               std::span<const std::uint8_t> header) {
  std::vector<std::uint32_t> out;
  MatchCursor cursor;
  while (auto i = next_matching_signature(cursor, index, header)) out.push_back(*i);
  return out;
}

}  // namespace zephrin::carve
