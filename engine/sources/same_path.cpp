#include "engine/sources/same_path.h"

#include <utility>

namespace kld::engine {

namespace {

// Walks the counted components of a path in order: "/" for the root, then
// each name, "." only in first place.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') {
      root_ = true;
      first_ = false;
    }
  }
  // The next component, or false at the end.
  bool next(std::string_view& out) {
    if (root_) {
      root_ = false;
      out = "/";
      return true;
    }
    for (;;) {
      while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
      if (rest_.empty()) return false;
      const std::size_t end = rest_.find('/');
      const std::string_view part = rest_.substr(0, end);
      rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
      const bool was_first = std::exchange(first_, false);
      if (part == "." && !was_first) continue;
      out = part;
      return true;
    }
  }

 private:
  std::string_view rest_;
  bool root_ = false;
  bool first_ = true;
};

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  Components ca(a), cb(b);
  std::string_view pa, pb;
  for (;;) {
    const bool more_a = ca.next(pa);
    const bool more_b = cb.next(pb);
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (pa != pb) return false;
  }
}

}  // namespace kld::engine
