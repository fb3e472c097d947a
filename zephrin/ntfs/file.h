// One MFT file: its base record merged with the extension records its
// attribute list names, loaded without ever failing on damage inside it;
// and the opening of its data streams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephrin/ntfs/attribute.h"
#include "zephrin/ntfs/attribute_list.h"
#include "zephrin/ntfs/data_stream.h"
#include "zephrin/ntfs/record.h"
#include "zephrin/ntfs/record_note.h"
#include "zephrin/ntfs/stream.h"
#include "zephrin/ntfs/volume.h"

namespace zephrin::ntfs {

// Ceilings of one file's collection.
inline constexpr std::uint64_t ATTRIBUTE_LIST_LIMIT = 4 * 1024 * 1024;
inline constexpr std::uint64_t MAX_EXTENSION_RECORDS = 4096;

struct NtfsFile {
  std::optional<StandardInformation> standard_information;
  std::vector<FileName> file_names;
  std::vector<DataStream> streams;
  std::vector<std::uint64_t> extension_records;
  std::vector<RecordNote> notes;
  std::uint64_t record_number = 0;
  std::uint16_t sequence = 0;
  std::uint16_t link_count = 0;
  bool in_use = false;
  bool is_directory = false;
  bool is_base_record = false;
  bool has_attribute_list = false;
};

// Never fails: whatever cannot be read becomes a note of the file.
NtfsFile collect_record_attributes(const NtfsVolume& volume, const FileRecord& base,
                                   std::uint32_t cluster_size, std::uint64_t total_clusters);

// True when the record's attributes and the list entries naming it describe
// each other exactly.
bool attributes_match_list(const FileRecord& record, std::span<const AttributeListEntry> entries,
                           bool list_allowed);

// The preferred name (see file_name_weight), earliest on a tie.
const FileName* preferred_file_name_entry(const NtfsFile& file);
std::optional<std::string> preferred_file_name(const NtfsFile& file);

// No name or an empty one: the first unnamed stream; else exact bytes.
const DataStream* find_stream(const NtfsFile& file, std::optional<std::string_view> name);

NtfsResult<NtfsFile> load_mft_file(const NtfsVolume& volume, std::uint64_t record_number);

// Opens the chosen stream of a loaded file in the form it can be read in;
// the encodings that are not read are refused as Unsupported.
NtfsResult<NtfsStream> classify_stream_encoding(const NtfsVolume& volume, const NtfsFile& file,
                                                std::optional<std::string_view> name);

}  // namespace zephrin::ntfs
