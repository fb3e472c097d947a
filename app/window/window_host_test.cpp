// The window with a real display (run under xvfb-run): the embedded page,
// its policy, the command bridge and the window operations.
#include "app/window/window_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/window/app_icon.h"
#include "app/window/run_app.h"
#include "app/window/window_shell_host.h"

// The toolkit's libraries have no frame pointers: the fast unwinder stops in
// them and leaves stacks the suppressions below cannot tell apart.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

// The toolkit's libraries keep their font, accessibility-bus and script
// engine caches until the process ends; only those are not leaks here.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace kld::window {
namespace {

namespace fs = std::filesystem;

void spin_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// spin_until with a deadline: false when `done` did not come true within
// `seconds` (a page that never comes back fails instead of hanging).
bool spin_until_within(const std::function<bool()>& done, int seconds = 120) {
  const gint64 end = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
  }
  return true;
}

// Serves the main loop for a while: WebKit's processes answer through it.
void spin_main_loop_for_ms(int ms) {
  const gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
  while (g_get_monotonic_time() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
  }
}

struct JsResult {
  bool ok = false;
  std::string text;  // the value as JSON, or the error's message
};

// Runs an async function body in the page and waits for its outcome.
JsResult js(WebKitWebView* view, const std::string& body) {
  struct Wait {
    bool done = false;
    JsResult result;
  } wait;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          w->result = {false, error != nullptr ? error->message : "no value"};
          if (error != nullptr) g_error_free(error);
        } else {
          gchar* json = jsc_value_to_json(value, 0);
          w->result = {true, json != nullptr ? json : "undefined"};
          g_free(json);
          g_object_unref(value);
        }
        w->done = true;
      },
      &wait);
  spin_until([&] { return wait.done; });
  return wait.result;
}

// The page posting one message to a handler; "resolved:" or "rejected:" and
// what came back.
std::string post(WebKitWebView* view, const std::string& handler, const std::string& message) {
  const auto r =
      js(view, "try { const v = await window.webkit.messageHandlers." + handler + ".postMessage(" +
                   message +
                   "); return 'resolved:' + v; } catch (e) { return 'rejected:' + e.message; }");
  EXPECT_TRUE(r.ok) << r.text;
  if (r.text.size() < 2) return r.text;
  return r.text.substr(1, r.text.size() - 2);  // a JSON string without its quotes
}

// A dispatcher the tests script: echo answers its arguments from another
// thread, fail answers an error, hold keeps the reply for the test, drop
// loses it, twice answers two times; the source list is empty.
class FakeDispatcher : public CommandDispatcher {
 public:
  void dispatch(std::string name, std::string args_json, ReplyFn reply) override {
    {
      std::lock_guard lock(mutex);
      calls.emplace_back(name, args_json);
    }
    if (name == "echo") {
      std::thread([reply = std::move(reply), args_json] { reply(args_json); }).detach();
    } else if (name == "fail") {
      reply(std::unexpected(std::string("It failed")));
    } else if (name == "hold") {
      held = std::move(reply);
    } else if (name == "twice") {
      reply(std::string("1"));
      reply(std::string("2"));
    } else if (name == "list_sources") {
      reply(std::string("[]"));  // the page's start-up shows no failure of its own
    } else if (name == "close_when_idle" && on_close) {
      on_close();
      reply(std::string("true"));
    } else if (name != "drop") {
      reply(std::string("null"));
    }
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& c : calls) n += c.first == name;
    return n;
  }
  std::size_t total() {
    std::lock_guard lock(mutex);
    return calls.size();
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
  ReplyFn held;
  std::function<void()> on_close;
};

class ShellWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr))
        << "no display: run these tests under xvfb-run -a";
  }

  void SetUp() override {
    char pattern[] = "/tmp/kld-window-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    data_dir = pattern;
  }
  void TearDown() override {
    host.reset();
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }

  // Opens the window and waits for the page to be drawn: its start-up
  // command has come through the bridge.
  void open(WindowOptions options = {}, CommandDispatcher* with = nullptr) {
    if (options.data_dir.empty()) options.data_dir = data_dir / "webview";
    if (options.cache_dir.empty()) options.cache_dir = data_dir / "cache";
    auto created = WindowHost::create(context, files, with != nullptr ? *with : dispatcher,
                                      std::move(options));
    ASSERT_TRUE(created) << created.error();
    host = std::move(*created);
    host->show();
    wait_for_load();
    if (with == nullptr) spin_until([&] { return dispatcher.count("get_scan_state") > 0; });
  }

  void wait_for_load() {
    bool finished = false;
    const gulong id =
        g_signal_connect(host->web_view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                           if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &finished);
    EXPECT_TRUE(spin_until_within([&] { return finished; })) << "the page did not load";
    g_signal_handler_disconnect(host->web_view(), id);
  }

  std::string uri() const { return webkit_web_view_get_uri(host->web_view()); }

  ApplicationContext context;
  EmbeddedFiles files;
  FakeDispatcher dispatcher;
  fs::path data_dir;
  std::unique_ptr<WindowHost> host;
};

TEST_F(ShellWindow, CommandsMakeTheRoundTripAndErrorsReject) {
  open();
  EXPECT_EQ(uri(), "kld://app/");
  // The reply is the dispatcher's text, which the page parses. (The order
  // of an object's members is the page's engine's to keep, not the bridge's:
  // the arguments hold one member.)
  const auto r = js(host->web_view(),
                    "const text = await window.webkit.messageHandlers.kld.postMessage("
                    "{cmd: 'echo', args: {a: [1, 'x', {c: null}]}});"
                    "const o = JSON.parse(text);"
                    "return [text, o.a[1] === 'x' && o.a[2].c === null];");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"(["{\"a\":[1,\"x\",{\"c\":null}]}",true])");
  {
    std::lock_guard lock(dispatcher.mutex);
    EXPECT_EQ(dispatcher.calls.back(),
              (std::pair<std::string, std::string>{"echo", R"({"a":[1,"x",{"c":null}]})"}));
  }
  EXPECT_EQ(post(host->web_view(), "kld", "{cmd: 'fail', args: {}}"), "rejected:It failed");
  EXPECT_EQ(post(host->web_view(), "kld", "{cmd: 'drop', args: {}}"),
            "rejected:The command ended without a reply");
  EXPECT_EQ(post(host->web_view(), "kld", "{cmd: 'twice', args: {}}"), "resolved:1");

  const std::size_t before = dispatcher.total();
  for (const char* bad :
       {"'echo'", "null", "[1]", "{cmd: 5, args: {}}", "{cmd: 'echo'}", "{cmd: 'echo', args: [1]}",
        "{cmd: 'echo', args: null}", "{args: {}}", "{cmd: 'echo', args: 'x'}"}) {
    EXPECT_EQ(post(host->web_view(), "kld", bad), "rejected:Invalid command message") << bad;
  }
  EXPECT_EQ(dispatcher.total(), before) << "an invalid message ran a command";
}

// The desktop gets the program's icon in each size of the list, with its
// transparent corners; the pickers and boxes the window opens get it too.
TEST_F(ShellWindow, TheWindowOffersTheProgramsIconInEverySize) {
  open();
  std::vector<int> sizes;
  GList* icons = gtk_window_get_icon_list(host->gtk_window());
  for (GList* i = icons; i != nullptr; i = i->next) {
    auto* icon = GDK_PIXBUF(i->data);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    sizes.push_back(gdk_pixbuf_get_width(icon));
  }
  g_list_free(icons);
  EXPECT_EQ(sizes, std::vector<int>(APP_ICON_SIZES.begin(), APP_ICON_SIZES.end()));
  GList* defaults = gtk_window_get_default_icon_list();
  EXPECT_EQ(g_list_length(defaults), APP_ICON_SIZES.size());
  g_list_free(defaults);
}

// A dispatcher that answers every command with an error naming it.
class RefusingDispatcher final : public CommandDispatcher {
 public:
  void dispatch(std::string name, std::string /*args_json*/, ReplyFn reply) override {
    reply(std::unexpected("Command " + name + " is not available in this build"));
  }
};

