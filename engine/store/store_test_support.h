// Helpers of the result store tests: ids, plain rows and entries, a command
// runner that fails when the command does, and a seeded generator of rows in
// several scripts with the JSON dump the python3 oracle reads.
#pragma once

#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/json/json_writer.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/candidate_row.h"
#include "engine/store/file_category.h"
#include "engine/store/result_store.h"

namespace kld::store::testing {

// p50 and p99 in milliseconds of `runs` calls after a warm-up, for the
// benchmark drivers.
struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

template <class Fn>
Percentiles timed(int runs, Fn&& fn) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> t;
  fn();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  const auto at = [&](double q) {
    return t[std::min(t.size() - 1, static_cast<std::size_t>(q * static_cast<double>(t.size())))];
  };
  return {at(0.50), at(0.99)};
}

// The canonical lowercase UUID text numbered n.
inline std::string id_text(std::uint64_t n) {
  return fmt::format("00000000-0000-4000-8000-{:012x}", n);
}

// A recoverable file row in the root of "Original Structure".
inline CandidateRow plain_row(std::string id, std::string name = "file.txt",
                              std::string size = "100") {
  CandidateRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.path = "Volume / " + r.name;
  r.kind = std::string(candidate_category(r.name));
  r.size = std::move(size);
  r.status = "Possible";
  r.deletion = "Deleted";
  r.recoverable = true;
  r.folders = {"Original Structure"};
  return r;
}

inline CandidateEntry entry_of(CandidateRow row) {
  CandidateEntry e;
  e.row = std::move(row);
  e.label = "Volume";
  return e;
}

// A store over the rows, each as an entry of its own.
inline StoreResult<ResultStore> store_over(std::vector<CandidateRow> rows) {
  std::vector<CandidateEntry> entries;
  entries.reserve(rows.size());
  for (auto& r : rows) entries.push_back(entry_of(std::move(r)));
  return ResultStore::index_candidates(std::move(entries), nullptr);
}

// Runs the command through the shell: its standard output, or why it could
// not be had (a failed start, a non-zero exit status).
inline std::expected<std::string, std::string> run_command(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::unexpected("cannot start: " + command);
  std::string out;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(fmt::format("`{}` failed (status {}): {}", command, status, out));
  return out;
}

inline std::string source_dir() {
  const char* dir = std::getenv("KLD_SOURCE_DIR");
  return dir ? dir : ".";
}

inline std::string temp_path(const std::string& stem) {
  const char* dir = std::getenv("TMPDIR");
  return fmt::format("{}/kld-store-{}-{}", dir ? dir : "/tmp", stem, ::getpid());
}

