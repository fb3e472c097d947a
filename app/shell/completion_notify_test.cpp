/*
 * Tests the notification texts, their choice and cutting, and their delivery. Most cases use a
 * recording display that queues what it is given and runs the enabled checks when the test asks,
 * so settings can change between raising and showing. The record reader and the built-in document
 * are checked directly, the document also by Python's JSON parser. The last tests drive the real
 * notifier against a private session bus with a fake service, then against an address with no bus.
 * They change the process's bus address, so the bus or address must be set up before the notifier
 * is made.
 */
#include "app/shell/completion_notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/temp_dir_test_support.h"

namespace kld::app {
namespace {

using kld::platform::testing::TempDir;
using ::testing::HasSubstr;

// Records what would be shown, asking the enabled check when told to.
class RecordingDisplay final : public kld::platform::NotificationDisplay {
 public:
  struct Shown {
    std::string title;
    std::string body;
  };
  // Only queues the texts with their check; calling the check here would hide a switch-off that
  // comes later.
  void show(std::string title, std::string body, std::function<bool()> still_wanted) override {
    pending_.push_back({{std::move(title), std::move(body)}, std::move(still_wanted)});
  }
  void remove() override { ++removed; }
  // What the display thread would show now.
  std::vector<Shown> deliver() {
    std::vector<Shown> out;
    // Runs the queued checks now. They refer to the test's settings object, which must still be
    // alive.
    for (auto& [shown, wanted] : pending_)
      if (wanted()) out.push_back(shown);
    // A second call returns only what was raised since this one.
    pending_.clear();
    return out;
  }
  int removed = 0;

 private:
  std::vector<std::pair<Shown, std::function<bool()>>> pending_;
};

// The code must be in the table: the result of the lookup is dereferenced without a check.
const Messages& texts_of(std::string_view code) {
  return notification_translations().find(code)->second;
}

TEST(CompletionNotify, AScanEndingShowsTheChosenLanguagesTexts) {
  CompletionNotifications settings;
  RecordingDisplay display;
  apply_notification_settings(settings, display, true, "fr");
  EXPECT_EQ(settings.language, 4u);
  format_completion_message(settings, display, "completed", 3, false);
  const auto shown = display.deliver();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Analyse terminée");
  EXPECT_EQ(shown[0].body, "3 candidats trouvés. Ouvrez Keldara pour plus de détails.");
  EXPECT_EQ(display.removed, 0);

  // Setting "fr" first puts the index at 4, so the 0 expected afterwards proves that the unknown
  // code was stored as English and not ignored. The codes cover wrong case, an unknown language
  // and an empty string.
  for (const char* code : {"zh-hant", "xx", "EN", ""}) {
    apply_notification_settings(settings, display, true, "fr");
    apply_notification_settings(settings, display, true, code);
    EXPECT_EQ(settings.language, 0u) << code;
  }
  apply_notification_settings(settings, display, true, "zh-Hant");
  EXPECT_EQ(settings.language, 2u);
  apply_notification_settings(settings, display, true, std::nullopt);  // language kept
  EXPECT_EQ(settings.language, 2u);
  // Written straight to the field, because apply_notification_settings cannot store an index
  // outside the table.
  settings.language = 99;  // past the table: English
  EXPECT_EQ(notification_texts(settings).scan_completed, "Scan completed");
}

TEST(CompletionNotify, EachScanEndingHasItsTitle) {
  const Messages& en = texts_of("en");
  struct Case {
    const char* state;
    bool save_failed;
    const char* title;  // nullptr: nothing shown
    const char* body;
  };
  // A state without a title must show nothing, even when the save failed, as the "running" case
  // has it. The "partial" case shows the extra sentence about the cache.
  const Case cases[] = {
      {"completed", false, "Scan completed", "5 candidates found. Open Keldara for details."},
      {"partial", true, "Scan finished with warnings",
       "0 candidates found. Open Keldara for details. Cache was not saved."},
      {"limited", false, "Scan reached its limit", "7 candidates found. Open Keldara for details."},
      {"failed", false, "Scan failed", "7 candidates found. Open Keldara for details."},
      {"cancelled", false, nullptr, nullptr},
      {"running", true, nullptr, nullptr},
  };
  EXPECT_EQ(en.cache_failed, "Cache was not saved.");
  for (const auto& c : cases) {
    // Fresh settings per case: the expected texts rely on a new object being enabled and set to
    // English.
    CompletionNotifications settings;
    RecordingDisplay display;
    // The partial scan has 0 found, so a count of zero is still written out in the body.
    const std::uint64_t found = std::string_view(c.state) == "completed" ? 5
                                : std::string_view(c.state) == "partial" ? 0
                                                                         : 7;
    format_completion_message(settings, display, c.state, found, c.save_failed);
    const auto shown = display.deliver();
    if (c.title == nullptr) {
      EXPECT_TRUE(shown.empty()) << c.state;
      continue;
    }
    ASSERT_EQ(shown.size(), 1u) << c.state;
    EXPECT_EQ(shown[0].title, c.title);
    EXPECT_EQ(shown[0].body, c.body);
  }
}

TEST(CompletionNotify, ARecoveryWithFailuresWarnsAndCountsThem) {
  CompletionNotifications settings;
  RecordingDisplay display;
  engine::RecoverySummary summary;
  summary.written = 10;
  summary.jpeg_written = 2;
  // A skipped file is not a failure: the first title below stays "Recovery completed".
  summary.skipped = 1;
  notify_recovery_summary(settings, display, summary);
  // The summary is changed step by step. Here a failed JPEG alone, 0 + 1, is enough for the
  // warning title and is counted in the body.
  summary.jpeg_failed = 1;
  notify_recovery_summary(settings, display, summary);
  // Added to the jpeg_failed of 1 this would wrap to 0; the body must show the largest value
  // instead.
  summary.failed = std::numeric_limits<std::uint64_t>::max();
  notify_recovery_summary(settings, display, summary);
  notify_recovery_finished(settings, display);
  const auto shown = display.deliver();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].title, "Recovery completed");
  EXPECT_EQ(shown[0].body,
            "10 written, 2 JPEGs, 1 skipped, 0 partial, 0 failed. See recovery report.");
  EXPECT_EQ(shown[1].title, "Recovery finished with warnings");
  EXPECT_THAT(shown[1].body, HasSubstr(", 1 failed."));
  EXPECT_THAT(shown[2].body, HasSubstr(", 18446744073709551615 failed."));
  EXPECT_EQ(shown[3].title, "Recovery completed");
  EXPECT_EQ(shown[3].body, "Recovered image is ready.");
}

