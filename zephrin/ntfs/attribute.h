// Attribute headers of a FILE record, the iterator over them, and the
// decoders of the $STANDARD_INFORMATION and $FILE_NAME values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "zephrin/ntfs/ntfs_error.h"
#include "zephrin/ntfs/record.h"

namespace zephrin::ntfs {

enum class AttributeType {
  StandardInformation,
  AttributeList,
  FileName,
  ObjectId,
  SecurityDescriptor,
  VolumeName,
  VolumeInformation,
  Data,
  IndexRoot,
  IndexAllocation,
  Bitmap,
  ReparsePoint,
  EaInformation,
  Ea,
  LoggedUtilityStream,
  Unknown,
};

inline constexpr std::uint32_t ATTR_STANDARD_INFORMATION = 0x10;
inline constexpr std::uint32_t ATTR_ATTRIBUTE_LIST = 0x20;
inline constexpr std::uint32_t ATTR_FILE_NAME = 0x30;
inline constexpr std::uint32_t ATTR_VOLUME_NAME = 0x60;
inline constexpr std::uint32_t ATTR_VOLUME_INFORMATION = 0x70;
inline constexpr std::uint32_t ATTR_DATA = 0x80;
inline constexpr std::uint32_t ATTR_REPARSE_POINT = 0xC0;
inline constexpr std::uint32_t ATTR_END = 0xFFFFFFFF;

// Attribute flag bits.
inline constexpr std::uint16_t ATTR_FLAG_COMPRESSION_MASK = 0x00FF;
inline constexpr std::uint16_t ATTR_FLAG_ENCRYPTED = 0x4000;
inline constexpr std::uint16_t ATTR_FLAG_SPARSE = 0x8000;

AttributeType attribute_type_of(std::uint32_t code);

struct ResidentForm {
  std::span<const std::uint8_t> value;
  bool indexed = false;
};

struct NonResidentForm {
  std::uint64_t starting_vcn = 0;
  std::uint64_t last_vcn = 0;
  std::uint64_t allocated_size = 0;
  std::uint64_t data_size = 0;
  std::uint64_t initialized_size = 0;
  std::optional<std::uint64_t> compressed_size;
  std::uint16_t runlist_offset = 0;
  std::uint8_t compression_unit = 0;  // 255 when the stored high byte is set
  std::span<const std::uint8_t> runlist;
};

// One attribute; borrows the record bytes it was parsed from.
struct AttributeHeader {
  std::uint32_t type_code = 0;
  AttributeType type = AttributeType::Unknown;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool non_resident = false;
  std::uint16_t flags = 0;
  std::uint16_t instance = 0;
  std::optional<std::string> name;  // absent when the name length is 0
  std::variant<ResidentForm, NonResidentForm> form;

  const ResidentForm* resident() const { return std::get_if<ResidentForm>(&form); }
  const NonResidentForm* nonresident() const { return std::get_if<NonResidentForm>(&form); }
  // True for an absent or empty name.
  bool unnamed() const { return !name || name->empty(); }
};

// nullopt is the end marker. `limit` is the record's used size.
NtfsResult<std::optional<AttributeHeader>> parse_attribute_header(
    std::uint64_t record_number, std::span<const std::uint8_t> bytes, std::uint64_t offset,
    std::uint64_t limit);

// Yields the attributes of a record in order, at most one error, then nothing.
class AttributeIter {
 public:
  explicit AttributeIter(const FileRecord& record)
      : AttributeIter(record.record_number, record.bytes, record.first_attribute_offset,
                      record.used_size) {}
  AttributeIter(std::uint64_t record_number, std::span<const std::uint8_t> bytes,
                std::uint64_t first_offset, std::uint64_t limit)
      : record_(record_number), bytes_(bytes), offset_(first_offset), limit_(limit) {}

  // nullopt when the walk is over.
  std::optional<NtfsResult<AttributeHeader>> next_attribute();

 private:
  std::uint64_t record_;
  std::span<const std::uint8_t> bytes_;
  std::uint64_t offset_;
  std::uint64_t limit_;
  bool done_ = false;
};

struct StandardInformation {
  std::uint64_t creation_time = 0;
  std::uint64_t modification_time = 0;
  std::uint64_t mft_change_time = 0;
  std::uint64_t access_time = 0;
  std::uint32_t file_attributes = 0;
  std::optional<std::uint32_t> owner_id;
  std::optional<std::uint32_t> security_id;
  std::optional<std::uint64_t> quota_charged;
  std::optional<std::uint64_t> update_sequence_number;
  bool operator==(const StandardInformation&) const = default;
};

enum class FileNameNamespace { Posix, Win32, Dos, Win32AndDos, Unknown };

struct FileName {
  FileReference parent;
  std::uint64_t creation_time = 0;
  std::uint64_t modification_time = 0;
  std::uint64_t mft_change_time = 0;
  std::uint64_t access_time = 0;
  std::uint64_t allocated_size = 0;
  std::uint64_t data_size = 0;
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_value = 0;
  std::uint8_t name_length = 0;
  std::uint8_t namespace_byte = 0;  // as stored; above 3 is Unknown
  std::string name;
  bool invalid_utf16 = false;

  FileNameNamespace name_space() const {
    return namespace_byte <= 3 ? static_cast<FileNameNamespace>(namespace_byte)
                               : FileNameNamespace::Unknown;
  }
  bool operator==(const FileName&) const = default;
};

NtfsResult<StandardInformation> parse_standard_information(std::uint64_t record_number,
                                                           std::uint64_t attribute_offset,
                                                           std::span<const std::uint8_t> value);
NtfsResult<FileName> parse_file_name_attribute(std::uint64_t record_number,
                                               std::uint64_t attribute_offset,
                                               std::span<const std::uint8_t> value);

// Preference among names: Win32AndDos 0, Win32 1, Posix 2, Unknown 3, Dos 4.
int file_name_weight(const FileName& name);

}  // namespace zephrin::ntfs
