// The embedded front-end files and the answer to a request of the web view.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window/embedded_table.h"

namespace kld::window {

struct EmbedError {
  enum class Kind { NoIndex, Corrupt };
  Kind kind;
  std::string path;
  std::string message() const;
};

class EmbeddedFiles {
 public:
  explicit EmbeddedFiles(const EmbeddedTable& table = built_in_table()) : table_(&table) {}

  // The entry stored under exactly this path (no leading "/"), or none.
  const EmbeddedEntry* find(std::string_view path) const;
  // The decompressed bytes of the file under exactly this path, or none.
  std::expected<std::optional<std::vector<std::uint8_t>>, EmbedError> get(
      std::string_view path) const;
  // The hashes that apply to a page: the global script hashes, then the
  // page's own.
  std::vector<std::string> script_hashes(std::string_view page) const;
  // Every embedded path, each with its leading "/".
  std::vector<std::string> paths() const;
  const EmbeddedTable& table() const { return *table_; }

 private:
  const EmbeddedTable* table_;
};

// "%41" → "A"; a "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text);

// The kind of a file by its name: "text/html; charset=utf-8" and so on.
std::string_view content_type_for(std::string_view path);

struct PageResponse {
  std::string path;  // the entry that answered, no leading "/"
  std::vector<std::uint8_t> body;
  std::string_view content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy of a page
};

// Answers a request of the web view for a path of the page origin: the file,
// else the path as a page or a folder's index, else the index page.
std::expected<PageResponse, EmbedError> answer_request(const EmbeddedFiles& files,
                                                       std::string_view request_path);

}  // namespace kld::window