// Names, paths, sizes and capture times of every kind the filters and the
// sort must handle: several scripts (Greek with final sigma, Cyrillic, CJK,
// Turkish dotted capital I, the Kelvin sign), sizes that are and are not
// numbers, capture times valid and not, extended-length paths, journal
// evidence, folders six deep.
inline std::vector<CandidateRow> generated_rows(std::uint64_t seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  auto pick = [&](const auto& list) -> decltype(auto) { return list[rng() % std::size(list)]; };
  static const std::vector<std::string> stems = {
      "Report", "IMG_",   "holiday",    "ΟΔΟΣ",   "Σοφία",    "ΣΑΣ",
      "Москва", "отчёт",  "東京タワー", "写真",   "İstanbul", "\u212Aelvin",
      "Straße", "Ärger",  "naïve café", "résumé", "ǅemal",    "DSC",
      "notes",  "Backup", "ΌΣΟΣ",       "ĲSSEL",  "x",        "MiXeD CaSe"};
  static const std::vector<std::string> extensions = {
      ".jpg", ".JPG", ".png", ".nef", ".CR2", ".txt", ".docx", ".mp4", ".zip", ".ts", "", ".gz"};
  static const std::vector<std::string> sizes_odd = {"",   "12a", "123456789012345678901", "-5",
                                                     " 7", "+3",  "18446744073709551616"};
  static const std::vector<std::string> folder_names = {
      "Users", "a", "Documents", "Фото", "ΦΩΤΟ", "data", "2024", "Old Project", "deep"};
  static const std::vector<std::string> labels = {"Volume", "Partition 2", "RAW source"};
  std::vector<CandidateRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    CandidateRow r;
    // Mostly canonical UUIDs, some other texts (cache files may hold any).
    if (rng() % 10 == 0) {
      r.id = fmt::format("ID-{:06}", i);
    } else {
      const std::uint64_t hi = rng(), lo = rng();
      r.id = fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                         hi & 0xFFF, 0x8000 | (lo >> 48 & 0x3FFF), lo & 0xFFFFFFFFFFFFULL);
    }
    const std::string& stem = pick(stems);
    // Most names carry a number; the rest repeat, as names do across folders.
    r.name = fmt::format("{}{}{}", stem, rng() % 10 != 0 ? fmt::format(" {}", rng() % 100000) : "",
                         pick(extensions));
    const std::string label = pick(labels);
    const bool carved = label == "RAW source";
    r.deletion = carved ? "Unknown" : rng() % 4 == 0 ? "Live" : "Deleted";
    r.directory = !carved && rng() % 20 == 0;
    std::vector<std::string> folders;
    if (label != "Volume") folders.push_back(label);
    std::string original;
    if (carved) {
      folders.push_back("Carved Files");
      folders.emplace_back(candidate_category(r.name));
      r.path = label + " / Carved files";
    } else {
      folders.push_back(rng() % 5 == 0 ? "Unknown Path" : "Original Structure");
      const std::size_t depth = rng() % 7;  // up to six folders below
      for (std::size_t d = 0; d < depth; ++d) {
        folders.push_back(pick(folder_names));
        original += "\\" + folders.back();
      }
      original += "\\" + r.name;
      switch (rng() % 8) {
        case 0:
          r.path = "\\\\?\\UNC\\Server" + std::to_string(rng() % 3) + "\\Share" + original;
          break;
        case 1:
          r.path = "\\\\?\\C:" + original;
          break;
        case 2:
          r.path = "\\\\?\\Volume{0a1b2c3d-0000-4111-8222-123456789abc}" + original;
          break;
        default:
          r.path = label + " / " + original.substr(1);
      }
    }
    if (r.directory) folders.push_back(r.name);
    r.folders = std::move(folders);
    r.kind = r.directory ? "Folders" : std::string(candidate_category(r.name));
    switch (rng() % 6) {
      case 0:
        r.size = pick(sizes_odd);
        break;
      case 1:
        r.size = "0";
        break;
      default:
        r.size = std::to_string(rng() % 50'000'000'000ULL);
    }
    if (r.directory) r.size = "0";
    if (rng() % 4 != 0) {
      r.modified = fmt::format("20{:02}-{:02}-{:02}T{:02}:{:02}:{:02}.000000Z", rng() % 30,
                               rng() % 12 + 1, rng() % 28 + 1, rng() % 24, rng() % 60, rng() % 60);
    }
    if (r.kind == "Photos" && rng() % 3 != 0) {
      auto photo = std::make_shared<engine::PhotoMetadata>();
      photo->status = "ok";
      photo->source = "exif";
      static const std::vector<std::string> bad_times = {
          "2024-05-01T24:00:00", "2024-05-01 10:00:00", "2023-02-29T10:00:00", "2024-05-01T10:00",
          ""};
      photo->date_taken = rng() % 5 == 0 ? pick(bad_times)
                                         : fmt::format("20{:02}-{:02}-{:02}T{:02}:{:02}:{:02}",
                                                       rng() % 30, rng() % 12 + 1, rng() % 28 + 1,
                                                       rng() % 24, rng() % 60, rng() % 60);
      r.photo = std::move(photo);
    }
    r.status = pick(std::vector<std::string>{"Possible", "At risk", "Unverified", "Partial",
                                             "Unavailable", "Structure valid"});
    r.recoverable = r.status != "Unavailable";
    if (!carved && rng() % 10 == 0) {
      auto j = std::make_shared<JournalNameDisplay>();
      auto evidence = std::make_shared<engine::JournalNameEvidence>();
      evidence->name = pick(stems) + ".dat";
      if (rng() % 2 == 0)
        evidence->historical_path = "\\Users\\" + pick(stems) + "\\" + evidence->name;
      j->evidence = std::move(evidence);
      j->journal_only = rng() % 3 == 0;
      if (!j->journal_only && rng() % 2 == 0) j->original_name = r.name;
      j->reference = "5:5";
      j->parent = "5:5";
      j->event_usn = "0";
      j->event_filetime = "0";
      r.journal_name = std::move(j);
    }
    r.generated_name = carved || rng() % 15 == 0;
    if (!r.directory && rng() % 3 != 0) {
      r.physical_view = carved ? "0" : pick(std::vector<std::string>{"1048576", "2097152"});
      r.physical_start = std::to_string(rng() % 64 * 4096);
      r.physical_contiguous = rng() % 4 != 0;
    }
    r.metadata_suspect = rng() % 25 == 0;
    rows.push_back(std::move(r));
  }
  return rows;
}

// A store of n generated rows.
inline StoreResult<ResultStore> generated_store(std::uint64_t seed, std::size_t n) {
  return store_over(generated_rows(seed, n));
}

// The members the oracle reads, one JSON object per row.
inline std::string rows_json(const std::vector<CandidateRow>& rows) {
  auto text = engine::json_text([&](engine::JsonOut& o) {
    o.raw("[");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const CandidateRow& r = rows[i];
      if (i != 0) o.raw(",");
      o.raw("{\"id\":").string(r.id);
      o.raw(",\"name\":").string(r.name);
      o.raw(",\"path\":").string(r.path);
      o.raw(",\"kind\":").string(r.kind);
      o.raw(",\"size\":").string(r.size);
      o.raw(",\"modified\":").opt_string(r.modified);
      o.raw(",\"date_taken\":");
      if (r.photo) {
        o.opt_string(r.photo->date_taken);
      } else {
        o.null();
      }
      o.raw(",\"journal_name\":");
      if (r.journal_name) {
        o.string(r.journal_name->name());
        o.raw(",\"journal_path\":").opt_string(r.journal_name->historical_path());
      } else {
        o.null().raw(",\"journal_path\":null");
      }
      o.raw("}");
    }
    o.raw("]");
  });
  return text ? *text : std::string();
}

}  // namespace kld::store::testing
