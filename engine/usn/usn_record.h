// One record of the NTFS change journal ($UsnJrnl:$J, USN_RECORD_V2), the
// statuses a journal read ends with, and the file-name rule every journal
// name must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/journal_evidence.h"

namespace kld::engine {

// The USN reason bits the evidence looks at.
inline constexpr std::uint32_t USN_REASON_FILE_CREATE = 0x100;
inline constexpr std::uint32_t USN_REASON_FILE_DELETE = 0x200;
inline constexpr std::uint32_t USN_REASON_RENAME_OLD_NAME = 0x1000;
inline constexpr std::uint32_t USN_REASON_RENAME_NEW_NAME = 0x2000;
inline constexpr std::uint32_t USN_REASON_HARD_LINK_CHANGE = 0x10000;
// The directory bit of the file attributes.
inline constexpr std::uint32_t USN_ATTRIBUTE_DIRECTORY = 0x10;

// Journal records never cross a page of $J.
inline constexpr std::uint64_t USN_PAGE_SIZE = 4096;
inline constexpr std::uint32_t USN_RECORD_HEADER_SIZE = 60;

enum class UsnReadStatus : std::uint8_t {
  Complete = 0,
  Missing = 1,
  Unsupported = 2,
  Corrupt = 3,
  Limited = 4,
  Cancelled = 5,
  Unreadable = 6,
  Ambiguous = 7,
};

// "Complete", "Missing", ... "Ambiguous".
std::string_view to_string(UsnReadStatus status);

// The names of one journal read, kept in large blocks: a journal of a
// hundred thousand events costs a few dozen allocations, not one per name.
// What it hands out stays in place while the arena lives.
class JournalNameArena {
 public:
  // Room for `size` bytes.
  char* allocate(std::size_t size);
  // Takes back the last `size` bytes handed out (a name that went another way).
  void give_back(std::size_t size);
  // Takes back `text` when it is what was handed out last.
  void release_last(std::string_view text);

 private:
  static constexpr std::size_t BLOCK = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = BLOCK;  // in the last block
  std::size_t last_block_size_ = BLOCK;
};

// An event's UTF-8 name: its own text, or a view of the name arena of the
// read that decoded it (the read, and the index it becomes, keep the arena).
class JournalName {
 public:
  JournalName() = default;
  JournalName(std::string text)
      : owned_(std::make_shared<const std::string>(std::move(text))), view_(*owned_) {}
  JournalName(const char* text) : JournalName(std::string(text)) {}
  // `text` must outlive the name and its copies.
  static JournalName borrowed(std::string_view text) {
    JournalName n;
    n.view_ = text;
    return n;
  }

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }
  operator std::string() const { return std::string(view_); }
  bool empty() const { return view_.empty(); }
  std::size_t size() const { return view_.size(); }

  friend bool operator==(const JournalName& a, const JournalName& b) { return a.view_ == b.view_; }
  friend bool operator==(const JournalName& a, std::string_view b) { return a.view_ == b; }
  friend bool operator==(const JournalName& a, const char* b) {
    return a.view_ == std::string_view(b);
  }
  friend bool operator==(const JournalName& a, const std::string& b) { return a.view_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const JournalName& n);

 private:
  // A text of its own is shared by the copies, so the view stays valid.
  std::shared_ptr<const std::string> owned_;
  std::string_view view_;
};

struct JournalEvent {
  JournalName name;
  FileReference reference;
  FileReference parent;
  std::uint64_t usn = 0;       // the record's offset in $J
  std::int64_t timestamp = 0;  // FILETIME
  std::uint32_t reason = 0;
  std::uint32_t attributes = 0;

  bool is_directory() const { return (attributes & USN_ATTRIBUTE_DIRECTORY) != 0; }
  bool operator==(const JournalEvent&) const = default;
};

// Decodes the record of length `length` that starts at `bytes[0]` and lies at
// `position` in $J. `bytes` must hold at least `length` bytes. A failure is
// Unsupported (another record version) or Corrupt.
std::expected<JournalEvent, UsnReadStatus> parse_usn_record(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t length,
                                                            std::uint64_t position);
// The same, the name kept in `names`.
std::expected<JournalEvent, UsnReadStatus> parse_usn_record(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t length,
                                                            std::uint64_t position,
                                                            JournalNameArena& names);

// The name of the record decoded just before, with its UTF-16 bytes: a
// record whose name holds the same bytes takes the same text without a
// second decoding (the bytes decode to one text, and pass the name rule
// alike). A previous name "." is never taken: only the root may bear it.
struct PreviousName {
  std::span<const std::uint8_t> name16;
  JournalName name;
};
// The same, the name kept in `names` or taken from `previous`.
std::expected<JournalEvent, UsnReadStatus> parse_usn_record(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t length,
                                                            std::uint64_t position,
                                                            JournalNameArena& names,
                                                            const PreviousName& previous);

// The UTF-16 name bytes of a record that parse_usn_record took.
std::span<const std::uint8_t> usn_record_name16(std::span<const std::uint8_t> record);

// Freeing an MFT record advances its sequence number (skipping 0): a deleted
// record that now reads `sequence` held the file the journal knew under the
// number this returns. Only for a nonzero `sequence`.
constexpr std::uint16_t previous_record_sequence(std::uint16_t sequence) {
  return sequence == 1 ? 0xFFFF : static_cast<std::uint16_t>(sequence - 1);
}

// A name that any NTFS volume and the output folders can carry: not empty,
// not "." or "..", at most 255 UTF-16 units, no control characters (C0, DEL,
// C1), no U+FFFD, none of " * / : < > ? \ |, not ending in a space or a dot.
// Text that is not UTF-8 is not portable.
bool is_portable_file_name(std::string_view text);

// The UTF-16 length of a UTF-8 text (each character above U+FFFF counts
// two); the byte count for text that is not UTF-8.
std::uint64_t utf16_length(std::string_view text);

}  // namespace kld::engine
