#include "engine/output/raw_probe_client.h"

#include <gtest/gtest.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/digest.h"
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

// A copy of the stand-in for the tool (raw_probe_stand_in_test_support.cpp)
// as NAME in DIR, doing STEPS when started. A copy of its own, so that its
// runs are told from those of other tests by their executable.
std::string stand_in(const TempDir& dir, const std::string& name, const std::string& steps) {
  const std::string path = dir / name;
  std::filesystem::copy_file(KLD_RAW_PROBE_STAND_IN, path,
                             std::filesystem::copy_options::overwrite_existing);
  write_text(path + ".steps", steps);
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

// The running processes that are a run of EXE, that are in the process group
// GROUP, or that run `sleep 613`.
std::vector<pid_t> left_over(const std::string& exe, pid_t group) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!running(pid)) continue;
    std::error_code ec;
    const bool same_exe = std::filesystem::read_symlink(entry.path() / "exe", ec) == exe;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    const std::size_t close = std::getline(stat, line) ? line.rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 2 > line.size()) continue;  // gone meanwhile
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    std::ifstream cmd(entry.path() / "cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(cmd)), {});
    const std::string sleeper = std::string("sleep") + '\0' + "613" + '\0';
    if (same_exe || pgrp == group || cmdline == sleeper) found.push_back(pid);
  }
  return found;
}

// The "key=value" fields of the stand-in's report.
std::map<std::string, std::string> report_fields(const std::string& note) {
  std::map<std::string, std::string> out;
  std::istringstream in(note);
  std::string field;
  while (std::getline(in, field, ';')) {
    const std::size_t eq = field.find('=');
    out[field.substr(0, eq)] = eq == std::string::npos ? "" : field.substr(eq + 1);
  }
  return out;
}

