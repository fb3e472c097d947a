#pragma once
// A list of texts packed one after the other in blocks of bytes, each after
// its length (7 bits a byte). A list of many short texts (a recovery of two
// million ids) costs about its bytes, not an owned string per element, and
// growing it never copies what it already holds.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kld::base {

class TextList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return text_; }
    Iterator& operator++() {
      at_ = next_;
      settle();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return block_ == o.block_ && at_ == o.at_; }

   private:
    friend class TextList;
    Iterator(const std::vector<std::string>* blocks, std::size_t block)
        : blocks_(blocks), block_(block) {
      settle();
    }
    // Moves to the next text at or after the position (past empty block
    // ends) and decodes it.
    void settle();
    const std::vector<std::string>* blocks_ = nullptr;
    std::size_t block_ = 0;
    std::size_t at_ = 0;
    std::size_t next_ = 0;
    std::string_view text_;
  };

  void push_back(std::string_view text);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Iterator begin() const { return Iterator(&blocks_, 0); }
  Iterator end() const { return Iterator(&blocks_, blocks_.size()); }
  // Owned copies, for the short lists whose readers take strings.
  std::vector<std::string> strings() const;

 private:
  std::vector<std::string> blocks_;
  std::size_t count_ = 0;
};

}  // namespace kld::base
