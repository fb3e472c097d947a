// The program's scan road without a window, on a FAT volume made by mkfs.fat
// and mtools (tests/fixtures/build-fat.sh): the image registered, the scan
// started on its own thread, ended "completed" with fls's deleted entries,
// saved automatically into a cache folder on a second (fake) disk and
// announced; kld-inspect reads the saved file back; the image is unchanged.
#include <gtest/gtest.h>
#include <stdio.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>

#include "app/shell/scan_start.h"
#include "app/shell/source_registry.h"
#include "engine/sources/output_disk.h"
#include "engine/sources/source_open.h"
#include "platform/fake_topology_test_support.h"

namespace kld::app {
namespace {

std::string fixture(const std::string& name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  return std::string(dir ? dir : "build/fixtures") + "/fat/" + name;
}

// Standard output of a command, with its exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {out, -1};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {out, ::pclose(p)};
}

std::string sha256_of(const std::string& path) {
  auto [out, rc] = run("sha256sum '" + path + "'");
  EXPECT_EQ(rc, 0);
  EXPECT_GE(out.size(), 64u);
  return out.substr(0, 64);
}

// fls -r -d -p's deleted entries as the scan lists them: orphans, reused
// entries and volume labels left out.
std::size_t fls_deleted_entries(const std::string& image) {
  auto [out, rc] = run("fls -r -d -p '" + image + "'");
  EXPECT_EQ(rc, 0) << "fls failed";
  std::size_t n = 0;
  std::istringstream lines(out);
  const std::regex head(R"((\S)/(\S) (\* )?([0-9-]+)(\(realloc\))?)");
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find(":\t");
    if (tab == std::string::npos) continue;
    std::smatch m;
    const std::string h = line.substr(0, tab);
    const std::string p = line.substr(tab + 2);
    if (!std::regex_match(h, m, head) || !m[3].matched || m[5].matched) continue;
    if (p.starts_with("$OrphanFiles") || p.ends_with("(Volume Label Entry)")) continue;
    if (m[2] == "v" || m[2] == "V") continue;
    ++n;
  }
  return n;
}

// Shows come from the scan thread; the test waits for them.
class WaitingDisplay final : public kld::platform::NotificationDisplay {
 public:
  void show(std::string title, std::string body, std::function<bool()> still_wanted) override {
    std::lock_guard lock(mutex_);
    if (!still_wanted || still_wanted()) shown_.push_back({std::move(title), std::move(body)});
    ++calls_;
    wake_.notify_all();
  }
  void remove() override {}
  std::vector<std::pair<std::string, std::string>> wait_for_show() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return calls_ > 0; });
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::pair<std::string, std::string>> shown_;
  int calls_ = 0;
};

struct Folder {
  std::filesystem::path path;
  Folder() {
    char templ[] = "/tmp/kld-scan-flow-XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

TEST(ScanWorkerFixture, FatImageScansToCompletedSavedAndAnnounced) {
  const std::string image = fixture("fat16.img");
  ASSERT_TRUE(std::filesystem::exists(image)) << image;
  const std::string before = sha256_of(image);
  const std::size_t expected = fls_deleted_entries(image);
  ASSERT_GT(expected, 0u) << "fls lists nothing to compare with";

  Folder home;
  const std::string cache = (home.path / "cache").string();
  std::filesystem::create_directories(cache);
  // The cache folder is taken as a second disk, number 9001.
  static const auto topology = kld::platform::testing::FakeDiskTopology::parse(cache + "=9001");
  ASSERT_TRUE(topology);
  auto services = std::make_shared<ScanServices>(*system_scan_services());
  services->check_cache_location =
      [](const engine::DiskReservation& reservation,
         const std::string& folder) -> std::expected<void, std::string> {
    auto checked =
        engine::check_cache_location(engine::ids_of_optional_set(reservation), folder, *topology);
    if (!checked) return std::unexpected(checked.error().message());
    return {};
  };
  services->save.checks.destination_disk =
      [](const engine::SourceSpec&, const std::string&) -> std::expected<bool, std::string> {
    return false;
  };
  services->save.reserve_folder =
      [](const std::string&) -> std::expected<engine::DiskReservation, std::string> {
    return engine::DiskReservation{};
  };

  AppState app = app_state_new();
  auto spec = engine::open_raw_image_file(image);
  ASSERT_TRUE(spec) << spec.error();
  std::string source_id;
  {
    auto guard = lock_app(*app);
    app->autosave = true;
    app->cache_folder = cache;
    source_id = register_disk_image_source(*app, *spec).id;
  }
  auto display = std::make_shared<WaitingDisplay>();
  auto notifications = std::make_shared<CompletionNotifications>();
  std::expected<OperationTicket, std::string> ticket = std::unexpected(std::string());
  {
    auto guard = lock_app(*app);
    ticket = begin_source_operation(app, *app);
  }
  ASSERT_TRUE(ticket) << ticket.error();
  ScanRequest request;
  request.source_id = source_id;
  request.mode = "quick";
  auto started =
      start_scan_session(app, request, std::move(*ticket), {notifications, display}, services);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 1u);

  const auto shown = display->wait_for_show();
  engine::ScanState state;
  std::optional<std::string> saved_path;
  {
    auto guard = lock_app(*app);
    state = app->state;
    saved_path = app->session_file;
    EXPECT_EQ(app->scan_control, nullptr);
    EXPECT_FALSE(app_busy(*app));
  }
  EXPECT_EQ(state.state, "completed") << state.message;
  EXPECT_EQ(state.message, "Scan completed.");
  EXPECT_EQ(state.phase, "finished");
  EXPECT_EQ(state.progress, 1.0);
  EXPECT_EQ(state.found, expected);
  EXPECT_NE(state.bytes_read, "0");
  EXPECT_EQ(state.cache_state, engine::CacheState::Saved) << state.cache_status;
  ASSERT_TRUE(saved_path);
  EXPECT_TRUE(state.cache_status.starts_with("Cache saved: " + *saved_path + " \u00b7 "))
      << state.cache_status;
  EXPECT_EQ(std::filesystem::path(*saved_path).parent_path(), cache);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Scan completed");
  EXPECT_EQ(shown[0].second,
            std::to_string(expected) + " candidates found. Open Keldara for details.");

  // An independent reader of the saved file: the driver tool's reopen.
  const char* inspect = std::getenv("KLD_INSPECT");
  ASSERT_NE(inspect, nullptr);
  auto [out, rc] = run(std::string(inspect) + " session '" + *saved_path + "'");
  ASSERT_EQ(rc, 0) << out;
  const auto last = out.rfind("{\"session\":");
  ASSERT_NE(last, std::string::npos) << out;
  EXPECT_NE(out.find("\"rows\":" + std::to_string(expected) + ",", last), std::string::npos)
      << out.substr(last);
  EXPECT_NE(out.find("\"metadata_only\":false", last), std::string::npos) << out.substr(last);

  EXPECT_EQ(sha256_of(image), before);
}

}  // namespace
}  // namespace kld::app
