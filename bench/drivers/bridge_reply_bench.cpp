// Driver of bench/bridge_reply.sh (needs a display): the real window with a
// dispatcher whose "reply" command answers a JSON array text of about BYTES
// bytes. In the page, for each size: the median time from postMessage to the
// parsed object, and the median time of JSON.parse of the same text alone;
// one line per size "BYTES bridge_ms parse_ms elements sum", elements and
// sum read from the object each side parsed.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/window/app_context.h"
#include "app/window/embedded_files.h"
#include "app/window/window_host.h"

namespace {

using kld::window::CommandDispatcher;
using kld::window::ReplyFn;

// "[0,1,2,...]" of about `bytes` bytes.
std::string array_text(std::size_t bytes) {
  std::string text = "[";
  // The size is checked before an element is added, so the text can end up to eight bytes over.
  // For 10 bytes it grows 2, 4, 6, 8, 10 and stops at "[0,1,2,3,4", and the bracket makes 11. For
  // 0 or 1 the loop never runs and the text is "[]".
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i != 0) text += ',';
    // The modulo keeps an element at seven digits or fewer, however long the array grows.
    text += std::to_string(i % 1000003);
  }
  text += ']';
  return text;
}

// Texts are kept by requested size under the mutex, so dispatch may be entered from several
// threads. The answering threads hold their own copy and never touch the map.
class ReplyDispatcher final : public CommandDispatcher {
 public:
  void dispatch(std::string name, std::string args_json, ReplyFn reply) override {
    // Any other command the page sends is answered at once with JSON null, so its promise does not
    // stay pending.
    if (name != "reply") {
      reply(std::string("null"));
      return;
    }
    // Reads the number after the first colon: {"bytes":65536} gives 65536, as strtoull stops at
    // the brace. With no colon, npos + 1 wraps to 0 and parsing starts at the beginning of the
    // text.
    const std::size_t bytes =
        std::strtoull(args_json.c_str() + args_json.find(':') + 1, nullptr, 10);
    // Made once per size, outside the timed road; answered from another
    // thread, as the command pool does.
    std::string text;
    {
      std::lock_guard lock(mutex_);
      auto& made = texts_[bytes];
      // An empty string means the size is new, since array_text returns at least "[]".
      if (made.empty()) made = array_text(bytes);
      text = made;
    }
    // The detached thread owns both the reply and the text, so it needs nothing from dispatch's
    // frame once that returns. The lambda is mutable so that the text can be moved into the reply.
    std::thread([reply = std::move(reply), text = std::move(text)]() mutable {
      reply(std::move(text));
    }).detach();
  }

 private:
  std::mutex mutex_;
  std::map<std::size_t, std::string> texts_;
};

struct Wait {
  bool done = false;
  std::string text;
  bool ok = false;
};

// Makes the asynchronous call synchronous by running the default main context until the callback
// sets done. The callback writes into this stack frame, so the loop must not be left earlier. On
// failure the returned text is the error message and ok is false.
std::string run_js(WebKitWebView* view, const std::string& body, bool& ok) {
  Wait wait;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          w->text = error != nullptr ? error->message : "no value";
          if (error != nullptr) g_error_free(error);
        } else {
          gchar* s = jsc_value_to_string(value);
          w->text = s != nullptr ? s : "";
          w->ok = true;
          g_free(s);
          g_object_unref(value);
        }
        w->done = true;
      },
      &wait);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  ok = wait.ok;
  return wait.text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kld-bridge-reply-bench RUNS BYTES...\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/kld-bridge-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string data = pattern;
  const kld::window::ApplicationContext context;
  const kld::window::EmbeddedFiles files;
  ReplyDispatcher dispatcher;
  kld::window::WindowOptions options;
  options.data_dir = data + "/webview";
  options.cache_dir = data + "/cache";
  auto host = kld::window::WindowHost::create(context, files, dispatcher, std::move(options));
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().c_str());
    return 1;
  }
  (*host)->show();
  // Set by the load signal. The scripts below need the loaded page, so the main context is run
  // until then.
  bool finished = false;
  g_signal_connect((*host)->web_view(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                   }),
                   &finished);
  while (!finished) g_main_context_iteration(nullptr, TRUE);
  const std::string runs = argv[1];
  int status = 0;
  for (int i = 2; i < argc && status == 0; ++i) {
    const std::string bytes = argv[i];
    // Both arguments are pasted in as JavaScript source and must be plain numbers. Round 0 is run
    // but not recorded, which also keeps the building of the array out of the figures. With runs =
    // 10 there are 11 rounds and 10 samples, and the median is the sorted element at index 5, the
    // upper of the two middle ones.
    const std::string body =
        "const runs = " + runs + ", bytes = " + bytes +
        ";"
        "const median = (a) => a.sort((x, y) => x - y)[Math.floor(a.length / 2)];"
        "const bridge = [], parse = []; let text = '', viaBridge, alone;"
        "for (let r = 0; r <= runs; r++) {"
        "  const t0 = performance.now();"
        "  text = await window.webkit.messageHandlers.kld.postMessage({cmd: 'reply', args: "
        "{bytes}});"
        "  viaBridge = JSON.parse(text);"
        "  const t1 = performance.now();"
        "  alone = JSON.parse(text);"
        "  const t2 = performance.now();"
        "  if (r > 0) { bridge.push(t1 - t0); parse.push(t2 - t1); }"
        "}"
        "const sum = (a) => a.reduce((s, v) => (s + v) % 1000000007, 0);"
        "return [text.length, median(bridge).toFixed(3), median(parse).toFixed(3),"
        "        viaBridge.length, alone.length, sum(viaBridge), sum(alone)].join(' ');";
    bool ok = false;
    const std::string line = run_js((*host)->web_view(), body, ok);
    if (!ok) {
      std::fprintf(stderr, "the page failed: %s\n", line.c_str());
      status = 1;
    } else {
      std::printf("%s\n", line.c_str());
    }
  }
  // The window goes before its data and cache folders are deleted, and before the dispatcher it
  // was given goes out of scope.
  host->reset();
  std::string rm = "rm -rf '" + data + "'";
  if (std::system(rm.c_str()) != 0) status = 1;
  return status;
}
