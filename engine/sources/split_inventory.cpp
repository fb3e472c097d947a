/*
 * Finds, opens and checks the numbered files of a split RAW set and returns them as one held set.
 * The first path is made canonical, its parent folders are held open, and the folder is listed by
 * descriptor to get the names in number order. Each file is then opened under the held folder and
 * checked for repeated identity and for length, while sizes and disks are gathered. A second
 * listing and a recheck of the parent folder follow the opens, so that a change meanwhile ends in
 * an error. Cancellation is asked for between steps, and a failure returns its text with no
 * partial set.
 */
#include "engine/sources/split_inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/utf16.h"
#include "engine/paths/path_join.h"
#include "engine/source_records/canonical_path.h"
#include "engine/sources/handle_identity.h"
#include "platform/file.h"
#include "platform/file_status.h"

namespace kld::engine {

namespace {

using zephrin::block::check_verification_cancel;

SourceResult<void> cancel_text(const CancelHook* cancel) {
  return check_verification_cancel(cancel);
}

std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

// The full Unicode lower case (root locale); none when ICU cannot map it.
std::optional<std::string> unicode_lower(std::string_view text) {
  // ICU takes the length as int32_t, so a longer text would not survive the cast below.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    return std::nullopt;
  // ASCII lowers to ASCII letter by letter in the root locale; every listing
  // maps each name, so spare ICU the common case.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every entry name of the held folder, read from a descriptor opened on it
// (never by its path text).
SourceResult<std::vector<std::string>> list_names(const HeldDirectory& directory,
                                                  const CancelHook* cancel) {
  // Opening "." gives a descriptor with its own read position, so a second listing starts at the
  // first entry again and the held descriptor is not disturbed.
  const int fd = ::openat(directory.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return error(kld::platform::IoError::from_errno(errno).with_code());
  DIR* dir = ::fdopendir(fd);  // owns fd from here
  if (dir == nullptr) {
    // Saved before close(), which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return error(kld::platform::IoError::from_errno(e).with_code());
  }
  std::vector<std::string> names;
  std::optional<std::string> failed;
  for (;;) {
    if (auto c = cancel_text(cancel); !c) {
      failed = c.error();
      break;
    }
    // readdir returns null both at the end and on failure, and leaves errno alone at the end;
    // setting it to zero first tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) failed = kld::platform::IoError::from_errno(errno).with_code();
      break;
    }
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (failed) return error(std::move(*failed));
  return names;
}

}  // namespace

std::expected<std::string, kld::platform::TopologyError> SegmentPassTopology::volume_guid_of(
    int fd, std::string_view shown) const {
  auto st = kld::platform::status_of_fd(fd);
  // Without its numbers the object is the inner view's to answer (and name).
  if (!st) return inner_.volume_guid_of(fd, shown);
  // Device numbers and mount must all match; two absent mount ids count as equal.
  for (const Volume& v : volumes_)
    if (v.major == st->dev_major && v.minor == st->dev_minor && v.mount == st->mnt_id)
      return v.guid;
  auto guid = inner_.volume_guid_of(fd, shown);
  // Failures are not kept, so the next segment asks again. The list grows under a const method
  // without a lock, so a view must stay on one thread.
  if (guid) volumes_.push_back({st->dev_major, st->dev_minor, st->mnt_id, *guid});
  return guid;
}

bool string_lists_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

SourceResult<std::vector<std::string>> list_split_raw_segments(const HeldDirectory& directory,
                                                               std::string_view first_name,
                                                               std::uint16_t count,
                                                               const CancelHook* cancel) {
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  if (first_name.size() < 4 || !first_name.ends_with(".001"))
    return error("Select the first split RAW segment (.001)");
  // Drops the four characters of ".001": "disk.img.001" has the stem "disk.img".
  const std::string_view stem = first_name.substr(0, first_name.size() - 4);
  const auto stem_key = unicode_lower(stem);
  if (!stem_key) return error("Select the first split RAW segment (.001)");
  // Slot i holds segment i + 1; a slot still empty after the listing is a gap.
  std::vector<std::optional<std::string>> slots(count);
  auto names = list_names(directory, cancel);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
    if (!kld::base::is_valid_utf8(name)) continue;
    // The last dot decides, so "disk.img.002" splits into "disk.img" and "002"; names without an
    // extension are ignored.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) continue;
    const std::string_view prefix = std::string_view(name).substr(0, dot);
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    const auto key = unicode_lower(prefix);
    if (!key || *key != *stem_key) continue;
    const bool numbered = ext.size() == 3 && all_ascii_digits(ext);
    // With the stem "disk", "disk.02" and "disk.aa" are look-alikes, and so is "disk.gz";
    // "disk.txt" and "disk.E01" are neither and are passed over.
    const bool look_alike = (all_ascii_digits(ext) && ext.size() != 3) ||
                            (ext.size() == 2 && ascii_letter(ext[0]) && ascii_letter(ext[1]));
    if (!numbered && !look_alike) continue;
    // The stems agree in lower case here, so the second test catches a different spelling:
    // "Disk.002" beside "disk.001" ends the listing.
    if (look_alike || prefix != stem)
      return error(fmt::format("Ambiguous split RAW segment: {}", name));
    // "012" gives 0 * 100 + 1 * 10 + 2 = 12, kept in slot 11.
    const unsigned n =
        static_cast<unsigned>((ext[0] - '0') * 100 + (ext[1] - '0') * 10 + (ext[2] - '0'));
    if (n == 0 || n > count) return error(fmt::format("Unexpected split RAW segment: {}", name));
    // Stem and digits are exact by now, so this is reached only if the listing returns one name
    // twice.
    if (slots[n - 1]) return error(fmt::format("Duplicate split RAW segment: {}", name));
    slots[n - 1] = name;
  }
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // The lowest gap is named: with the stem "disk" and slot 1 empty, "disk.002".
    if (!slots[i]) return error(fmt::format("Missing split RAW segment: {}.{:03}", stem, i + 1));
    out.push_back(std::move(*slots[i]));
  }
  return out;
}

SourceResult<SplitSegmentSet> check_split_raw_segments(const std::string& first,
                                                       std::uint16_t count,
                                                       std::optional<std::uint64_t> expected_size,
                                                       const CancelHook* cancel,
                                                       const DiskTopology& topology) {
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  if (count < MIN_SPLIT_SEGMENTS || count > MAX_SPLIT_SEGMENTS)
    return error("Split RAW requires an expected segment count of 2\u2013999");
  // An expected size must be whole 512-byte units and not zero; this is settled before any path is
  // looked up.
  if (expected_size && (*expected_size == 0 || *expected_size % 512 != 0))
    return error("Invalid expected Split RAW logical size");
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  auto canonical = canonical_file_path(first);
  if (!canonical) return std::unexpected(canonical.error().message());
  const std::string first_name = canonical->components.back();
  if (auto c = check_path_component(first_name); !c)
    return std::unexpected(BackingError::path_rule(c.error()).message());
  // Stricter than the test in list_split_raw_segments, which lets a bare ".001" with an empty stem
  // pass.
  if (first_name.size() <= 4 || !first_name.ends_with(".001"))
    return error("Select the first numbered split RAW segment (.001)");
  auto chain = hold_parent_directories(*canonical, cancel);
  if (!chain) return std::unexpected(chain.error().message());
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  // Refers into chain, so chain->directories may be moved away only after the last use of this
  // reference.
  const HeldDirectory& last = chain->directories.back();
  auto parent = parent_directory_topology(last, chain->parent_path, topology);
  if (!parent) return std::unexpected(parent.error().message());
  auto names = list_split_raw_segments(last, first_name, count, cancel);
  if (!names) return std::unexpected(names.error());

  SplitSegmentSet set;
  set.expected_size = expected_size;
  set.count = count;
  std::uint64_t reference = 0;
  const SegmentPassTopology pass(topology);
  std::set<std::pair<std::uint64_t, FileId>> identities;  // one lookup per segment, not a scan
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
    const std::string& name = (*names)[i];
    auto file = open_backing_under_parent(last, join_path(chain->parent_path, name), name, *parent,
                                          /*e01=*/false, pass);
    if (!file) return std::unexpected(file.error().message());
    // Two names can lead to one file, as hard links do; counting it twice would give a false total
    // size.
    if (!identities.emplace(file->stamp.file.volume_serial, file->stamp.file.file_id).second)
      return error("Duplicate split RAW backing file identity");
    const std::uint64_t size = file->stamp.bytes;
    if (i == 0) reference = size;
    // Every segment but the last must be as long as the first, and the last may be shorter: 1000,
    // 1000, 400 passes; 1000, 400, 1000 fails at the second; 1000, 1000, 1200 fails at the third.
    if (size > reference || (i + 1 < names->size() && size != reference))
      return error(fmt::format("Unexpected split RAW segment length: {}", name));
    // Tested before adding, since unsigned addition would wrap silently.
    if (set.total_size > UINT64_MAX - size) return error("Split RAW logical size overflow");
    set.total_size += size;
    set.segments.push_back(std::move(file->reader));
    set.stamps.push_back(std::move(file->stamp));
  }
  for (const BackingStamp& s : set.stamps)
    set.disks.insert(set.disks.end(), s.disks.begin(), s.disks.end());
  // Segments on one disk repeat it, and unique drops only neighbouring repeats, so the sort must
  // come first.
  std::sort(set.disks.begin(), set.disks.end());
  set.disks.erase(std::unique(set.disks.begin(), set.disks.end()), set.disks.end());
  if (expected_size && *expected_size != set.total_size)
    return error("Split RAW logical size differs from the expected acquisition size");
  // A second listing that no longer finds exactly these names (a segment
  // gone, or a look-alike added) is a set that changed during the preflight.
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  // Runs without the cancel hook because any failure here is reported as a changed inventory; a
  // cancel must not be taken for that, so it is asked for just before and just after.
  auto again = list_split_raw_segments(last, first_name, count, nullptr);
  if (!again || !string_lists_equal(*names, *again))
    return error("Split RAW segment inventory changed during preflight");
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  // Must precede the moves below: it still needs parent and the folder that last refers to.
  if (auto v = verify_parent_directory(*parent, last, chain->parent_path, topology); !v)
    return std::unexpected(v.error().message());
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  set.directory_path = chain->parent_path;
  set.first_path = join_path(chain->parent_path, first_name);
  set.parent = std::move(*parent);
  set.directories = std::move(chain->directories);
  return set;
}

SourceResult<SplitSegmentSet> open_split_segments(const std::string& first, std::uint16_t count,
                                                  std::optional<std::uint64_t> expected_size,
                                                  const ScanControlPtr& control,
                                                  const DiskTopology& topology) {
  // A named local keeps the registration alive through the whole check; an unnamed temporary would
  // be destroyed before the check starts. The control also serves as the cancel hook.
  const IoThreadRegistration registration = register_io_thread(control);
  return check_split_raw_segments(first, count, expected_size, control.get(), topology);
}

}  // namespace kld::engine