TEST_F(ShellWindow, ARefusingDispatcherRejectsEveryCommandByName) {
  RefusingDispatcher refusing;
  open({}, &refusing);
  EXPECT_EQ(post(host->web_view(), "kld", "{cmd: 'list_sources', args: {}}"),
            "rejected:Command list_sources is not available in this build");
  // The page shows the title bar's product name, and the first start-up
  // command's refusal on its message line.
  spin_until([&] {
    return js(host->web_view(), "return document.querySelector('.kld-message-text') !== null;")
               .text == "true";
  });
  EXPECT_EQ(js(host->web_view(), "return document.querySelector('.kld-product').textContent;").text,
            "\"Keldara\"");
  EXPECT_EQ(
      js(host->web_view(), "return document.querySelector('.kld-message-text').textContent;").text,
      "\"Command list_sources is not available in this build\"");
  EXPECT_EQ(js(host->web_view(), "return document.title;").text, "\"Keldara\"");
}

TEST_F(ShellWindow, AReplyAfterAReloadIsHarmless) {
  open();
  js(host->web_view(),
     "window.webkit.messageHandlers.kld.postMessage({cmd: 'hold', args: {}}); return 0;");
  spin_until([&] { return static_cast<bool>(dispatcher.held); });
  webkit_web_view_reload(host->web_view());
  wait_for_load();
  dispatcher.held(std::string("\"late\""));
  dispatcher.held = nullptr;
  EXPECT_EQ(uri(), "kld://app/");
  EXPECT_EQ(post(host->web_view(), "kld", "{cmd: 'echo', args: {n: 2}}"), R"(resolved:{\"n\":2})");
}

TEST_F(ShellWindow, ThePolicyBlocksInlineScriptsAndConnections) {
  open();
  const auto inline_script = js(host->web_view(), R"(
    // The report is a task of its own, queued when the script is refused:
    // wait for it, and give up (an empty directive) only after a long while.
    const violated = new Promise((r) =>
      document.addEventListener('securitypolicyviolation', (e) => r(e.violatedDirective), {once: true}));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.append(s);
    const directive = await Promise.race([violated, new Promise((r) => setTimeout(() => r(''), 60000))]);
    return [window.__inlineRan === true, directive];)");
  ASSERT_TRUE(inline_script.ok) << inline_script.text;
  EXPECT_EQ(inline_script.text.substr(0, 7), "[false,") << inline_script.text;
  EXPECT_NE(inline_script.text.find("script-src"), std::string::npos) << inline_script.text;

  for (const char* target :
       {"/index.html", "kld://app/favicon.png", "http://127.0.0.1:9/", "data:text/plain,x"}) {
    const auto r =
        js(host->web_view(), std::string("try { await fetch('") + target +
                                 "'); return 'fetched'; } catch (e) { return 'blocked'; }");
    EXPECT_EQ(r.text, "\"blocked\"") << target;
  }
  // Pictures from data: addresses are allowed.
  const auto image = js(host->web_view(), R"(
    const img = new Image();
    img.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
    await img.decode();
    return img.naturalWidth;)");
  EXPECT_EQ(image.text, "1") << image.text;
}

TEST_F(ShellWindow, EveryNavigationButTheFirstLoadIsRefused) {
  open();
  const char* targets[] = {"http://127.0.0.1:9/", "about:blank", "file:///etc/hostname",
                           "kld://app/other"};
  // Asked for by the page: WebKit refuses some of these itself, the window
  // the rest. The page's next message travels behind any navigation request
  // it made, so once its answer is back every such request has been decided.
  for (const char* target : targets) {
    const auto r =
        js(host->web_view(), std::string("location.href = '") + target + "';" +
                                 "await new Promise((r) => setTimeout(r, 0));"
                                 "await new Promise((r) => setTimeout(r, 0));"
                                 "return await window.webkit.messageHandlers.kld.postMessage("
                                 "{cmd: 'echo', args: {}});");
    EXPECT_EQ(r.text, "\"{}\"") << target;
    EXPECT_EQ(uri(), "kld://app/") << target;
  }
  EXPECT_GE(host->refused_navigations(), 1u) << "kld://app/other reached the window's policy";
  // Asked for from outside the page (a dropped file is opened that way).
  for (const char* target : targets) {
    const auto before = host->refused_navigations();
    webkit_web_view_load_uri(host->web_view(), target);
    spin_until([&] { return host->refused_navigations() > before; });
    EXPECT_EQ(uri(), "kld://app/") << target;
  }
  // No second window either.
  EXPECT_EQ(js(host->web_view(), "return window.open('kld://app/') === null;").text, "true");
  // The page is still the program's and still answers.
  EXPECT_EQ(post(host->web_view(), "kld", "{cmd: 'echo', args: {}}"), "resolved:{}");
}

