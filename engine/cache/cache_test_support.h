// What the session cache tests share: a RAW image source and its header,
// deleted NTFS candidates, store rows over them, documents written member by
// member in any order, and small file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cache/cache_format.h"
#include "engine/json/json_writer.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/candidate_row.h"
#include "platform/temp_dir_test_support.h"
#include "zephrin/fs/candidate.h"

namespace kld::engine::testing {

using kld::platform::testing::TempDir;

inline constexpr std::uint64_t IMAGE_LEN = 4 * 1'048'576;

// Describes a 4 MiB image without touching a file: the path and digests are made-up values. Length
// and fingerprint size both come from IMAGE_LEN, as does the total in raw_source, and must change
// together.
inline SourceSpec raw_spec() {
  SourceSpec spec;
  spec.path = "/srv/images/disk.img";
  spec.image = true;
  spec.len = IMAGE_LEN;
  spec.modified = 133'000'000'000'000'000;
  spec.disks = DiskSet{8u << 20};
  SourceFingerprint fp;
  fp.size = IMAGE_LEN;
  fp.first_mib_sha256.fill(0x11);
  // The last digest is optional, so it needs a value before fill can be called through it.
  fp.last_mib_sha256 = kld::base::Sha256Digest{};
  fp.last_mib_sha256->fill(0x22);
  spec.fingerprint = fp;
  return spec;
}

inline Source raw_source() {
  Source s;
  s.id = "image-1";
  s.name = "disk.img";
  s.filesystem = "NTFS";
  // Sizes travel as decimal text in Source, here "4194304".
  s.total = std::to_string(IMAGE_LEN);
  s.kind = "image";
  s.image = true;
  return s;
}

// A header that agrees with itself: the mode stands both in the header and in the state, and
// version 1 goes with a spec that has no container descriptor. Tests that need a bad header change
// one field of this one.
inline SessionCacheHeader raw_header() {
  SessionCacheHeader h;
  h.state = default_scan_state();
  h.state.state = "completed";
  h.state.mode = "quick";
  h.spec = raw_spec();
  h.format = std::string(CACHE_FORMAT_TEXT);
  h.source = raw_source();
  h.mode = "quick";
  h.version = 1;
  return h;
}

// Builds a deleted NTFS file whose ID, record number, name, path and size all follow from n, so
// different n give different candidates and the same n gives the same one again.
inline zephrin::fs::RecoveryCandidate deleted_file(std::uint64_t n) {
  zephrin::fs::RecoveryCandidate c;
  c.id.bytes[0] = 0x40;
  // Stores n low byte first in bytes 8 to 15: n = 258 gives 0x02 in byte 8 and 0x01 in byte 9.
  for (int i = 0; i < 8; ++i) c.id.bytes[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  // Flipping a bit keeps IDs distinct, since it maps no two values of n to the same bytes.
  c.id.bytes[15] ^= 0x01;
  c.filesystem = zephrin::fs::FileSystemKind::Ntfs;
  c.filesystem_object = zephrin::fs::NtfsObject{100 + n, 1, std::nullopt};
  c.original_name = "file" + std::to_string(n) + ".txt";
  c.original_path = "/docs/" + *c.original_name;
  c.logical_size = 1000 + n;
  c.deleted = true;
  c.evidence.metadata.valid_record = true;
  c.health =
      zephrin::fs::unassessed_health("Metadata only; allocation and content validation deferred");
  return c;
}

inline Entry entry_of(std::uint64_t n) {
  // Label "Volume" at base 0 stands for a filesystem that fills the whole source; both optional
  // parts are left empty.
  return Entry{deleted_file(n), "Volume", 0, false, std::nullopt, std::nullopt};
}

inline std::vector<Entry> entries(std::size_t n) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(entry_of(i));
  return out;
}

// Store rows of the entries, all on one shared SourceSpec.
inline std::vector<kld::store::CandidateEntry> rows_of(const std::vector<Entry>& list,
                                                       std::shared_ptr<const SourceSpec> spec) {
  std::vector<kld::store::CandidateEntry> out;
  for (const Entry& e : list) {
    kld::store::CandidateEntry row;
    row.candidate = e.candidate;
    // The labels are derived from candidate, label and base, so they match the entry they were
    // made from.
    row.row = kld::store::candidate_labels(e.candidate, e.label, e.base);
    row.label = e.label;
    row.spec = spec;
    row.base = e.base;
    row.directory = e.directory;
    if (e.journal_name)
      row.journal_evidence = std::make_shared<const JournalNameEvidence>(*e.journal_name);
    out.push_back(std::move(row));
  }
  return out;
}

// The pointers go into `rows`, which must outlive them and must not grow or be reassigned
// meanwhile.
inline std::vector<const kld::store::CandidateEntry*> pointers(
    const std::vector<kld::store::CandidateEntry>& rows) {
  std::vector<const kld::store::CandidateEntry*> out;
  for (const auto& r : rows) out.push_back(&r);
  return out;
}

template <class T>
std::string json_text(const T& v) {
  // Goes through CacheValueWriter, so the values in test documents have the form that writer gives
  // them. The flush has to come before the text is read.
  StringOutput out;
  CacheValueWriter w(out);
  JsonOut o(w);
  write_json(o, v);
  (void)o.status();
  (void)out.flush();
  return out.text();
}

inline std::string entries_text(const std::vector<Entry>& list) {
  std::string s = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) s += ",";
    s += json_text(list[i]);
  }
  return s + "]";
}

// The document with its members in `order` (names from the seven, any
// order; an unknown name gets the value 0).
inline std::string document(const SessionCacheHeader& h, const std::vector<Entry>& list,
                            const std::vector<std::string>& order = {"format", "version", "source",
                                                                     "mode", "state", "spec",
                                                                     "entries"}) {
  // Members come out exactly as `order` lists them, so a test can drop one, repeat one or move
  // "entries" ahead of "version". Format and mode are put between the quotes as they are.
  std::string s = "{";
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& k = order[i];
    if (i) s += ",";
    s += "\"" + k + "\":";
    if (k == "format")
      s += "\"" + h.format + "\"";
    else if (k == "version")
      s += std::to_string(h.version);
    else if (k == "source")
      s += json_text(h.source);
    else if (k == "mode")
      s += "\"" + h.mode + "\"";
    else if (k == "state")
      s += json_text(h.state);
    else if (k == "spec")
      s += json_text(h.spec);
    else if (k == "entries")
      s += entries_text(list);
    else
      s += "0";
  }
  return s + "}";
}

// Replaces earlier contents; the stream's destructor closes the file, so the text can be read back
// once this returns.
inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string read_file(const std::string& path) {
  // A file that can't be opened reads as "", the same as an empty one.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Output of a shell command, or "" when it failed.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Output already collected is dropped when the exit status isn't 0. For a pipeline the shell
  // reports the last command's status by default.
  if (::pclose(p) != 0) return {};
  return out;
}

}  // namespace kld::engine::testing
