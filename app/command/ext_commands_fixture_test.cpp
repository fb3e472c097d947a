// A whole EXT review through the dispatcher on a volume made by mke2fs and
// debugfs: the evidence read under its request id, a live file's admission,
// a 4 KiB current preview that hashes as debugfs's copy, a session saved on
// a second disk (the fake topology's) and restored, a recovery there that
// debugfs's sha256 confirms and one beside the image refused; the image's
// bytes never change.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "app/command/program_commands.h"
#include "app/shell/source_registry.h"
#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/volume/ext_test_support.h"
#include "engine/sources/raw_image_lock.h"
#include "engine/sources/source_open.h"
#include "platform/fake_topology_test_support.h"
#include "zephrin/block/fingerprint.h"

namespace kld::app {
namespace {

namespace et = engine::ext::testing;
namespace fs = std::filesystem;

// The reply arrives through a callback, perhaps from another thread. The promise turns it into a
// blocking call, so each step of the test sees a finished reply before it builds the next request.
CommandReply call(Dispatcher& d, std::string_view name, const std::string& args) {
  std::promise<CommandReply> done;
  auto got = done.get_future();
  EXPECT_TRUE(d.dispatch_command(name, args, [&](CommandReply r) { done.set_value(std::move(r)); }));
  return got.get();
}

// One value of a reply, read by python3.
std::string py(const fs::path& work, const std::string& json, const std::string& expr) {
  // The JSON and the expression travel in files, so the quotes inside them never meet the shell.
  // Both files are overwritten by each call, and the unnamed streams close at the end of their
  // statements, which flushes the data before python3 opens it.
  const fs::path f = work / "reply.json";
  const fs::path e = work / "expr.py";
  std::ofstream(f, std::ios::binary) << json;
  std::ofstream(e, std::ios::binary) << expr;
  auto out = et::run_tool("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                          "print(eval(open(sys.argv[2]).read()))' " +
                          et::quoted(f) + " " + et::quoted(e));
  // A failed run becomes an empty string, which the comparisons below then report. print adds a
  // newline, stripped here. It also writes the number 1 and the string "1" alike, so these checks
  // do not tell the two JSON types apart.
  std::string v = out.value_or("");
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// Reads in binary and hashes the whole content. A path that cannot be opened gives the digest of
// empty input, not an error, so a missing file shows up as a mismatch with the expected digest.
std::string file_sha(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return kld::base::sha256_hex(s.str());
}

// Builds the spec in dependent steps: the opened path gives a view, the view is what the lock is
// taken against, and the locked reader supplies the fingerprint. The lock is a local and ends on
// return; the spec carries just the identity and the fingerprint onward.
std::expected<engine::SourceSpec, std::string> raw_spec(const std::string& path) {
  auto spec = engine::open_raw_image_file(path);
  if (!spec) return std::unexpected(spec.error());
  auto view = engine::file_view_of_path(spec->path);
  if (!view) return std::unexpected(view.error().message());
  auto locked = engine::lock_raw_image(spec->path, *view);
  if (!locked) return std::unexpected(locked.error().message());
  spec->usn_backing = locked->identity;
  auto fingerprint = zephrin::block::source_fingerprint(*locked->reader);
  if (!fingerprint) return std::unexpected(fingerprint.error().message());
  spec->fingerprint = *fingerprint;
  return std::move(*spec);
}

// The steps are chained, each request using ids or digests from an earlier reply. Requests that
// name read_id must come before the restore, which replaces that review; the last one is placed
// after it on purpose.
TEST(ExtOutputCmd, NarrowCensusReviewThroughCommands) {
  const fs::path fixture = et::fixture_path("census-narrow.img");
  ASSERT_TRUE(fs::exists(fixture)) << fixture;
  // Beside the fixtures, not in memory: the image's folder is a real disk.
  const fs::path work = fs::path(fixture).parent_path().parent_path() /
                        ("ext-cmd." + std::to_string(::getpid()));
  // A failed ASSERT leaves the folder behind, and process ids are reused, so leftovers are cleared
  // before the copy is made.
  fs::remove_all(work);
  fs::create_directories(work / "out");
  const fs::path image = work / "narrow.img";
  fs::copy_file(fixture, image);
  const std::string before = file_sha(image);
  // canonical() needs an existing folder, which is why "out" is created first. No other folder is
  // listed in this topology, and the refusal near the end depends on that.
  auto topology = kld::platform::testing::FakeDiskTopology::parse(
      fs::canonical(work / "out").string() + "=4242");
  ASSERT_TRUE(topology);

  AppState app = app_state_new();
  std::string source_id;
  {
    auto spec = raw_spec(image.string());
    ASSERT_TRUE(spec) << spec.error();
    // The guard must end with this block, because the command gate takes lock_app itself when the
    // first command arrives.
    auto guard = lock_app(*app);
    ASSERT_TRUE(guard);
    source_id = register_disk_image_source(*app, std::move(*spec)).id;
  }
  // The topology is passed by address, so it has to outlive the dispatcher. Being declared
  // earlier, it is destroyed later.
  Dispatcher d(CommandContext{app, nullptr, nullptr, nullptr, &*topology});
  wire_program_commands(d);

  // The evidence, answered under the request id.
  const std::string read_id = "0f8c2a4e-3b1d-4c6e-9a7f-5d2e8b1c4a90";
  auto evidence = call(d, "read_ext_evidence",
                       R"({"sourceId":")" + source_id + R"(","request":")" + read_id + R"("})");
  ASSERT_TRUE(evidence.ok) << evidence.text;
  // A review takes the id of the request that opened it; bind_ext_review refuses a reply where the
  // two differ.
  EXPECT_EQ(py(work, evidence.text, "d['review_id']"), read_id);
  EXPECT_EQ(py(work, evidence.text, "d['source_id']"), source_id);
  EXPECT_EQ(py(work, evidence.text, "d['report']['schema']"), "1");
  const std::string digest = py(work, evidence.text, "d['evidence_digest']");
  // next() has no default, so it raises when no row matches and print is never reached; the check
  // for an empty row below is there for that case.
  const std::string row = py(work, evidence.text,
                             "next(r['id'] for r in d['report']['rows'] if r['origin'] == "
                             "'DirectoryLiveRecord' and r['path_display'] == '/big.bin')");
  ASSERT_EQ(digest.size(), 64u);
  ASSERT_FALSE(row.empty());
  // The ticket must have been dropped by the time the reply is out. If cache_busy stayed set,
  // begin_ext_operation would refuse the next command.
  EXPECT_FALSE(app->state.cache_busy);
  EXPECT_FALSE(app->source_operation);

  // One selection serves the admission, the range, both recoveries and the stale request, so it
  // must stay valid across the restore. It does because the restored evidence keeps its digest.
  const std::string selection =
      R"({"evidence_digest":")" + digest + R"(","row_id":")" + row + R"("})";
  auto admission = call(d, "inspect_ext_preview_admission",
                        R"({"sourceId":")" + source_id + R"(","reviewId":")" + read_id +
                            R"(","selection":)" + selection + R"(,"request":"admit-1"})");
  ASSERT_TRUE(admission.ok) << admission.text;
  EXPECT_EQ(py(work, admission.text, "d['admission']['kind']"), "Current");
  const std::string observation = py(work, admission.text, "d['admission']['observation_id']");
  const std::string size = py(work, admission.text, "d['admission']['logical_bytes']");