TEST_F(ShellWindow, OnlyTheEightWindowOperationsAreGranted) {
  std::vector<PickRequest> asked;
  std::vector<PickResult> answers{std::vector<std::string>{"/tmp/disk.E01"},
                                  std::vector<std::string>{"/a", "/b"}, std::nullopt};
  WindowOptions options;
  options.picker = [&](const PickRequest& request, PickDone done) {
    asked.push_back(request);
    done(answers.at(asked.size() - 1));
  };
  open(std::move(options));
  for (const char* op : {"window.close", "window.set_title", "window.hide", "dialog.message",
                         "dialog.save", "event.emit", "webview.print", ""}) {
    EXPECT_EQ(post(host->web_view(), "kldWindow", std::string("{op: '") + op + "', args: {}}"),
              "rejected:Window operation not permitted")
        << op;
  }
  EXPECT_EQ(post(host->web_view(), "kldWindow", "'window.minimize'"),
            "rejected:Window operation not permitted");
  EXPECT_EQ(post(host->web_view(), "kldWindow", "{op: 'window.is_maximized'}"), "resolved:false");
  const std::string listened =
      post(host->web_view(), "kldWindow", "{op: 'event.listen', args: {event: 'x'}}");
  EXPECT_TRUE(listened.starts_with("resolved:")) << listened;
  EXPECT_EQ(
      post(host->web_view(), "kldWindow", "{op: 'event.unlisten', args: {event: 'x', id: 1}}"),
      "resolved:null");

  EXPECT_EQ(post(host->web_view(), "kldWindow",
                 "{op: 'dialog.open', args: {title: 'Open image', filters: [{name: 'Images', "
                 "extensions: ['E01', 'vhdx']}]}}"),
            "resolved:\\\"/tmp/disk.E01\\\"");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Open image");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].extensions, (std::vector<std::string>{"E01", "vhdx"}));
  EXPECT_EQ(post(host->web_view(), "kldWindow", "{op: 'dialog.open', args: {multiple: true}}"),
            R"(resolved:[\"/a\",\"/b\"])");
  EXPECT_TRUE(asked[1].multiple);
  EXPECT_EQ(post(host->web_view(), "kldWindow", "{op: 'dialog.open', args: {directory: true}}"),
            "resolved:null");
  EXPECT_TRUE(asked[2].directory);
}

// The message line's text, or "" while it shows none.
std::string message_line(WebKitWebView* view) {
  const auto r = js(view,
                    "const m = document.querySelector('.kld-message-text');"
                    "return m ? m.textContent : '';");
  return r.ok && r.text.size() >= 2 ? r.text.substr(1, r.text.size() - 2) : "";
}

// Ends the page's process and waits for the window to load the page again
// (or to give up on it); false when it does neither.
bool end_page_process(WindowHost& host) {
  const auto before = host.page_reloads();
  webkit_web_view_terminate_web_process(host.web_view());
  return spin_until_within([&] { return host.page_reloads() > before || host.page_halted(); });
}