TEST(CompletionNotify, TextsAreCutToTheirFieldsAtCharacterBoundaries) {
  CompletionNotifications settings;
  RecordingDisplay display;
  std::string astral;
  // 200 characters of two units each make 400 units, well past the 256 of the body field.
  for (int i = 0; i < 200; ++i) astral += "\xF0\x9F\x98\x80";  // U+1F600
  notify_if_enabled(settings, display, std::string(70, 't'), astral);
  const auto shown = display.deliver();
  ASSERT_EQ(shown.size(), 1u);
  // 64 units less the one kept for the zero.
  EXPECT_EQ(shown[0].title, std::string(63, 't'));
  // 127 pairs take 254 units. One more would make 256 and leave no room for the zero, so one
  // further unit stays unused; back in UTF-8 each character has four bytes.
  EXPECT_EQ(shown[0].body.size(), 127u * 4);

  std::array<std::uint16_t, 4> field{};
  EXPECT_EQ(copy_to_utf16_field(field, "ab\xF0\x9F\x98\x80"), 2u);  // the pair would fill the zero
  EXPECT_EQ(field, (std::array<std::uint16_t, 4>{'a', 'b', 0, 0}));
  std::array<std::uint16_t, 5> wide{};
  // With five units the pair fits, 2 + 2 < 5, and then the "z" is left out, because 4 + 1 would
  // reach the end.
  EXPECT_EQ(copy_to_utf16_field(wide, "ab\xF0\x9F\x98\x80z"), 4u);
  EXPECT_EQ(wide, (std::array<std::uint16_t, 5>{'a', 'b', 0xD83D, 0xDE00, 0}));
}

