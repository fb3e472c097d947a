#include "base/text_list.h"

#include <algorithm>

namespace kld::base {

namespace {

// Bytes a block is reserved with; a longer text gets a block of its own size.
constexpr std::size_t BLOCK_BYTES = 64 * 1024;
// The most bytes a length takes (64 bits, 7 a byte).
constexpr std::size_t MAX_LENGTH_BYTES = 10;

}  // namespace

void TextList::push_back(std::string_view text) {
  const std::size_t need = text.size() + MAX_LENGTH_BYTES;
  // A block never grows past what it was reserved with, so the texts in it
  // stay where they are and nothing is copied twice.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(BLOCK_BYTES, need));
  }
  std::string& block = blocks_.back();
  for (std::size_t n = text.size();; n >>= 7) {
    const auto low = static_cast<char>(n & 0x7F);
    if (n < 0x80) {
      block.push_back(low);
      break;
    }
    block.push_back(static_cast<char>(low | 0x80));
  }
  block.append(text);
  ++count_;
}

std::vector<std::string> TextList::strings() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (std::string_view text : *this) out.emplace_back(text);
  return out;
}

void TextList::Iterator::settle() {
  while (block_ < blocks_->size() && at_ == (*blocks_)[block_].size()) {
    ++block_;
    at_ = 0;
  }
  if (block_ == blocks_->size()) {
    at_ = 0;
    text_ = {};
    return;
  }
  const std::string& block = (*blocks_)[block_];
  std::size_t n = 0;
  std::size_t p = at_;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(block[p++]);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  text_ = std::string_view(block).substr(p, n);
  next_ = p + n;
}

}  // namespace kld::base