TEST_F(ShellWindow, APageWhoseProcessEndsIsLoadedAgainAndSaysSo) {
  open();
  EXPECT_EQ(message_line(host->web_view()), "");
  const auto polled = dispatcher.count("get_scan_state");
  ASSERT_TRUE(end_page_process(*host));
  EXPECT_FALSE(host->page_halted());
  wait_for_load();
  // The new page starts as every page does: its first poll asks the program
  // for the state, and its message line says what happened.
  EXPECT_TRUE(spin_until_within([&] {
    return dispatcher.count("get_scan_state") > polled && !message_line(host->web_view()).empty();
  }));
  EXPECT_EQ(message_line(host->web_view()),
            "The window's page stopped unexpectedly and was reloaded.");
  EXPECT_EQ(host->page_reloads(), 1u);
  // The page is the program's own, at its own address, and its commands pass.
  EXPECT_EQ(uri(), "kld://app/");
  EXPECT_EQ(post(host->web_view(), "kld", "{cmd: 'echo', args: {n: 1}}"), R"(resolved:{\"n\":1})");
  // Nothing else was admitted for it: a navigation elsewhere is still refused.
  const auto refused = host->refused_navigations();
  webkit_web_view_load_uri(host->web_view(), "kld://app/?reloaded=1");
  spin_until([&] { return host->refused_navigations() > refused; });
  EXPECT_EQ(uri(), "kld://app/");
}

TEST_F(ShellWindow, APageThatEndsAtOnceTimeAfterTimeIsNotLoadedForever) {
  open();
  // Each new page ends at once: it is loaded again MAX_QUICK_RELOADS times,
  // then the window says so in place of the page.
  for (int i = 0; i < MAX_QUICK_RELOADS; ++i) {
    ASSERT_TRUE(end_page_process(*host)) << i;
    ASSERT_FALSE(host->page_halted()) << i;
    wait_for_load();
  }
  ASSERT_TRUE(end_page_process(*host));
  EXPECT_TRUE(host->page_halted());
  EXPECT_EQ(host->page_reloads(), static_cast<std::uint64_t>(MAX_QUICK_RELOADS));
  GtkWidget* shown = gtk_bin_get_child(GTK_BIN(host->gtk_window()));
  EXPECT_NE(shown, GTK_WIDGET(host->web_view()));
  // Its button loads the page once more, which says what happened.
  host->reload_halted_page();
  EXPECT_FALSE(host->page_halted());
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(host->gtk_window())), GTK_WIDGET(host->web_view()));
  wait_for_load();
  EXPECT_TRUE(spin_until_within([&] { return !message_line(host->web_view()).empty(); }));
  EXPECT_EQ(message_line(host->web_view()),
            "The window's page stopped unexpectedly and was reloaded.");
}

TEST(ShellWindowPainting, AGpuIsARenderNodeThePageMayOpen) {
  char pattern[] = "/tmp/kld-dri-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dri = pattern;
  EXPECT_FALSE(gpu_render_node_available(dri / "absent"));
  EXPECT_FALSE(gpu_render_node_available(dri));
  std::ofstream(dri / "card0").put('x');
  EXPECT_FALSE(gpu_render_node_available(dri)) << "a display node alone draws nothing";
  std::ofstream(dri / "renderD128").put('x');
  EXPECT_TRUE(gpu_render_node_available(dri));
  fs::remove_all(dri);
}

// These machines have no GPU: the page's layers are painted on the CPU,
// never by the GPU rasteriser on Mesa's software GL.
TEST_F(ShellWindow, WithoutAGpuThePageIsPaintedOnTheCpu) {
  open();
  EXPECT_EQ(WindowHost::software_rendering(), !gpu_render_node_available());
  if (!gpu_render_node_available()) {
    EXPECT_STREQ(g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
  }
}

TEST(ShellWindowPatterns, ExtensionsBecomeCaseBlindPatterns) {
  const std::pair<std::string_view, std::string_view> cases[] = {{"E01", "*.[eE]01"},
                                                                 {"vhdx", "*.[vV][hH][dD][xX]"},
                                                                 {"7z", "*.7[zZ]"},
                                                                 {"a[1]", "*.[aA][[]1[]]"}};
  for (const auto& [ext, pattern] : cases) EXPECT_EQ(case_blind_pattern(ext), pattern) << ext;
}

TEST_F(ShellWindow, TheWindowOpensAtItsSizeAndKeepsItsMinimum) {
  open();
  GtkWindow* window = host->gtk_window();
  EXPECT_FALSE(gtk_window_get_decorated(window));
  // Nothing can be dropped on the page.
  EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(host->web_view())), nullptr);
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 1440);
  EXPECT_EQ(height, 940);
  int configures = 0;
  g_signal_connect(window, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     ++*static_cast<int*>(data);
                     return FALSE;
                   }),
                   &configures);
  gtk_window_resize(window, 800, 600);
  spin_until([&] {
    gtk_window_get_size(window, &width, &height);
    return configures > 0 && width != 1440;
  });
  EXPECT_EQ(width, 980);
  EXPECT_EQ(height, 650);
  g_signal_handlers_disconnect_by_data(window, &configures);
}

