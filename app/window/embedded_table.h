// The shape of the table that the build generates from the front end's dist:
// each file Brotli-compressed, sorted by path, with the script hashes the
// page policy needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kld::window {

struct EmbeddedEntry {
  std::string_view path;  // relative to the dist, no leading "/"
  std::span<const std::uint8_t> stored;
  std::size_t size;  // of the decompressed file
};

struct PageScriptHashes {
  std::string_view page;  // "/index.html"
  std::span<const std::string_view> hashes;
};

struct EmbeddedTable {
  std::span<const EmbeddedEntry> entries;           // sorted by path
  std::span<const std::string_view> script_hashes;  // one per .js and .mjs file
  std::span<const PageScriptHashes> pages;          // inline scripts of each page
};

// The front end built with the program.
const EmbeddedTable& built_in_table();

}  // namespace kld::window