  // 4 KiB of the current file, as debugfs copies it.
  auto whole = et::run_tool("debugfs -R 'cat /big.bin' " + et::quoted(image));
  ASSERT_TRUE(whole);
  ASSERT_GE(whole->size(), 4096u);
  // size is later spliced into the recovery query without quotes, as a JSON number. Matching it
  // here against the length of debugfs's copy also proves that it is plain decimal text.
  ASSERT_EQ(std::to_string(whole->size()), size);
  auto range = call(d, "read_ext_preview_range",
                    R"({"sourceId":")" + source_id + R"(","reviewId":")" + read_id +
                        R"(","query":{"selection":)" + selection + R"(,"observation_id":")" +
                        observation +
                        R"(","mode":"Current","logical_offset":"0","length":4096,)"
                        R"("acknowledge_unverified":false},"request":"range-1"})");
  ASSERT_TRUE(range.ok) << range.text;
  // With exactly one segment, the digest of segment 0 covers the whole 4,096 bytes; with two, the
  // next check would compare just a part.
  EXPECT_EQ(py(work, range.text, "len(d['segments'])"), "1");
  EXPECT_EQ(py(work, range.text, "d['segments'][0]['sha256']"),
            kld::base::sha256_hex(whole->substr(0, 4096)));
  EXPECT_EQ(py(work, range.text, "d['current']['requested_bytes']"), "4096");