// Asks the window to close, again every 100 ms until `done` (at most 20 s):
// the page hears the request only once its start-up has listened for it.
// A request that lands while the page's start-up commands are still in
// flight (the source list refreshing) rightly asks to confirm first: the
// attempt cancels that question and asks again.
bool close_until(WindowHost& host, const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (host.is_open()) gtk_window_close(host.gtk_window());
    spin_main_loop_for_ms(100);
    if (done()) return true;
    if (host.is_open()) {
      js(host.web_view(),
         "const b = document.querySelector('.kld-exit-panel .kld-button:not(.is-primary)');"
         "if (b) b.click(); return 0;");
    }
  }
  return false;
}

TEST_F(ShellWindow, ACloseRequestKeepsTheWindowAndTheIdlePageClosesIt) {
  bool destroyed = false;
  dispatcher.on_close = [&] { host->close(); };
  open();
  host->on_destroyed = [&] { destroyed = true; };
  // The page hears the request with busy false and asks to close when idle;
  // that command (here the fake's) closes the window.
  ASSERT_TRUE(close_until(*host, [&] { return dispatcher.count("close_when_idle") > 0; }));
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(host->is_open());
}

TEST_F(ShellWindow, WhileBusyTheCloseRequestSaysSoAndNothingCloses) {
  WindowOptions options;
  options.busy = [] { return true; };
  open(std::move(options));
  js(host->web_view(), R"(
    window.__heard = [];
    const deliver = window.__kldEvent;
    window.__kldEvent = (name, payload) => { window.__heard.push([name, payload]); deliver(name, payload); };
    return 0;)");
  std::string heard;
  ASSERT_TRUE(close_until(*host, [&] {
    heard = js(host->web_view(), "return window.__heard;").text;
    return heard != "[]";
  }));
  EXPECT_TRUE(heard.starts_with(R"([["kld-close-requested","true"])")) << heard;
  EXPECT_EQ(heard.find("false"), std::string::npos) << heard;
  EXPECT_TRUE(host->is_open());
  EXPECT_EQ(dispatcher.count("close_when_idle"), 0u);
}

// Whether any file under `dir` holds `text`, as bytes or as UTF-16LE (the
// storage's own form of a value).
bool stored_somewhere(const fs::path& dir, const std::string& text) {
  std::string wide;
  for (char c : text) {
    wide += c;
    wide += '\0';
  }
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ShellWindow, LocalStorageSurvivesTheWindow) {
  open();
  EXPECT_EQ(
      js(host->web_view(),
         "localStorage.setItem('kld-test', 'kept-value-7'); return crypto.randomUUID().length;")
          .text,
      "36");
  // Kept on disk in the window's own data folder. WebKit's storage process
  // writes behind the page: wait until the value is there before the window
  // goes, so the next view can only find it on disk.
  const fs::path stored = data_dir / "webview" / "localstorage";
  bool written = false;
  for (int attempt = 0; attempt < 120 && !written; ++attempt) {
    written = stored_somewhere(stored, "kept-value-7");
    if (!written) spin_main_loop_for_ms(250);
  }
  ASSERT_TRUE(written);
  host.reset();
  open();
  EXPECT_EQ(js(host->web_view(), "return localStorage.getItem('kld-test');").text,
            "\"kept-value-7\"");
}