TEST(CompletionNotify, SwitchingOffRemovesTheNotificationAndSilencesWhatIsQueued) {
  CompletionNotifications settings;
  RecordingDisplay display;
  // Raised while enabled, so it is already queued when the switch-off comes; only the display's
  // later check can stop it.
  format_completion_message(settings, display, "completed", 1, false);
  apply_notification_settings(settings, display, false, std::nullopt);
  EXPECT_EQ(display.removed, 1);
  EXPECT_TRUE(display.deliver().empty());  // raised while on, shown after the switch-off: nothing
  // This one stops at the first check and never reaches the display.
  notify_recovery_finished(settings, display);
  EXPECT_TRUE(display.deliver().empty());
}

TEST(MessagesKeys, TheTenKeysInOrderAndNoOther) {
  const char* keys[] = {"scan_completed", "scan_warning", "scan_limited",       "scan_failed",
                        "scan_body",      "cache_failed", "recovery_completed", "recovery_warning",
                        "image_ready",    "recovery_body"};
  // Ties the positions to the declaration order, which the array form depends on.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(visit_messages_field(keys[i]), i) << keys[i];
  // Keys match exactly: a capital letter, an empty key or a trailing space all give 10, the value
  // for no field.
  for (const char* other : {"Scan_body", "", "scan_body ", "found"})
    EXPECT_EQ(visit_messages_field(other), 10u) << other;
}

TEST(MessagesKeys, ReadsTheObjectAndArrayForms) {
  const std::string ten = R"(["a","b","c","d","e","f","g","h","i","j"])";
  engine::JsonReader array(ten);
  auto m = read_messages(array);
  ASSERT_TRUE(m);
  // The first and last elements land in the first and last members, so the positions are not
  // shifted.
  EXPECT_EQ(m->scan_completed, "a");
  EXPECT_EQ(m->recovery_body, "j");
  struct Case {
    std::string text;
    const char* error;
  };
  // One element too few, one too many, a wrong type in the last place, a missing key, a repeated
  // key, and a value that is neither object nor array.
  const Case bad[] = {
      {R"(["a","b","c","d","e","f","g","h","i"])", "struct Messages with 10 elements"},
      {R"(["a","b","c","d","e","f","g","h","i","j","k"])", "struct Messages with 10 elements"},
      {R"(["a","b","c","d","e","f","g","h","i",1])", "string"},
      {R"({"scan_completed":"a"})", "missing field"},
      {R"({"scan_completed":"a","scan_completed":"b"})", "duplicate field `scan_completed`"},
      {"3", "struct Messages"},
  };
  for (const auto& c : bad) {
    engine::JsonReader r(c.text);
    auto got = read_messages(r);
    ASSERT_FALSE(got) << c.text;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.text;
  }
}

