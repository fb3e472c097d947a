// The data streams of a file: $DATA attributes taken in as records are
// walked, merged piece by piece, and given the layout they can be read by.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zephrin/ntfs/attribute.h"
#include "zephrin/ntfs/lznt1.h"
#include "zephrin/ntfs/record_note.h"
#include "zephrin/ntfs/runlist.h"

namespace zephrin::ntfs {

struct ResidentLayout {
  std::vector<std::uint8_t> value;
  bool operator==(const ResidentLayout&) const = default;
};
struct NonResidentLayout {
  std::vector<DataRun> runs;
  std::uint64_t data_size = 0;
  std::uint64_t initialized_size = 0;
  std::uint64_t allocated_size = 0;
  bool runlist_complete = false;
  bool operator==(const NonResidentLayout&) const = default;
};
struct Lznt1StreamLayout {
  std::vector<DataRun> runs;
  std::uint64_t data_size = 0;
  std::uint64_t initialized_size = 0;
  std::uint64_t allocated_size = 0;
  std::uint64_t compressed_size = 0;
  Lznt1Layout layout;
  std::uint8_t compression_unit = 0;
  bool operator==(const Lznt1StreamLayout&) const = default;
};
// The unreadable forms keep only their runs (none for a resident value).
struct CompressedLayout {
  std::vector<DataRun> runs;
  bool operator==(const CompressedLayout&) const = default;
};
struct UnsupportedEncodingLayout {
  std::vector<DataRun> runs;
  bool operator==(const UnsupportedEncodingLayout&) const = default;
};
struct EncryptedLayout {
  std::vector<DataRun> runs;
  bool operator==(const EncryptedLayout&) const = default;
};

using StreamLayout = std::variant<ResidentLayout, NonResidentLayout, Lznt1StreamLayout,
                                  CompressedLayout, UnsupportedEncodingLayout, EncryptedLayout>;

// The runs of any layout (none for Resident).
std::span<const DataRun> layout_runs(const StreamLayout& layout);

struct DataStream {
  std::optional<std::string> name;  // absent for the unnamed stream
  StreamLayout layout;
  std::uint64_t logical_size = 0;
  std::uint16_t attribute_flags = 0;
  bool operator==(const DataStream&) const = default;
};

// One non-resident $DATA attribute instance.
struct DataPiece {
  std::optional<std::uint64_t> compressed_size;
  std::vector<DataRun> runs;  // empty when the runlist did not decode
  std::optional<std::string> problem;
  std::uint64_t starting_vcn = 0;
  std::uint64_t data_size = 0;
  std::uint64_t initialized_size = 0;
  std::uint64_t allocated_size = 0;
  std::uint64_t last_vcn = 0;
  std::uint16_t attribute_flags = 0;
  std::uint8_t compression_unit = 0;
};

struct AssemblyContext {
  std::uint32_t cluster_size = 0;
  std::uint64_t total_clusters = 0;
  bool has_attribute_list = false;
  bool has_reparse_point = false;
  bool list_verified = false;
  const std::optional<StandardInformation>* standard_information = nullptr;
  const std::vector<FileName>* file_names = nullptr;
};

// Collects the $DATA attributes of one file across its records.
class DataIntake {
 public:
  void take_data_attribute(const AttributeHeader& attribute, std::uint64_t total_clusters);
  // Merges the pieces, appends findings to `notes`, returns the sorted streams.
  std::vector<DataStream> assemble_data_streams(const AssemblyContext& context,
                                                std::vector<RecordNote>& notes);

 private:
  std::vector<DataStream> streams_;
  std::map<std::optional<std::string>, std::vector<DataPiece>> pieces_;
};

}  // namespace zephrin::ntfs
