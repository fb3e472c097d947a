// The photo subcommands' shared pieces: a file read as a content stream, and
// the line form of a photo metadata record.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "engine/records/photo_metadata.h"
#include "tests/tools/kld-inspect/json_line.h"
#include "zephrin/fs/stream.h"

namespace kld::inspect {

// A regular file as a seekable byte stream (read-only).
class FileStream final : public zephrin::fs::ByteStream {
 public:
  static std::unique_ptr<FileStream> open(const std::string& path);
  ~FileStream() override;
  zephrin::fs::StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override;
  zephrin::fs::StreamResult<std::uint64_t> seek(zephrin::fs::SeekFrom target) override;

 private:
  FileStream(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  int fd_;
  std::uint64_t length_;
  std::uint64_t pos_ = 0;
};

// The record's members, in its own order, into an open object.
void photo_members(JsonLine& line, const engine::PhotoMetadata& record);

}  // namespace kld::inspect