// The message box on screen whose title is `title`, or none.
GtkDialog* open_box(const std::string& title) {
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* it = windows; it != nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    const char* t = gtk_window_get_title(window);
    if (GTK_IS_DIALOG(window) && t != nullptr && title == t &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = GTK_DIALOG(window);
    }
  }
  g_list_free(windows);
  return found;
}

TEST(ShellWindowHost, AResponseNamesItsButtonAndAClosedBoxNone) {
  const kld::app::QuestionBox box{"File exists", "text", {"Keep both", "Overwrite", "Skip"}};
  const std::vector<std::pair<int, kld::app::QuestionAnswer>> cases = {
      {0, "Keep both"}, {2, "Skip"}, {3, std::nullopt}, {GTK_RESPONSE_DELETE_EVENT, std::nullopt}};
  for (const auto& [response, answer] : cases) {
    EXPECT_EQ(question_response(box, response), answer) << response;
  }
}

TEST_F(ShellWindow, TheShellHostReachesThePageAndTheBoxesFromAnyThread) {
  bool destroyed = false;
  WindowShellHost shell;
  open();
  shell.attach(host.get());
  host->on_destroyed = [&] {
    destroyed = true;
    shell.attach(nullptr);
  };
  ASSERT_TRUE(shell.has_main_window());
  js(host->web_view(), R"(
    window.__heard = [];
    const deliver = window.__kldEvent;
    window.__kldEvent = (name, payload) => { window.__heard.push([name, payload]); deliver(name, payload); };
    return 0;)");
  // An event sent by a worker arrives on the main loop, in the page.
  bool sent = false;
  std::thread([&] { sent = shell.emit("kld-close-requested", "false"); }).join();
  EXPECT_TRUE(sent);
  std::string heard;
  spin_until([&] {
    heard = js(host->web_view(), "return window.__heard;").text;
    return heard != "[]";
  });
  EXPECT_EQ(heard, R"([["kld-close-requested","false"]])");

  // A question is answered once, with the pressed button's text.
  std::vector<kld::app::QuestionAnswer> answers;
  shell.show_question({"Overwrite?", "<b>a & b</b>", {"Keep both", "Overwrite", "Skip"}},
                      [&](kld::app::QuestionAnswer a) { answers.push_back(std::move(a)); });
  GtkDialog* box = nullptr;
  spin_until([&] { return (box = open_box("Overwrite?")) != nullptr; });
  gtk_dialog_response(box, 1);
  spin_main_loop_for_ms(50);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "Overwrite");
  EXPECT_EQ(open_box("Overwrite?"), nullptr);

  // A box still open when the window goes answers none; the window goes
  // when a worker asks for it.
  shell.show_question({"Second", "text", {"Keep both"}},
                      [&](kld::app::QuestionAnswer a) { answers.push_back(std::move(a)); });
  std::thread([&] { shell.destroy_main_window(); }).join();
  spin_until([&] { return destroyed; });
  spin_main_loop_for_ms(50);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::nullopt);
  EXPECT_FALSE(shell.has_main_window());
  // Without a window, events are refused and a picker answers none.
  EXPECT_FALSE(shell.emit("kld-close-requested", "false"));
  std::optional<std::string> picked = "unset";
  std::atomic<bool> answered{false};
  std::thread pick([&] {
    picked = shell.pick_file("Open");
    answered = true;
  });
  spin_until([&] { return answered.load(); });
  pick.join();
  EXPECT_EQ(picked, std::nullopt);
}

TEST(ShellWindowStart, CommandLineOptions) {
  auto plain = parse_run_options({});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->window.automation);
  EXPECT_FALSE(plain->window.dev_url);
  auto both = parse_run_options({"--automation", "--dev-url", "http://127.0.0.1:1420/"});
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->window.automation);
  EXPECT_EQ(both->window.dev_url, "http://127.0.0.1:1420/");
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--dev-url"}, {"--verbose"}, {"image.E01"}}) {
    EXPECT_FALSE(parse_run_options(bad)) << bad.front();
  }
}

TEST(ShellWindowStart, WithoutADisplayTheProgramFailsToStart) {
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " KLD_KELDARA " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(out.starts_with("Keldara failed to start: cannot open display")) << out;
}

}  // namespace
}  // namespace kld::window
