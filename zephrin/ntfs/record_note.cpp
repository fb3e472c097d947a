/*
 * Renders a RecordNote as one line of English. The kind selects the sentence and also decides what
 * the numeric slots a_, b_ and c_ mean, so each case has to agree with the factory in
 * record_note.h that fills them.
 */
#include "zephrin/ntfs/record_note.h"

#include <fmt/format.h>

namespace zephrin::ntfs {

namespace {
// An absent name becomes "unnamed stream"; a name such as "notes" becomes "stream notes".
std::string stream_label(const std::optional<std::string>& name) {
  return name ? fmt::format("stream {}", *name) : std::string("unnamed stream");
}
}  // namespace

std::string RecordNote::message() const {
  switch (kind_) {
    case Kind::AttributeParsingStopped:
      return fmt::format("attribute parsing stopped at offset {}: {}", a_, text_);
    case Kind::UnknownAttributeType:
      return fmt::format("unknown attribute type {:#x} skipped", a_);
    case Kind::AttributeListIncomplete:
      return fmt::format("$ATTRIBUTE_LIST incomplete: {}", text_);
    case Kind::ExtensionRecordUnavailable:
      return fmt::format("extension record {} unavailable: {}", a_, text_);
    case Kind::CompressedStream:
      return fmt::format("{} is NTFS-compressed (recovery unsupported)", stream_label(stream_));
    case Kind::EncryptedStream:
      return fmt::format("{} is EFS-encrypted", stream_label(stream_));
    case Kind::RunlistInvalid:
      return fmt::format("{} runlist invalid: {}", stream_label(stream_), text_);
    case Kind::RunlistIncomplete:
      return fmt::format("{} runlist covers {} of {} clusters", stream_label(stream_), a_, b_);
    case Kind::ParentReused:
      // The slots are printed out of order, because the factory stores expected before found:
      // parent_reused(40, 3, 5) reads "parent record 40 has been reused (sequence 5, expected 3)".
      return fmt::format("parent record {} has been reused (sequence {}, expected {})", a_, c_, b_);
    case Kind::ParentDeleted:
      return fmt::format("parent directory record {} is deleted", a_);
    case Kind::ParentUnreadable:
      return fmt::format("parent record {} unreadable: {}", a_, text_);
    case Kind::ParentHasNoName:
      return fmt::format("parent record {} has no name", a_);
    case Kind::DepthLimit:
      return "parent chain exceeds the depth limit";
    case Kind::ParentLoop:
      return "parent chain loops";
    case Kind::NoFileName:
      return "record has no $FILE_NAME attribute";
    case Kind::InvalidUtf16Name:
      return "name contained invalid UTF-16";
  }
  // Reached only when kind_ matches none of the cases above. Without a default label, compilers
  // that warn about unhandled enumerators can point out a newly added Kind.
  return {};
}

}  // namespace zephrin::ntfs
