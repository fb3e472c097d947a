// Findings about one MFT record, carried with the file instead of failing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zephrin::ntfs {

// A kind plus a few generic slots for its details. Notes are built through the static factories,
// which know the slot layout of their kind; the constructor is private and there are no setters,
// so a note changes only by being assigned as a whole.
class RecordNote {
 public:
  // A new kind needs a factory that fills its slots and a case in message() that reads them in the
  // same order.
  enum class Kind {
    AttributeParsingStopped,
    UnknownAttributeType,
    AttributeListIncomplete,
    ExtensionRecordUnavailable,
    CompressedStream,
    EncryptedStream,
    RunlistInvalid,
    RunlistIncomplete,
    ParentReused,
    ParentDeleted,
    ParentUnreadable,
    ParentHasNoName,
    DepthLimit,
    ParentLoop,
    NoFileName,
    InvalidUtf16Name,
  };

  static RecordNote attribute_parsing_stopped(std::uint64_t offset, std::string reason) {
    return RecordNote(Kind::AttributeParsingStopped, offset, 0, 0, {}, std::move(reason));
  }
  // The 32-bit code is widened into the first slot, and message() prints it in hex: 256 appears as
  // 0x100.
  static RecordNote unknown_attribute_type(std::uint32_t code) {
    return RecordNote(Kind::UnknownAttributeType, code, 0, 0, {}, {});
  }
  static RecordNote attribute_list_incomplete(std::string reason) {
    return RecordNote(Kind::AttributeListIncomplete, 0, 0, 0, {}, std::move(reason));
  }
  static RecordNote extension_record_unavailable(std::uint64_t record, std::string reason) {
    return RecordNote(Kind::ExtensionRecordUnavailable, record, 0, 0, {}, std::move(reason));
  }
  // Passing nullopt denotes the unnamed stream, here and in the other factories that take a
  // stream.
  static RecordNote compressed_stream(std::optional<std::string> stream) {
    return RecordNote(Kind::CompressedStream, 0, 0, 0, std::move(stream), {});
  }
  static RecordNote encrypted_stream(std::optional<std::string> stream) {
    return RecordNote(Kind::EncryptedStream, 0, 0, 0, std::move(stream), {});
  }
  static RecordNote runlist_invalid(std::optional<std::string> stream, std::string reason) {
    return RecordNote(Kind::RunlistInvalid, 0, 0, 0, std::move(stream), std::move(reason));
  }
  // Covered goes in the first slot and expected in the second; both are cluster counts, and
  // message() prints them as "covers 3 of 8 clusters".
  static RecordNote runlist_incomplete(std::optional<std::string> stream, std::uint64_t covered,
                                       std::uint64_t expected) {
    return RecordNote(Kind::RunlistIncomplete, covered, expected, 0, std::move(stream), {});
  }
  // Both sequences are 16-bit, so swapping them at a call compiles silently and reverses the
  // message. first() returns the parent record number.
  static RecordNote parent_reused(std::uint64_t parent, std::uint16_t expected,
                                  std::uint16_t found) {
    return RecordNote(Kind::ParentReused, parent, expected, found, {}, {});
  }
  static RecordNote parent_deleted(std::uint64_t parent) {
    return RecordNote(Kind::ParentDeleted, parent, 0, 0, {}, {});
  }
  static RecordNote parent_unreadable(std::uint64_t parent, std::string reason) {
    return RecordNote(Kind::ParentUnreadable, parent, 0, 0, {}, std::move(reason));
  }
  static RecordNote parent_has_no_name(std::uint64_t parent) {
    return RecordNote(Kind::ParentHasNoName, parent, 0, 0, {}, {});
  }
  static RecordNote depth_limit() { return RecordNote(Kind::DepthLimit, 0, 0, 0, {}, {}); }
  static RecordNote parent_loop() { return RecordNote(Kind::ParentLoop, 0, 0, 0, {}, {}); }
  static RecordNote no_file_name() { return RecordNote(Kind::NoFileName, 0, 0, 0, {}, {}); }
  static RecordNote invalid_utf16_name() {
    return RecordNote(Kind::InvalidUtf16Name, 0, 0, 0, {}, {});
  }

  Kind kind() const { return kind_; }
  // Offset, record numbers, type code or covered clusters, by kind.
  std::uint64_t first() const { return a_; }
  // Empty both for the unnamed stream and for kinds that concern no stream, so check kind() before
  // interpreting it.
  const std::optional<std::string>& stream() const { return stream_; }
  // Empty for kinds whose factory takes no reason.
  const std::string& reason() const { return text_; }

  std::string message() const;
  // Compares the kind and all slots, so two notes that differ only in their reason text are
  // unequal.
  bool operator==(const RecordNote&) const = default;

 private:
  // Three adjacent numbers of one type: the compiler cannot catch a wrong order, which is why it
  // matters that each factory passes them as message() expects.
  RecordNote(Kind k, std::uint64_t a, std::uint64_t b, std::uint64_t c,
             std::optional<std::string> stream, std::string text)
      : kind_(k), a_(a), b_(b), c_(c), stream_(std::move(stream)), text_(std::move(text)) {}
  Kind kind_;
  // Slots a kind does not use are zero. Only a_ has an accessor; b_ and c_ show up through
  // message() and comparison.
  std::uint64_t a_, b_, c_;
  std::optional<std::string> stream_;
  std::string text_;
};

}  // namespace zephrin::ntfs