  // A session on the second disk, restored under a new request id.
  auto saved = call(d, "save_ext_review_session",
                    R"({"sourceId":")" + source_id + R"(","reviewId":")" + read_id +
                        R"(","evidenceDigest":")" + digest + R"(","folder":")" +
                        (work / "out").string() + R"(","request":"save-1"})");
  ASSERT_TRUE(saved.ok) << saved.text;
  // The path is taken from the receipt, so the test does not depend on how session files are
  // named.
  const std::string session_path = py(work, saved.text, "d['receipt']['path']");
  EXPECT_TRUE(fs::exists(session_path)) << session_path;
  auto restored = call(d, "restore_ext_review_session",
                       R"({"sourceId":")" + source_id + R"(","path":")" + session_path +
                           R"(","request":"restore-1"})");
  ASSERT_TRUE(restored.ok) << restored.text;
  // Same digest, new review id: the evidence is unchanged, but it now belongs to the review named
  // after the restore request.
  EXPECT_EQ(py(work, restored.text, "d['evidence_digest']"), digest);
  EXPECT_EQ(py(work, restored.text, "d['review_id']"), "restore-1");

  // The file recovered there; beside the image it is refused.
  const std::string query = R"({"selection":)" + selection + R"(,"observation_id":")" +
                            observation + R"(","mode":"Current","logical_bytes":)" + size +
                            R"(,"acknowledge_unverified":false})";
  // The query still carries the observation id obtained under the first review, so this also shows
  // that the id holds in the restored one.
  auto recovered = call(d, "recover_ext_review_file",
                        R"({"sourceId":")" + source_id +
                            R"(","reviewId":"restore-1","query":)" + query + R"(,"folder":")" +
                            (work / "out").string() + R"(","request":"recover-1"})");
  ASSERT_TRUE(recovered.ok) << recovered.text;
  const std::string output = py(work, recovered.text, "d['receipt']['path']");
  EXPECT_TRUE(output.ends_with("-current.bin")) << output;
  EXPECT_EQ(file_sha(output), kld::base::sha256_hex(*whole));
  EXPECT_EQ(py(work, recovered.text, "d['receipt']['stored_bytes']"), size);
  // "beside" exists, so the refusal below comes from the disk rule and not from a missing folder.
  fs::create_directories(work / "beside");
  auto same_disk = call(d, "recover_ext_review_file",
                        R"({"sourceId":")" + source_id +
                            R"(","reviewId":"restore-1","query":)" + query + R"(,"folder":")" +
                            (work / "beside").string() + R"(","request":"recover-2"})");
  EXPECT_EQ(same_disk,
            CommandReply::error("EXT recovery and session output require a different physical disk"));
  // The first review ended when the restore opened a new one.
  auto stale = call(d, "inspect_ext_preview_admission",
                    R"({"sourceId":")" + source_id + R"(","reviewId":")" + read_id +
                        R"(","selection":)" + selection + R"(,"request":"admit-2"})");
  // The digest is well formed and the request id is new, so the refusal comes from comparing
  // review ids in resolve_ext_review.
  EXPECT_EQ(stale, CommandReply::error("EXT preview review expired; read metadata again"));

  // Refused commands must release the operation too; the last two commands were both refusals.
  EXPECT_FALSE(app->source_operation);
  EXPECT_FALSE(app->state.cache_busy);
  EXPECT_EQ(file_sha(image), before);
  fs::remove_all(work);
}

}  // namespace
}  // namespace kld::app