TEST(MessagesKeys, EveryLanguageHasItsTenTextsWithThePlaceholders) {
  // The built-in document is the source file, byte for byte.
  std::ifstream in(KLD_NOTIFICATION_TEXTS_JSON, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  // Compared as raw bytes, so even a changed line ending in the built-in copy would fail.
  EXPECT_EQ(file.str(), notification_texts_document());
  // python's json agrees on the languages, their order and the keys.
  const std::string check =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
      "codes=sys.argv[2].split(\",\"); assert list(d)==codes, list(d); "
      "assert all(len(v)==10 and all(isinstance(t,str) and t for t in v.values()) "
      "for v in d.values())' " KLD_NOTIFICATION_TEXTS_JSON
      " "
      "en,vi,zh-Hant,th,fr,ja,ko,it,de,nl,sv,nb,da,es,hi,id";
  // A failed assert makes Python exit with a nonzero status, which comes back through the shell.
  EXPECT_EQ(std::system(check.c_str()), 0);

  const auto& table = notification_translations();
  // Together with the lookups below this rules out extra languages: 16 entries, and the 16 listed
  // codes are all found.
  ASSERT_EQ(table.size(), 16u);
  for (const auto code : NOTIFICATION_LANGUAGES) {
    auto it = table.find(code);
    ASSERT_NE(it, table.end()) << code;
    const Messages& m = it->second;
    EXPECT_THAT(m.scan_body, HasSubstr("{found}")) << code;
    EXPECT_THAT(m.scan_body, HasSubstr("Keldara")) << code;
    for (const char* p : {"{written}", "{jpeg}", "{skipped}", "{partial}", "{failed}"})
      EXPECT_THAT(m.recovery_body, HasSubstr(p)) << code << " " << p;
    for (const std::string* t :
         {&m.scan_completed, &m.scan_warning, &m.scan_limited, &m.scan_failed, &m.cache_failed,
          &m.recovery_completed, &m.recovery_warning, &m.image_ready})
      EXPECT_FALSE(t->empty()) << code;
    if (code != "en") {
      // Compares whole records, so a language may share single texts with English but may not be a
      // plain copy of it.
      EXPECT_NE(m, texts_of("en")) << code;
    }
  }
}

// A private session bus with the fake notification service on it; both
// processes are ended by their ids.
class FakeNotificationBus {
 public:
  // Starts the bus, then the fake service on it. Any step that fails returns early and leaves the
  // ids at 0; the test learns of it from ready().
  FakeNotificationBus(const TempDir& dir, bool hold) : dir_(dir) {
    FILE* p =
        ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    if (p == nullptr) return;
    char address[1024] = {0};
    char pid[64] = {0};
    // The daemon forks into the background after printing, and its output is read in the order
    // address, then id.
    const bool read = std::fgets(address, sizeof address, p) && std::fgets(pid, sizeof pid, p);
    ::pclose(p);
    if (!read) return;
    std::string a(address);
    // Drops the newline that fgets keeps, which would otherwise become part of the address.
    a.pop_back();
    bus_pid_ = std::atoi(pid);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
    // Debian's interpreter: python3-dbus and python3-gi are installed for it.
    const std::string command =
        "/usr/bin/python3 " KLD_FAKE_NOTIFY_SERVER " --log " + dir / "log" + " --ready " +
        dir / "ready" + (hold ? " --hold " + dir / "raised" : std::string()) + " >/dev/null 2>" +
        dir / "server.err" + " & echo $! > " + dir / "server.pid";
    // The service runs in the background, so a zero status says only that the shell launched it.
    // The wait for the ready file, up to 3000 x 10 ms or about 30 seconds, shows whether it came
    // up.
    if (std::system(command.c_str()) != 0) return;
    // Waits for the service to own its name; a server that never comes
    // fails the test below.
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir / "ready"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Written by the shell's echo; if the file cannot be read the id stays 0 and the destructor
    // skips it.
    std::ifstream(dir / "server.pid") >> server_pid_;
  }
  ~FakeNotificationBus() {
    // The test for > 0 matters: kill with id 0 would signal the test's own process group. The
    // service is signalled before the bus it is connected to.
    if (server_pid_ > 0) ::kill(server_pid_, SIGTERM);
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }
  bool ready() const { return bus_pid_ > 0 && std::filesystem::exists(dir_ / "ready"); }

  // The logged calls, one "call|app|replaces|summary|body|id|held|image" line each.
  std::string calls() const {
    // One JSON object per line of the log. A key that a call does not have prints as None, which
    // the expected strings below contain.
    const std::string py =
        "python3 -c 'import json,sys\n"
        "for l in open(sys.argv[1], encoding=\"utf-8\"):\n"
        "  d=json.loads(l); print(\"|\".join(str(d.get(k)) for k in "
        "(\"call\",\"app_name\",\"replaces_id\",\"summary\",\"body\",\"id\",\"held\",\"image\")))'"
        " " +
        dir_ / "log";
    std::string out;
    FILE* p = ::popen(py.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p != nullptr) {
      // A nonzero status means the script failed, for example on a broken log line, so a partial
      // result does not pass unnoticed.
      EXPECT_EQ(::pclose(p), 0);
    }
    return out;
  }

 private:
  // Held by reference: the tests declare the directory before the bus, so it is destroyed after
  // it.
  const TempDir& dir_;
  int bus_pid_ = 0;
  int server_pid_ = 0;
};

TEST(CompletionNotify, TheDesktopServiceSeesOneNotificationReplacedThenClosed) {
  TempDir dir;
  // With hold set, the service holds back its answer until the file "raised" exists. If raising
  // waited for the answer, the test would hang before it could create that file.
  FakeNotificationBus bus(dir, true);
  ASSERT_TRUE(bus.ready()) << "no session bus or fake notification service";
  CompletionNotifications settings;
  {
    kld::platform::DesktopNotifier notifier;
    format_completion_message(settings, notifier, "completed", 5, false);
    // Raising did not wait: the service answers only once this file exists.
    std::ofstream(dir / "raised") << "1";
    // Lets the first call finish, so its id 1 is known when the second is raised and can be given
    // as the one to replace.
    notifier.wait_idle();
    format_completion_message(settings, notifier, "partial", 6, false);
    notifier.wait_idle();
    // Removal reaches the service as CloseNotification with the same id 1.
    apply_notification_settings(settings, notifier, false, std::nullopt);
    notifier.wait_idle();
  }
  std::istringstream lines(bus.calls());
  std::vector<std::string> calls;
  for (std::string l; std::getline(lines, l);) calls.push_back(l);
  // Fatal, because the lines below index the three calls. The bus log is printed on failure.
  ASSERT_EQ(calls.size(), 3u) << bus.calls();
  EXPECT_EQ(calls[0],
            "Notify|Keldara|0|Scan completed|5 candidates found. Open Keldara for details.|1|"
            "held-released|None");
  EXPECT_EQ(calls[1],
            "Notify|Keldara|1|Scan finished with warnings|6 candidates found. Open Keldara for "
            "details.|1|held-released|None");
  EXPECT_EQ(calls[2], "CloseNotification|None|None|None|None|1|None|None");
}

// The program's icon rides on the first notification and on the ones that
// replace it; a picture that is no PNG is left out, the texts still shown.
TEST(CompletionNotify, TheNotificationsCarryTheProgramsPicture) {
  std::ifstream in(KLD_APP_ICON_PNG, std::ios::binary);
  const std::string icon((std::istreambuf_iterator<char>(in)), {});
  // An empty icon would make the first case test nothing useful, so a wrong path stops the test
  // here.
  ASSERT_FALSE(icon.empty()) << KLD_APP_ICON_PNG;
  const struct {
    std::string picture;
    const char* image;
  } cases[] = {{icon, "128x128"}, {"not a picture", "None"}};
  for (const auto& c : cases) {
    // A new directory and bus for each picture, so the log holds the calls of this case alone.
    TempDir dir;
    FakeNotificationBus bus(dir, false);
    ASSERT_TRUE(bus.ready()) << "no session bus or fake notification service";
    CompletionNotifications settings;
    {
      // The picture is passed as pointer and length; the string belongs to cases, which outlives
      // the notifier.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.picture.data());
      kld::platform::DesktopNotifier notifier("Keldara", {bytes, c.picture.size()}, 128);
      format_completion_message(settings, notifier, "completed", 5, false);
      notifier.wait_idle();
      format_completion_message(settings, notifier, "partial", 6, false);
      notifier.wait_idle();
    }
    std::istringstream lines(bus.calls());
    std::vector<std::string> calls;
    for (std::string l; std::getline(lines, l);) calls.push_back(l);
    ASSERT_EQ(calls.size(), 2u) << bus.calls();
    for (const auto& call : calls) {
      EXPECT_TRUE(call.starts_with("Notify|Keldara|")) << call;
      // The image is the last field of a logged line, and the leading bar makes the whole field
      // match, not just its end. Both calls are checked, the first and its replacement.
      EXPECT_TRUE(call.ends_with(std::string("|") + c.image)) << call;
    }
  }
}

TEST(CompletionNotify, WithoutAServiceOneLineGoesToStandardError) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kld-no-bus", 1);
  CompletionNotifications settings;
  ::testing::internal::CaptureStderr();
  {
    kld::platform::DesktopNotifier notifier;
    format_completion_message(settings, notifier, "completed", 5, false);
    // The failure has to be written before the captured output is taken.
    notifier.wait_idle();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Desktop notification failed\n"));
  // First and last occurrence are the same, so the message was printed exactly once.
  EXPECT_EQ(err.find("Desktop notification failed"), err.rfind("Desktop notification failed"));
}

}  // namespace
}  // namespace kld::app
