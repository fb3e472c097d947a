/*
 * Serves the front end out of a sorted table of Brotli-compressed files. A request path goes
 * through answer_request, which normalises it, tries a few candidate names with find, decompresses
 * the first hit with get and, for HTML, builds the policy from script_hashes. EmbeddedFiles keeps
 * only a pointer to its table, so the table has to outlive it. Entry paths carry no leading "/",
 * while page names in the hash lists and the results of paths() do.
 */
#include "app/window/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>

#include "app/window/app_context.h"
#include "engine/json/json_string.h"

namespace kld::window {

std::string EmbedError::message() const {
  switch (kind) {
    case Kind::NoIndex:
      return "The front end has no index page";
    case Kind::Corrupt:
      return "The embedded file " + path + " cannot be decompressed";
  }
  return "The embedded files failed";
}

const EmbeddedEntry* EmbeddedFiles::find(std::string_view path) const {
  const auto entries = table_->entries;
  // The binary search relies on the entries being sorted by the same byte order that string_view's
  // < uses; an entry out of order could be missed.
  const auto it =
      std::lower_bound(entries.begin(), entries.end(), path,
                       [](const EmbeddedEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<std::optional<std::vector<std::uint8_t>>, EmbedError> EmbeddedFiles::get(
    std::string_view path) const {
  const EmbeddedEntry* entry = find(path);
  if (entry == nullptr) return std::optional<std::vector<std::uint8_t>>{};
  std::vector<std::uint8_t> body(entry->size);
  // On input this is the room in the buffer, on return the bytes written. Comparing it with
  // entry->size afterwards also rejects a stream that decodes well but comes out shorter than
  // recorded.
  std::size_t decoded = body.size();
  const auto result =
      BrotliDecoderDecompress(entry->stored.size(), entry->stored.data(), &decoded, body.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size) {
    return std::unexpected(EmbedError{EmbedError::Kind::Corrupt, std::string(path)});
  }
  return std::optional(std::move(body));
}

std::vector<std::string> EmbeddedFiles::script_hashes(std::string_view page) const {
  std::vector<std::string> hashes(table_->script_hashes.begin(), table_->script_hashes.end());
  for (const auto& own : table_->pages) {
    if (own.page == page) hashes.insert(hashes.end(), own.hashes.begin(), own.hashes.end());
  }
  return hashes;
}

std::vector<std::string> EmbeddedFiles::paths() const {
  std::vector<std::string> out;
  out.reserve(table_->entries.size());
  for (const auto& e : table_->entries) out.push_back("/" + std::string(e.path));
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" has size 3, so 0 + 2 < 3 holds and 4 * 16 + 1 =
    // 65 gives "A", while "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = kld::engine::hex_digit_value(static_cast<unsigned char>(text[i + 1]));
      const int lo = kld::engine::hex_digit_value(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind KINDS[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  };
  for (const auto& kind : KINDS) {
    if (path.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

std::expected<PageResponse, EmbedError> answer_request(const EmbeddedFiles& files,
                                                       std::string_view request_path) {
  std::string_view trimmed = request_path;
  // One trailing slash is dropped before decoding, so an escaped "%2F" at the end stays part of
  // the name.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For "/deep/link" the order is "deep/link", "deep/link.html", "deep/link/index.html", then
  // "index.html", so an unknown path still gets the index page.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    if (files.find(candidate) == nullptr) continue;
    auto body = files.get(candidate);
    if (!body) return std::unexpected(body.error());
    // The double dereference holds because find has just succeeded for this candidate, so get
    // cannot return an empty optional here.
    PageResponse response{candidate, std::move(**body), content_type_for(candidate), std::nullopt};
    if (candidate.ends_with(".html")) {
      response.policy = page_policy(files.script_hashes("/" + candidate));
    }
    return response;
  }
  return std::unexpected(EmbedError{EmbedError::Kind::NoIndex, "index.html"});
}

}  // namespace kld::window