std::string sha256_of(const std::string& path) { return kld::base::sha256_hex(read_text(path)); }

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
  stand_in(dir, "KldRawProbe", "exit 0");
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
  const std::string answer = "print " + (dir / "decodable");
  struct Case {
    std::string name;
    std::string steps;
    std::size_t input;
    std::string status;
    std::string note;  // the whole note of a local failure, else the tool's
  };
  const std::string invalid = "RAW decoder terminated or returned invalid output";
  const Case cases[] = {
      {"answers", "drain\n" + answer, 100, "RAW Decodable", "ok"},
      {"exit1", "drain\n" + answer + "\nexit 1", 100, "RAW Unverified", invalid},
      {"killed", "drain\n" + answer + "\nkill", 100, "RAW Unverified", invalid},
      {"max", "drain\nprint " + (dir / "max"), 100, "RAW Decodable", "ok"},
      {"over", "drain\nprint " + (dir / "over"), 100, "RAW Unverified", invalid},
      {"garbage", "drain\nsay {\"status\":", 100, "RAW Unverified", "Invalid RAW decoder response"},
      {"silent", "drain", 100, "RAW Unverified", "Invalid RAW decoder response"},
      {"status",
       "drain\nsay {\"status\":\"RAW Maybe\",\"width\":1,\"height\":1,"
       "\"data_errors\":0,\"layout_checked\":true,\"note\":\"\"}",
       100, "RAW Unverified", "Invalid RAW decoder status"},
      {"hangs", "drain\nhang", 100, "RAW Unverified", "RAW decoder time limit exceeded"},
      {"hangs-unread", "hang", 4 << 20, "RAW Unverified", "RAW decoder time limit exceeded"},
      // Exits before reading 4 MiB: the write fails under its feet.
      {"unread", answer, 4 << 20, "RAW Unverified", "Incomplete RAW decoder input"},
      {"unread-failed", "print " + (dir / "failed"), 4 << 20, "RAW Decode failed", "bad"},
      {"unchecked", "drain\nprint " + (dir / "unchecked"), 100, "RAW Decodable", "u"},
  };
  for (const auto& c : cases) {
    const std::string tool = stand_in(dir, "probe-" + c.name, c.steps);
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

TEST(raw_probe_client, TheChildIsConfinedToOneProcessAndLeavesNothing) {
  TempDir dir;
  // Each way of starting a second process, a write over a file it can name
  // (a source, say), memory above the limit, and its own threads.
  const std::vector<std::string> ways = {"fork", "vfork", "setsid", "clone", "clone3", "spawn"};
  const auto steps = [&](const std::string& run) {
    std::string text = "drain\n";
    for (const auto& way : ways) text += way + " " + (dir / (run + "-" + way)) + "\n";
    return text + "write " + (dir / (run + "-source")) + "\nalloc 1610612736\nthreads\nreport\n";
  };
  for (const std::string run : {"loose", "confined"})
    write_text(dir / (run + "-source"), "the bytes of a source");
  const std::string source_digest = sha256_of(dir / "confined-source");

  // The stand-in run by hand, unconfined: every way starts a process that
  // leaves its marker, and the write goes through. What the confined run
  // checks can be seen.
  const std::string loose = stand_in(dir, "loose", steps("loose"));
  ASSERT_EQ(std::system(("'" + loose + "' </dev/null >'" + (dir / "loose-answer") + "'").c_str()),
            0);
  auto by_hand = parse_raw_decode(bytes_of(read_text(dir / "loose-answer")));
  ASSERT_TRUE(by_hand);
  auto unconfined = report_fields(by_hand->note);
  for (const auto& way : ways) {
    EXPECT_EQ(unconfined[way], "ran") << way;
    const std::string marker = dir / ("loose-" + way);
    // The spawned shell writes its marker on its own time.
    for (int i = 0; i < 3000 && way == "spawn" && read_text(marker).empty(); ++i) ::usleep(10'000);
    EXPECT_TRUE(std::filesystem::exists(marker)) << way;
    const std::string pid_text = read_text(marker);
    if (way == "vfork" || pid_text.empty()) continue;  // a vfork child has ended already
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    EXPECT_TRUE(running(pid)) << way;
    ::kill(pid, SIGKILL);
  }
  EXPECT_EQ(unconfined["write"], "written");
  EXPECT_NE(sha256_of(dir / "loose-source"), source_digest);

  ::setenv("KLD_TEST_CANARY", "leaked", 1);
  const std::string tool = stand_in(dir, "confined", steps("confined"));
  const std::string exe = std::filesystem::canonical(tool);
  RawDecode v = run_raw_probe(tool, std::vector<std::uint8_t>(100000, 1));
  ::unsetenv("KLD_TEST_CANARY");
  // Its answer still comes back, unchanged.
  ASSERT_EQ(v.status, "RAW Unverified") << v.note;
  auto f = report_fields(v.note);
  ASSERT_TRUE(f.contains("env")) << v.note;
  for (const auto& way : ways) {
    EXPECT_EQ(f[way], "ENOSYS") << way;
    EXPECT_FALSE(std::filesystem::exists(dir / ("confined-" + way))) << way;
  }
  EXPECT_EQ(f["thread"], "ran");
  EXPECT_EQ(f["omp"], "2");  // the decoder's two OpenMP threads
  EXPECT_EQ(f["write"], "EFBIG");
  EXPECT_EQ(sha256_of(dir / "confined-source"), source_digest);
  EXPECT_EQ(f["alloc"], "refused");
  EXPECT_EQ(f["as"], std::to_string(1ull << 30));
  EXPECT_EQ(f["fsize"], "0");
  EXPECT_EQ(f["core"], "0");
  EXPECT_EQ(f["stderr"], "/dev/null");
  EXPECT_NE(f["pgrp"], std::to_string(::getpgrp()));  // a group of its own
  std::string env = "OMP_NUM_THREADS=2 OMP_THREAD_LIMIT=2";
  if (const char* lang = std::getenv("LANG")) env = std::string("LANG=") + lang + " " + env;
  if (const char* path = std::getenv("PATH")) env += std::string(" PATH=") + path;
  EXPECT_EQ(f["env"], env);

  // Nothing of the run outlives it: no run of the stand-in, nothing in its
  // group, no sleeper of a spawned shell.
  EXPECT_EQ(left_over(exe, static_cast<pid_t>(std::stol(f["pgrp"]))), std::vector<pid_t>{});
}

// A child that cannot be held to one process is not run: here the filter
// cannot be installed because the test process itself, in a death test's
// child, refuses seccomp filters with EACCES.
TEST(raw_probe_client, AChildThatCannotBeIsolatedIsNotRun) {
  TempDir dir;
  const std::string tool = stand_in(
      dir, "isolated", "mark " + (dir / "ran") + "\ndrain\n" + "print " + (dir / "answer"));
  write_text(dir / "answer", DECODABLE + "\n");
  EXPECT_EXIT(
      {
        scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
        bool ready = ctx &&
                     seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(seccomp), 0) == 0 &&
                     seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(prctl), 1,
                                      SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP)) == 0 &&
                     seccomp_load(ctx) == 0;
        if (!ready) {
          std::fputs("the test's own filter failed", stderr);
          std::_Exit(2);
        }
        RawDecode v = run_raw_probe(tool, bytes_of("x"));
        std::fprintf(stderr, "[%s|%s|%s]", v.status.c_str(), v.note.c_str(),
                     std::filesystem::exists(dir / "ran") ? "ran" : "not run");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[RAW Unverified\\|Unable to isolate RAW decoder: Permission denied \\(os error "
      "13\\)\\|not "
      "run\\]");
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

// The real tool, confined, on a DNG that make_dng.py wrote and on damaged
// copies of it: each verdict is the one the tool gives when run by hand, in
// time, from files that stay as they were, and nothing of a run outlives it.
TEST(raw_probe_client, TheRealToolOnADngAndItsDamagedCopies) {
  const std::string built = KLD_RAW_PROBE_DIR;
  ASSERT_TRUE(locate_raw_probe_in(built)) << "KldRawProbe and libraw.so missing in " << built;
  // Copies of their own, so that its runs are told from those of other tests.
  TempDir dir;
  std::filesystem::create_directory(dir / "tool");
  for (const char* name : {"KldRawProbe", "libraw.so"})
    std::filesystem::copy_file(built + "/" + name, (dir / "tool") + "/" + name);
  auto tool = locate_raw_probe_in(dir / "tool");
  ASSERT_TRUE(tool);
  const std::string exe = std::filesystem::canonical(*tool);
  const std::string gen = std::string(std::getenv("KLD_SOURCE_DIR")) + "/raw_probe/make_dng.py";
  ASSERT_EQ(std::system(("python3 '" + gen + "' 64 48 '" + (dir / "ok.dng") + "'").c_str()), 0);
  const std::string dng = read_text(dir / "ok.dng");
  ASSERT_GT(dng.size(), 200u);
  std::string flipped = dng;  // the header's first directory offset sent far past the end
  flipped[4] = '\xff';
  flipped[7] = '\x7f';
  std::string noise = dng.substr(0, 8) + std::string(dng.size() - 8, '\xa5');
  struct Case {
    std::string name;
    std::string bytes;
    std::string status;  // empty: any but "RAW Decodable"
  };
  const Case cases[] = {
      {"whole", dng, "RAW Decodable"},
      {"cut-10", dng.substr(0, dng.size() - 10), "RAW Decode failed"},
      {"cut-half", dng.substr(0, dng.size() / 2), ""},
      {"header-only", dng.substr(0, 8), ""},
      {"directory-past-end", flipped, ""},
      {"noise", noise, ""},
  };
  for (const auto& c : cases) {
    const std::string file = dir / (c.name + ".dng");
    write_text(file, c.bytes);
    const std::string digest = sha256_of(file);
    // The tool run by hand is the reference: the client hands its verdict on unchanged.
    const std::string direct_cmd = "'" + *tool + "' < '" + file + "' > '" + (dir / "direct") + "'";
    ASSERT_EQ(std::system(direct_cmd.c_str()), 0) << c.name;
    auto direct = parse_raw_decode(bytes_of(read_text(dir / "direct")));
    ASSERT_TRUE(direct) << c.name << ": " << direct.error();
    RawDecode v = run_raw_probe(*tool, bytes_of(read_text(file)));
    if (c.status.empty())
      EXPECT_NE(v.status, "RAW Decodable") << c.name << ": " << v.note;
    else
      EXPECT_EQ(v.status, c.status) << c.name << ": " << v.note;
    EXPECT_EQ(v.status, direct->status) << c.name;
    EXPECT_EQ(v.width, direct->width) << c.name;
    EXPECT_EQ(v.height, direct->height) << c.name;
    EXPECT_EQ(v.note, direct->note) << c.name;
    EXPECT_EQ(is_raw_decodable(v), c.status == "RAW Decodable") << c.name;
    EXPECT_EQ(sha256_of(file), digest) << c.name;
    EXPECT_EQ(left_over(exe, -1), std::vector<pid_t>{}) << c.name;
  }
}

}  // namespace
}  // namespace kld::engine
