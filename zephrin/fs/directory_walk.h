// The lazy, depth-first walk of a directory tree that the FAT and exFAT
// readers share. Directories wait on a stack and are read only when they come
// up, so nothing is read before the first entry is asked for and a listing
// never holds more than the directory being listed and the pending ones.
//
// Each step is one listed entry (with its path, joined with "\" from the
// root, and whether a directory above it is deleted) or one directory that
// could not be read; the walk goes on after such a directory. Loops and
// crafted trees cannot keep it going: a directory's first cluster is entered
// once (a set hashed with per-thread random keys), directories at depth 128
// are listed but not entered, and every directory read draws on one cluster
// budget for the whole walk. An optional filter keeps the walk on one path;
// an optional cancel hook, asked before each entry and right after each
// directory read, ends it without an error.
//
// A family describes one file system to the walk:
//   using Entry, Error, Directory;             listed entry, read error, what a read needs
//   static constexpr bool VISIT_ON_PUSH;       visited test when queued (else when read)
//   Directory root() const;
//   std::optional<std::uint64_t> key(const Directory&) const;     its first cluster
//   std::expected<std::vector<Entry>, Error> read(const Directory&, std::uint64_t& budget) const;
//   bool listed(const Entry&) const;           false for entries a listing leaves out
//   const std::string& name(const Entry&) const;
//   bool deleted(const Entry&) const;
//   std::optional<Directory> subdirectory(const Entry&) const;     an enterable directory
//   std::uint64_t read_budget() const;         clusters all reads of one walk may take
//   Error budget_exhausted() const;
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/keyed_hash.h"
#include "zephrin/block/cancel_hook.h"
#include "zephrin/fs/path_components.h"

namespace zephrin::fs {

// Directories at this depth (the root is 0) are listed but not entered.
inline constexpr std::uint32_t MAX_WALK_DEPTH = 128;

struct WalkFilter {
  std::vector<std::string> components;
  // Whether directories deeper than the filter are entered.
  bool descend_below = true;
};

template <typename Family>
class DirectoryWalk {
 public:
  using Entry = typename Family::Entry;
  using Error = typename Family::Error;
  using Directory = typename Family::Directory;

  struct Listed {
    Entry entry;
    std::string path;
    // The directory the entry is in is deleted or lies under a deleted one.
    bool under_deleted = false;
    std::uint32_t depth = 0;  // of that directory
    // Numbers the walk gives directories as it queues them (the root is 0):
    // the one the entry is in, and the entry's own when it was queued.
    std::uint64_t directory = 0;
    std::optional<std::uint64_t> queued;
  };
  struct Unreadable {
    Error error;
    std::string path;  // of the directory; empty for the root
    bool root = false;
    std::optional<std::uint64_t> first_cluster;  // the family's key of the directory
  };
  using Step = std::variant<Listed, Unreadable>;

  DirectoryWalk(Family family, std::optional<WalkFilter> filter,
                const zephrin::block::CancelHook* hook)
      : family_(std::move(family)),
        filter_(std::move(filter)),
        hook_(hook),
        budget_(family_.read_budget()) {
    Directory root = family_.root();
    if constexpr (Family::VISIT_ON_PUSH) {
      if (auto k = family_.key(root)) visited_.insert(*k);
    }
    pending_.push_back(Pending{std::move(root), nullptr, 0, false, 0, true});
  }

  // The next step; nullopt once the walk has ended.
  std::optional<Step> next() {
    while (!ended_) {
      if (stopped()) break;
      if (current_ && current_->next < current_->entries.size()) {
        Entry& e = current_->entries[current_->next++];
        if (!family_.listed(e)) continue;
        return Step(list(e));
      }
      current_.reset();
      if (pending_.empty()) break;
      Pending p = std::move(pending_.back());
      pending_.pop_back();
      if constexpr (!Family::VISIT_ON_PUSH) {
        if (auto k = family_.key(p.directory); k && !visited_.insert(*k).second) continue;
      }
      auto read = budget_ == 0 ? std::expected<std::vector<Entry>, Error>(
                                     std::unexpected(family_.budget_exhausted()))
                               : family_.read(p.directory, budget_);
      if (stopped()) break;
      std::string path = spell(p.node);
      if (!read)
        return Step(
            Unreadable{std::move(read.error()), std::move(path), p.root, family_.key(p.directory)});
      current_ = Current{std::move(*read), 0,       std::move(path), std::move(p.node), p.depth,
                         p.under_deleted,  p.number};
    }
    ended_ = true;
    current_.reset();
    pending_.clear();
    return std::nullopt;
  }

  const Family& family() const { return family_; }

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::string name;
  };
  using NodePtr = std::shared_ptr<const Node>;
  struct Pending {
    Directory directory;
    NodePtr node;  // null for the root
    std::uint32_t depth = 0;
    bool under_deleted = false;
    std::uint64_t number = 0;
    bool root = false;
  };
  struct Current {
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::string path;
    NodePtr node;
    std::uint32_t depth = 0;
    bool under_deleted = false;
    std::uint64_t number = 0;
  };

  bool stopped() const { return hook_ != nullptr && hook_->cancel_requested(); }

  static std::string spell(const NodePtr& node) {
    std::vector<const std::string*> names;
    for (const Node* n = node.get(); n != nullptr; n = n->parent.get()) names.push_back(&n->name);
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      out += '\\';
      out += **it;
    }
    return out;
  }

  Listed list(Entry& e) {
    Current& c = *current_;
    const std::string& name = family_.name(e);
    std::string path;
    path.reserve(c.path.size() + 1 + name.size());
    path += c.path;
    path += '\\';
    path += name;
    std::optional<std::uint64_t> queued;
    if (auto sub = enterable(e, path)) {
      queued = ++numbered_;
      pending_.push_back(Pending{std::move(*sub), std::make_shared<const Node>(Node{c.node, name}),
                                 c.depth + 1, c.under_deleted || family_.deleted(e), *queued,
                                 false});
    }
    return Listed{std::move(e), std::move(path), c.under_deleted, c.depth, c.number, queued};
  }

  std::optional<Directory> enterable(const Entry& e, const std::string& path) {
    if (current_->depth >= MAX_WALK_DEPTH) return std::nullopt;
    auto sub = family_.subdirectory(e);
    if (!sub) return std::nullopt;
    if (filter_) {
      const std::size_t n = filter_->components.size();
      if (!path_prefix_compatible(path, filter_->components, n)) return std::nullopt;
      if (!filter_->descend_below && path_components(path).size() > n) return std::nullopt;
    }
    if constexpr (Family::VISIT_ON_PUSH) {
      if (auto k = family_.key(*sub); k && !visited_.insert(*k).second) return std::nullopt;
    }
    return sub;
  }

  Family family_;
  std::optional<WalkFilter> filter_;
  const zephrin::block::CancelHook* hook_;
  std::uint64_t budget_;
  std::vector<Pending> pending_;
  std::optional<Current> current_;
  kld::base::KeyedSet visited_;
  std::uint64_t numbered_ = 0;
  bool ended_ = false;
};

}  // namespace zephrin::fs
