#include "engine/output/raw_probe_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/output/output_test_support.h"
#include "platform/temp_dir_test_support.h"

namespace kld::engine {
namespace {

using kld::platform::testing::TempDir;
using testing::read_text;
using testing::write_text;

const std::string DECODABLE =
    R"({"status":"RAW Decodable","width":4,"height":3,"data_errors":0,"layout_checked":true,"note":"ok"})";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A stand-in for the tool: a shell script run exactly as the tool would be.
std::string fake_probe(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  write_text(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Whether a process still runs (a zombie waiting for its reaper does not).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(raw_probe_client, RawNames) {
  for (std::string_view yes : {"a.nef", "A.NEF", "b.NEF.partial", "nef", "x.Cr3", "y.srw", "z.rw2",
                               "c.dng", "d.orf.partial"})
    EXPECT_TRUE(is_raw_extension(yes)) << yes;
  for (std::string_view no : {"a.nef.tmp", "a.nef.zip", "a.jpeg", "a.nef.", "a.", "",
                              "nef.partial.x", "a.nef.PARTIAL", ".partial", "a.tiff"})
    EXPECT_FALSE(is_raw_extension(no)) << no;
}

TEST(raw_probe_client, ParsingTheAnswer) {
  struct Case {
    std::string answer;
    bool ok;
  };
  const Case cases[] = {
      {DECODABLE, true},
      {DECODABLE + "\n", true},
      {DECODABLE + "\r\n \t", true},
      {R"({"note":"n","layout_checked":false,"data_errors":2,"height":0,"width":0,"status":"RAW Decode failed","extra":[1,{"a":2}]})",
       true},
      {DECODABLE + DECODABLE, false},
      {DECODABLE + "x", false},
      {"", false},
      {"[]", false},
      {R"({"status":"RAW Decodable","width":4,"height":3,"data_errors":0,"layout_checked":true})",
       false},
      {R"({"status":"RAW Decodable","status":"RAW Decodable","width":4,"height":3,"data_errors":0,"layout_checked":true,"note":""})",
       false},
      {R"({"status":"RAW Decodable","width":-4,"height":3,"data_errors":0,"layout_checked":true,"note":""})",
       false},
      {R"({"status":"RAW Decodable","width":4294967296,"height":3,"data_errors":0,"layout_checked":true,"note":""})",
       false},
      {R"({"status":"RAW Decodable","width":4.5,"height":3,"data_errors":0,"layout_checked":true,"note":""})",
       false},
      {R"({"status":"RAW Decodable","width":4,"height":3,"data_errors":0,"layout_checked":1,"note":""})",
       false},
      {R"({"status":7,"width":4,"height":3,"data_errors":0,"layout_checked":true,"note":""})",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_raw_decode(bytes_of(c.answer)).has_value(), c.ok) << c.answer;
  auto v = parse_raw_decode(bytes_of(DECODABLE));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, "RAW Decodable");
  EXPECT_EQ(v->width, 4u);
  EXPECT_EQ(v->height, 3u);
  EXPECT_TRUE(v->layout_checked);
  EXPECT_EQ(v->note, "ok");
}

TEST(raw_probe_client, FindingTheTool) {
  TempDir dir;
  EXPECT_FALSE(locate_raw_probe_in(dir.path()));
  fake_probe(dir, "KldRawProbe", "exit 0");
  EXPECT_FALSE(locate_raw_probe_in(dir.path()));  // no library beside it
  std::filesystem::create_directory(dir / "libraw.so");
  EXPECT_FALSE(locate_raw_probe_in(dir.path()));  // a folder is not the library
  std::filesystem::remove(dir / "libraw.so");
  write_text(dir / "libraw.so", "");
  EXPECT_EQ(locate_raw_probe_in(dir.path()), dir / "KldRawProbe");
  // The test executable has no tool beside it.
  EXPECT_FALSE(raw_probe_available());
  EXPECT_EQ(probe_raw_file(bytes_of("x")).note, RAW_SIDECAR_MISSING);
}

TEST(raw_probe_client, NotesOfTheFakeTool) {
  TempDir dir;
  const std::string max_answer =
      DECODABLE + std::string(MAX_RAW_ANSWER_BYTES - 1 - DECODABLE.size(), ' ') + "\n";
  write_text(dir / "max", max_answer);
  write_text(dir / "over", max_answer + " ");
  write_text(dir / "decodable", DECODABLE + "\n");
  const std::string failed =
      R"({"status":"RAW Decode failed","width":0,"height":0,"data_errors":0,"layout_checked":false,"note":"bad"})";
  const std::string unchecked =
      R"({"status":"RAW Decodable","width":4,"height":3,"data_errors":0,"layout_checked":false,"note":"u"})";
  write_text(dir / "failed", failed + "\n");
  write_text(dir / "unchecked", unchecked + "\n");
  const std::string answer = "cat " + (dir / "decodable");
  struct Case {
    std::string name;
    std::string body;
    std::size_t input;
    std::string status;
    std::string note;  // the whole note of a local failure, else the tool's
  };
  const std::string invalid = "RAW decoder terminated or returned invalid output";
  const Case cases[] = {
      {"answers", "cat >/dev/null; " + answer, 100, "RAW Decodable", "ok"},
      {"exit1", "cat >/dev/null; " + answer + "; exit 1", 100, "RAW Unverified", invalid},
      {"killed", "cat >/dev/null; " + answer + "; kill -9 $$", 100, "RAW Unverified", invalid},
      {"max", "cat >/dev/null; cat " + (dir / "max"), 100, "RAW Decodable", "ok"},
      {"over", "cat >/dev/null; cat " + (dir / "over"), 100, "RAW Unverified", invalid},
      {"garbage", "cat >/dev/null; echo '{\"status\":'", 100, "RAW Unverified",
       "Invalid RAW decoder response"},
      {"silent", "cat >/dev/null", 100, "RAW Unverified", "Invalid RAW decoder response"},
      {"status",
       "cat >/dev/null; echo '{\"status\":\"RAW Maybe\",\"width\":1,\"height\":1,"
       "\"data_errors\":0,\"layout_checked\":true,\"note\":\"\"}'",
       100, "RAW Unverified", "Invalid RAW decoder status"},
      {"hangs", "cat >/dev/null; exec sleep 30", 100, "RAW Unverified",
       "RAW decoder time limit exceeded"},
      {"hangs-unread", "exec sleep 30", 4 << 20, "RAW Unverified",
       "RAW decoder time limit exceeded"},
      // Exits before reading 4 MiB: the write fails under its feet.
      {"unread", answer, 4 << 20, "RAW Unverified", "Incomplete RAW decoder input"},
      {"unread-failed", "cat " + (dir / "failed"), 4 << 20, "RAW Decode failed", "bad"},
      {"unchecked", "cat >/dev/null; cat " + (dir / "unchecked"), 100, "RAW Decodable", "u"},
  };
  for (const auto& c : cases) {
    const std::string tool = fake_probe(dir, "probe-" + c.name, c.body);
    const auto start = std::chrono::steady_clock::now();
    RawDecode v =
        run_raw_probe(tool, std::vector<std::uint8_t>(c.input, 0x2a),
                      RawProbeLimits{std::chrono::seconds(1), std::chrono::milliseconds(25)});
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.note, c.note) << c.name;
    if (c.note == "RAW decoder time limit exceeded") {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.name;
    }
    if (c.status == "RAW Unverified") {
      EXPECT_EQ(v.width, 0u);
      EXPECT_FALSE(v.layout_checked);
    }
  }
  RawDecode u = run_raw_probe(dir / "probe-unchecked", bytes_of("x"));
  EXPECT_TRUE(is_raw_decoded(u));
  EXPECT_FALSE(is_raw_decodable(u));
}

TEST(raw_probe_client, RunsWithoutAChildWhereItCannot) {
  TempDir dir;
  EXPECT_EQ(run_raw_probe(dir / "missing", {}).note, "RAW input exceeds 256 MiB or is empty");
  RawDecode v = run_raw_probe(dir / "missing", bytes_of("x"));
  EXPECT_EQ(v.status, "RAW Unverified");
  EXPECT_TRUE(v.note.starts_with("Cannot start RAW decoder: No such file or directory")) << v.note;
  write_text(dir / "plain", "not a program");
  v = run_raw_probe(dir / "plain", bytes_of("x"));
  EXPECT_TRUE(v.note.starts_with("Cannot start RAW decoder: ")) << v.note;
}

TEST(raw_probe_client, TheChildIsConfinedAndLeavesNothing) {
  TempDir dir;
  ::setenv("KLD_TEST_CANARY", "leaked", 1);
  const std::string tool = fake_probe(
      dir, "confined",
      "sleep 300 & orphan=$!\n"
      "cat >/dev/null\n"
      "printf '{\"status\":\"RAW Unverified\",\"width\":0,\"height\":0,\"data_errors\":0,"
      "\"layout_checked\":false,\"note\":\"%s|%s|%s|%s|%s|%s|%s\"}\\n' \"$(ulimit -v)\" "
      "\"$(ulimit -f)\" "
      "\"$(ulimit -c)\" \"$(readlink /proc/$$/fd/2)\" \"$(cut -d' ' -f5 /proc/$$/stat)\" "
      "\"$orphan\" \"$(env | grep -v -e '^PWD=' -e '^SHLVL=' -e '^_=' | sort | tr '\\n' ' "
      "')\"");
  RawDecode v = run_raw_probe(tool, std::vector<std::uint8_t>(100000, 1));
  ::unsetenv("KLD_TEST_CANARY");
  ASSERT_EQ(v.status, "RAW Unverified") << v.note;
  const auto field = [&](std::size_t i) {
    std::size_t start = 0;
    for (std::size_t k = 0; k < i; ++k) start = v.note.find('|', start) + 1;
    return v.note.substr(start, v.note.find('|', start) - start);
  };
  EXPECT_EQ(field(0), "1048576");  // KiB: 1 GiB of address space
  EXPECT_EQ(field(1), "0");
  EXPECT_EQ(field(2), "0");
  EXPECT_EQ(field(3), "/dev/null");
  EXPECT_NE(field(4), std::to_string(::getpgrp()));  // a group of its own
  const std::string env = field(6);
  EXPECT_NE(env.find("OMP_NUM_THREADS=2 OMP_THREAD_LIMIT=2"), std::string::npos) << env;
  EXPECT_EQ(env.find("KLD_TEST_CANARY"), std::string::npos) << env;
  EXPECT_EQ(env.find("LD_"), std::string::npos) << env;

  // What the tool left behind in its group is gone.
  const std::string orphan = field(5);
  ASSERT_FALSE(orphan.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(orphan));
  for (int i = 0; i < 200 && running(pid); ++i) ::usleep(10'000);
  EXPECT_FALSE(running(pid));
}

TEST(raw_probe_client, ValidatingAStoredCandidate) {
  auto spec = std::make_shared<const SourceSpec>();
  struct Case {
    std::string name;
    bool source_changed;
    std::string note;
  };
  const Case cases[] = {
      {"photo.jpg", false, "Not a supported camera RAW filename"},
      {"IMG_1.NEF", true, "Source image changed. Start a new scan."},
      // The test executable has no tool beside it.
      {"IMG_1.NEF", false, std::string(RAW_SIDECAR_MISSING)},
  };
  for (const auto& c : cases) {
    testing::MemoryRow row(c.name, "raw bytes", spec);
    kld::store::SourceGate gate = testing::open_gate();
    if (c.source_changed) {
      gate.verify_session_source = [](const SourceSpec&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Source image changed. Start a new scan."));
      };
    }
    RawValidation v = validate_candidate_raw(row.entry, gate);
    EXPECT_EQ(v.id, row.entry.row.id);
    EXPECT_EQ(v.name, c.name);
    EXPECT_EQ(v.decode.status, "RAW Unverified") << c.name;
    EXPECT_EQ(v.decode.note, c.note) << c.name;
  }
}

TEST(raw_probe_client, TheRealToolOnADng) {
  const std::string tool_dir = KLD_RAW_PROBE_DIR;
  auto tool = locate_raw_probe_in(tool_dir);
  ASSERT_TRUE(tool) << "KldRawProbe and libraw.so missing in " << tool_dir;
  TempDir dir;
  const std::string gen = std::string(std::getenv("KLD_SOURCE_DIR")) + "/raw_probe/make_dng.py";
  ASSERT_EQ(std::system(("python3 '" + gen + "' 64 48 '" + (dir / "ok.dng") + "'").c_str()), 0);
  // The tool run by hand is the reference: the client hands its verdict on unchanged.
  const std::string direct_cmd = "ASAN_OPTIONS=detect_leaks=0 '" + *tool + "' < '" +
                                 (dir / "ok.dng") + "' > '" + (dir / "direct") + "'";
  ASSERT_EQ(std::system(direct_cmd.c_str()), 0);
  auto direct = parse_raw_decode(bytes_of(read_text(dir / "direct")));
  ASSERT_TRUE(direct) << direct.error();
  const std::string dng = read_text(dir / "ok.dng");
  RawDecode v = run_raw_probe(*tool, bytes_of(dng));
  EXPECT_EQ(v.status, "RAW Decodable") << v.note;
  EXPECT_TRUE(is_raw_decodable(v));
  EXPECT_EQ(v.status, direct->status);
  EXPECT_EQ(v.width, direct->width);
  EXPECT_EQ(v.height, direct->height);
  EXPECT_EQ(v.note, direct->note);
  // Cut short, it is examined and fails, as by hand.
  v = run_raw_probe(*tool, bytes_of(dng.substr(0, dng.size() - 10)));
  EXPECT_EQ(v.status, "RAW Decode failed") << v.note;
}

}  // namespace
}  // namespace kld::engine
