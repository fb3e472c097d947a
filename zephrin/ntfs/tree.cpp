/*
 * Rebuilds a file's path from its parent references. build_ntfs_tree starts at the file's
 * preferred name and climbs until it meets the root or a broken link, asking parent_info for each
 * ancestor, which answers from the cache in NtfsTree or loads the record. Sequence numbers tell
 * whether a parent is still the directory the child was filed under. The names, gathered from the
 * file upwards, are joined in reverse at the end.
 */
#include "zephrin/ntfs/tree.h"

#include <fmt/format.h>

#include <algorithm>

namespace zephrin::ntfs {

namespace {

const ParentInfo& parent_info(NtfsTree& tree, std::uint64_t record) {
  auto it = tree.parents.find(record);
  if (it != tree.parents.end()) return it->second;
  ParentInfo info;
  auto file = load_mft_file(*tree.volume, record);
  // Failures are cached too, so other files under an unreadable parent get the same error text
  // without another load.
  if (!file) {
    info.state = file.error().message();
  } else {
    ParentInfo::Loaded loaded;
    loaded.sequence = file->sequence;
    loaded.in_use = file->in_use;
    if (const FileName* fn = preferred_file_name_entry(*file)) {
      loaded.name = fn->name;
      loaded.parent = fn->parent;
    }
    info.state = std::move(loaded);
  }
  return tree.parents.emplace(record, std::move(info)).first->second;
}

}  // namespace

NtfsTree new_ntfs_tree(SharedVolume volume) { return NtfsTree{std::move(volume), {}}; }

NtfsPath build_ntfs_tree(NtfsTree& tree, const NtfsFile& file) {
  NtfsPath out;
  const FileName* own = preferred_file_name_entry(file);
  if (!own) {
    out.path = fmt::format("\\?\\<record {}>", file.record_number);
    out.notes.push_back(RecordNote::no_file_name());
    out.uncertain = true;
    return out;
  }
  // Names are borrowed from the file and the parent cache, whose entries
  // stay where they are as it grows.
  std::vector<const std::string*> components{&own->name};
  // At most MAX_PATH_DEPTH + 1 entries: a linear search stays cheap, and
  // most paths are a few levels deep.
  std::vector<std::uint64_t> visited{file.record_number};
  std::uint64_t r = own->parent.record;
  std::uint16_t s = own->parent.sequence;
  std::uint64_t depth = 0;
  for (;;) {
    if (r == ROOT_DIRECTORY_RECORD) break;
    if (depth == MAX_PATH_DEPTH) {
      out.notes.push_back(RecordNote::depth_limit());
      out.uncertain = true;
      break;
    }
    // Checked before loading, so a directory that is its own ancestor ends the walk at its second
    // appearance.
    if (std::find(visited.begin(), visited.end(), r) != visited.end()) {
      out.notes.push_back(RecordNote::parent_loop());
      out.uncertain = true;
      break;
    }
    visited.push_back(r);
    const ParentInfo& info = parent_info(tree, r);
    if (const auto* error = std::get_if<std::string>(&info.state)) {
      out.notes.push_back(RecordNote::parent_unreadable(r, *error));
      out.uncertain = true;
      break;
    }
    const auto& p = std::get<ParentInfo::Loaded>(info.state);
    if (p.in_use) {
      // A live parent must carry exactly the sequence the child recorded; otherwise the record now
      // serves another file.
      if (p.sequence != s) {
        out.notes.push_back(RecordNote::parent_reused(r, s, p.sequence));
        out.uncertain = true;
        break;
      }
    } else if (p.sequence == s || p.sequence == static_cast<std::uint16_t>(s + 1)) {
      // Freeing a record raises its sequence by one, so a reference with 5 fits a deleted parent
      // showing 5 or 6. The walk continues through it and the path stays certain.
      out.notes.push_back(RecordNote::parent_deleted(r));
      out.through_deleted_directory = true;
    } else {
      out.notes.push_back(RecordNote::parent_reused(r, s, p.sequence));
      out.uncertain = true;
      break;
    }
    if (!p.name) {
      out.notes.push_back(RecordNote::parent_has_no_name(r));
      out.uncertain = true;
      break;
    }
    components.push_back(&*p.name);
    r = p.parent.record;
    s = p.parent.sequence;
    ++depth;
  }
  // Sizes the string once, with two bytes for the prefix. The names a.txt and docs give
  // \docs\a.txt, or \?\docs\a.txt if the walk broke off.
  std::size_t total = out.uncertain ? 2 : 0;
  for (const std::string* c : components) total += c->size() + 1;
  out.path.reserve(total);
  if (out.uncertain) out.path = "\\?";
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    out.path.push_back('\\');
    out.path += **it;
  }
  return out;
}

}  // namespace zephrin::ntfs
