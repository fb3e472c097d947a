/*
 * Runs the program's GTK window around one WebKit view, serves the page's files through a custom
 * URI scheme, and carries messages between page and program. create wires the signals to static
 * handlers that forward to the host's methods; show then starts the first load, which
 * on_decide_policy admits. Page messages arrive on two channels, commands for the dispatcher and
 * window operations, and both consult page_is_own. Answers that may come from another thread
 * return to the main loop through post_task. When the page's process ends, the host reloads it or,
 * after repeated quick ends, shows a message instead.
 */
#include "app/window/window_host.h"

#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/window/app_icon.h"

namespace kld::window {

namespace {

constexpr int RESIZE_EDGE = 6;  // px of the window's edge that resize it
constexpr std::string_view INVALID_COMMAND = "Invalid command message";
// A picker's filters and their extensions are a handful; a sparse array of
// a huge length is not walked.
constexpr guint MAX_LIST = 256;
constexpr std::string_view NOT_OWN_PAGE = "Commands are accepted only from the program's page";
// Read by WebKit's web process: "1" paints layers on the CPU.
constexpr const char* CPU_RENDERING_VARIABLE = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The program's icon in every size of the window's list, or null when the
// built-in picture cannot be read (the window then goes without one).
GList* app_icon_list() {
  // The loader owns the full-size picture, so it is released only after the scaled copies are
  // made. Each copy is a reference of its own, which the caller frees together with the list.
  const auto png = app_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  // Close runs even when the write failed, because a loader has to be closed before its last
  // reference goes.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* full = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GList* icons = nullptr;
  if (full != nullptr) {
    for (const int size : APP_ICON_SIZES) {
      if (GdkPixbuf* one = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER))
        icons = g_list_append(icons, one);
    }
  }
  g_object_unref(loader);
  return icons;
}

// GLib calls this with the heap-held callable. Returning G_SOURCE_REMOVE makes it run once, after
// which GLib calls delete_task for the same pointer; freeing it here as well would free it twice.
template <typename F>
gboolean run_task(gpointer data) {
  (*static_cast<F*>(data))();
  return G_SOURCE_REMOVE;
}

template <typename F>
void delete_task(gpointer data) {
  delete static_cast<F*>(data);
}

// $XDG_DATA_HOME/keldara/webview and its twin under $XDG_CACHE_HOME; a
// relative or empty variable is ignored, as the XDG rules ask.
std::filesystem::path default_dir(const char* variable, const char* fallback) {
  const char* xdg = std::getenv(variable);
  std::filesystem::path base;
  // Testing the first character covers the empty variable too, since its first character is the
  // terminator. With HOME=/home/u and the fallback ".cache" the base becomes /home/u/.cache;
  // without HOME it is /.cache.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "/") / fallback;
  }
  return base / DATA_FOLDER_NAME / "webview";
}

// A property of a message object, owned by the caller (null when absent).
JSCValue* property(JSCValue* object, const char* name) {
  // Reading an absent property would give a JavaScript undefined value, not a null pointer, so
  // presence is asked first. A non-null result has to be unreferenced by the caller.
  if (!jsc_value_object_has_property(object, name)) return nullptr;
  return jsc_value_object_get_property(object, name);
}

// Takes a null pointer, so the result of property() can be passed straight in. Arrays and
// functions are objects to JavaScript as well and are ruled out by name.
bool is_plain_object(JSCValue* value) {
  return value != nullptr && jsc_value_is_object(value) && !jsc_value_is_array(value) &&
         !jsc_value_is_function(value) && !jsc_value_is_null(value);
}

// Copies the text and frees WebKit's buffer. The value itself stays the caller's to release.
std::string take_string(JSCValue* value) {
  gchar* text = jsc_value_to_string(value);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The text of a string property; none when absent or not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = property(object, name);
  std::optional<std::string> out;
  if (value != nullptr && jsc_value_is_string(value)) out = take_string(value);
  if (value != nullptr) g_object_unref(value);
  return out;
}

// Only a real boolean true counts: a 1 or the string "true" gives false, as does an absent
// property.
bool bool_property(JSCValue* object, const char* name) {
  JSCValue* value = property(object, name);
  const bool out = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  return out;
}

// No conversion takes place: the string "3" gives no number, just like an absent property.
std::optional<double> number_property(JSCValue* object, const char* name) {
  JSCValue* value = property(object, name);
  std::optional<double> out;
  if (value != nullptr && jsc_value_is_number(value)) out = jsc_value_to_double(value);
  if (value != nullptr) g_object_unref(value);
  return out;
}

// Each element of an array property that is a string.
std::vector<std::string> strings_of(JSCValue* array) {
  std::vector<std::string> out;
  if (array == nullptr || !jsc_value_is_array(array)) return out;
  // The length is clamped while still a double, so the cast to an unsigned count stays in range: a
  // length of 1e9 becomes 256. Items that are not strings are skipped but still use up part of
  // that limit.
  const auto length = std::clamp<double>(number_property(array, "length").value_or(0), 0, MAX_LIST);
  for (guint i = 0; i < static_cast<guint>(length); ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(array, i);
    if (jsc_value_is_string(item)) out.push_back(take_string(item));
    g_object_unref(item);
  }
  return out;
}

void reply_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The copy into a std::string supplies the terminating NUL, which a string_view does not promise.
void reply_error(WebKitScriptMessageReply* reply, std::string_view text) {
  webkit_script_message_reply_return_error_message(reply, std::string(text).c_str());
}

// The JSON text of a picker's answer: null, one path, or a list of paths.
std::string pick_json(JSCContext* context, const PickResult& result, bool multiple) {
  // A cancelled pick has no result and gives null. An empty list gives null for a single pick but
  // [] for a multiple one; paths /a and /b give ["/a","/b"] when multiple is set and "/a" when it
  // is not.
  JSCValue* value = nullptr;
  if (!result) {
    value = jsc_value_new_null(context);
  } else if (!multiple) {
    value = result->empty() ? jsc_value_new_null(context)
                            : jsc_value_new_string(context, result->front().c_str());
  } else {
    // The array owns its items through the free function, so the one unref below releases them all
    // once the JavaScript array has been built.
    GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
    for (const auto& path : *result)
      g_ptr_array_add(items, jsc_value_new_string(context, path.c_str()));
    value = jsc_value_new_array_from_garray(context, items);
    g_ptr_array_unref(items);
  }
  gchar* json = jsc_value_to_json(value, 0);
  std::string out = json != nullptr ? json : "null";
  g_free(json);
  g_object_unref(value);
  return out;
}

// One command's reply, answered exactly once: the dispatcher's answer, or,
// when the dispatcher drops its reply function unanswered, an error.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};

  // WebKit's reply and the context outlive the signal handler only through these two references,
  // which the destructor gives back.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // The last owner may let go on any thread, while WebKit objects belong to the main loop. The
  // members are therefore copied out and the error and both unrefs are posted; the task must not
  // capture this, which is gone by then.
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    const bool done = answered.load();
    WindowHost::post_task([r, c, done] {
      if (!done) reply_error(r, "The command ended without a reply");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

}  // namespace

// A missing or unreadable directory sets the error code and yields an empty walk, hence false.
// "renderD128" matches by name while "card0" does not, and a node the user may not both read and
// write does not count.
bool gpu_render_node_available(const std::filesystem::path& dri) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dri, ec)) {
    if (entry.path().filename().string().starts_with("renderD") &&
        ::access(entry.path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

// Builds a glob in which each letter matches in both cases: "jpg" gives "*.[jJ][pP][gG]" and "7z"
// gives "*.7[zZ]". Glob characters are put in brackets so that they match themselves. The ASCII
// functions keep the result independent of the locale.
std::string case_blind_pattern(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    if (lower != upper) {
      out += '[';
      out += lower;
      out += upper;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// May be called from any thread: the task is queued on the default main context and runs there
// later, never inside this call. G_PRIORITY_DEFAULT puts it ahead of ordinary idle work and GTK's
// redraws. The heap copy is freed by delete_task, even if the source is removed before it ran.
void WindowHost::post_task(std::function<void()> task) {
  using Task = std::function<void()>;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task<Task>, new Task(std::move(task)), delete_task<Task>);
}

// alive_ is a shared cell that points back at the host. A posted task can hold the cell longer
// than the host lives and sees null in it once the destructor has run.
WindowHost::WindowHost(const ApplicationContext& context, const EmbeddedFiles& files,
                       CommandDispatcher& dispatcher, WindowOptions options)
    : context_(context),
      files_(files),
      dispatcher_(dispatcher),
      options_(std::move(options)),
      alive_(std::make_shared<WindowHost*>(this)) {}

// Builds the window with its view but neither loads nor shows anything; show() does both. The
// signal handlers get the raw host pointer, so the host must stay at one address, which the
// unique_ptr provides.
std::expected<std::unique_ptr<WindowHost>, std::string> WindowHost::create(
    const ApplicationContext& context, const EmbeddedFiles& files, CommandDispatcher& dispatcher,
    WindowOptions options, GtkApplication* application) {
  // Without a display GTK cannot make widgets, so this is tested before any is created and the
  // error names the DISPLAY value that was tried.
  if (gdk_display_get_default() == nullptr) {
    const char* name = g_getenv("DISPLAY");
    return std::unexpected(std::string("cannot open display: ") + (name != nullptr ? name : ""));
  }
  std::unique_ptr<WindowHost> host(new WindowHost(context, files, dispatcher, std::move(options)));
  WindowHost* self = host.get();
  const WindowSettings& settings = context.window;

  // Without a GPU, WebKit's GPU rasteriser paints the page's layers on Mesa's
  // software GL (llvmpipe), and the web process has been seen to crash in it
  // while drawing pictures: such a machine has them painted by WebKit's CPU
  // painter instead (compositing stays as it is). WebKit offers the choice
  // only through its processes' environment, so it is made before the web
  // context, and with it any web process, exists; a choice made in the
  // environment already stands. A machine with a GPU keeps WebKit's own.
  if (!gpu_render_node_available()) g_setenv(CPU_RENDERING_VARIABLE, "1", FALSE);
  // Read from the host, because the options parameter was moved into it above and no longer holds
  // usable values.
  const auto& opts = self->options_;
  const std::string data =
      (opts.data_dir.empty() ? default_dir("XDG_DATA_HOME", ".local/share") : opts.data_dir)
          .string();
  const std::string cache =
      (opts.cache_dir.empty() ? default_dir("XDG_CACHE_HOME", ".cache") : opts.cache_dir).string();
  // The web context takes its own reference to the data manager, so ours is dropped right after.
  // The folders have to be given here, as they are fixed when the manager is constructed.
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  self->web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // The scheme has to be known to the context before show() asks for the first page. Registering
  // it as secure gives the page the features browsers keep for secure origins, and CORS lets it
  // fetch its own files.
  webkit_web_context_register_uri_scheme(self->web_context_, std::string(PAGE_SCHEME).c_str(),
                                         on_scheme_request, self, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(PAGE_SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(PAGE_SCHEME).c_str());
  if (self->options_.automation)
    webkit_web_context_set_automation_allowed(self->web_context_, TRUE);

  self->content_ = webkit_user_content_manager_new();
  // The "with reply" form gives the page a promise for each message. The detail after "::" in the
  // signal names must equal the handler names here, as it decides which of the two callbacks a
  // message reaches.
  webkit_user_content_manager_register_script_message_handler_with_reply(self->content_, "kld",
                                                                         nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(self->content_,
                                                                         "kldWindow", nullptr);
  g_signal_connect(self->content_, "script-message-with-reply-received::kld",
                   G_CALLBACK(on_command_signal), self);
  g_signal_connect(self->content_, "script-message-with-reply-received::kldWindow",
                   G_CALLBACK(on_window_signal), self);

  // The web inspector is offered only when the page comes from a development address.
  WebKitSettings* web_settings = webkit_settings_new_with_settings(
      "enable-developer-extras", self->options_.dev_url ? TRUE : FALSE,
      "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, nullptr);
  // The context, content manager and automation flag can be set only during construction, which is
  // why the view is made with g_object_new and not changed afterwards.
  self->view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->web_context_, "user-content-manager",
                   self->content_, "settings", web_settings, "is-controlled-by-automation",
                   self->options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(web_settings);
  // A fully clear background lets a transparent window show through wherever the page paints
  // nothing.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(self->view_, &clear);
  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(on_policy_signal), self);
  // Returning TRUE tells WebKit that the menu was dealt with, so its own context menu does not
  // appear.
  g_signal_connect(self->view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(self->view_, "button-press-event", G_CALLBACK(on_press_signal), self);
  g_signal_connect(self->view_, "web-process-terminated", G_CALLBACK(on_terminated_signal), self);
  if (self->options_.automation) {
    // When the driver asks for a browsing context it is handed the existing main view, so a test
    // works on the window the program really shows and no second view is made.
    g_signal_connect(
        self->web_context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer main_view) {
          g_signal_connect(
              session, "create-web-view",
              G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) -> WebKitWebView* {
                return WEBKIT_WEB_VIEW(view);
              }),
              main_view);
        }),
        self->view_);
    // The driver's session ends by closing its browsing context: the window
    // goes, and with it the program, so no test leaves one running.
    g_signal_connect(self->view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer window_host) {
                       static_cast<WindowHost*>(window_host)->close();
                     }),
                     self);
  }

  // A window made for a GtkApplication keeps that application running while it exists. Without an
  // application a plain top-level window is used, and ending the main loop is left to the
  // on_destroyed callback's owner.
  GtkWidget* window = application != nullptr ? gtk_application_window_new(application)
                                             : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->window_ = GTK_WINDOW(window);
  gtk_window_set_title(self->window_, std::string(settings.title).c_str());
  gtk_window_set_decorated(self->window_, settings.native_frame ? TRUE : FALSE);
  gtk_window_set_resizable(self->window_, settings.resizable ? TRUE : FALSE);
  gtk_window_set_default_size(self->window_, settings.inner_size.width, settings.inner_size.height);
  // The mask GDK_HINT_MIN_SIZE makes GTK read only the two minimum fields; the zeros in the others
  // are not applied as limits.
  GdkGeometry hints{};
  hints.min_width = settings.min_inner_size.width;
  hints.min_height = settings.min_inner_size.height;
  gtk_window_set_geometry_hints(self->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(self->window_, GTK_WIN_POS_CENTER);
  // The visual can only be chosen before the window is realized, and so before show(). A screen
  // without an alpha visual keeps the default one. App-paintable stops GTK from filling in its
  // theme background behind the view.
  if (settings.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  if (GList* icons = app_icon_list()) {
    // Both calls keep their own references to the pictures, so the list and its items can be freed
    // afterwards.
    gtk_window_set_icon_list(self->window_, icons);
    // The pickers and message boxes the window opens carry it too.
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
  // The container takes over the view's floating reference. From here view_ is a borrowed pointer
  // that lives as long as the window holds the view; halt_page takes a reference of its own before
  // removing it.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(self->view_));
  // Nothing dropped on the window reaches the page: a dropped file would be
  // opened as a file:// page.
  gtk_drag_dest_unset(GTK_WIDGET(self->view_));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_signal), self);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy_signal), self);
  return host;
}

// Clearing the shared cell first makes a reload task that is still queued do nothing. If the
// window was already closed, on_destroy_signal has set view_ and window_ to null and only the
// content manager and web context are left to release.
WindowHost::~WindowHost() {
  *alive_ = nullptr;
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  // Must come before the window is destroyed: a view taken out by halt_page is not among the
  // window's children and would not go with it.
  drop_detached_view();
  if (window_ != nullptr) {
    // Disconnecting before the destroy keeps on_destroy_signal, and through it on_destroyed, from
    // running on a host that is half torn down.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

// Reports what the environment says, so it is true both when create() chose CPU painting and when
// the user had set the variable to "1".
bool WindowHost::software_rendering() {
  return g_strcmp0(g_getenv(CPU_RENDERING_VARIABLE), "1") == 0;
}

std::string WindowHost::page_url() const {
  return options_.dev_url ? *options_.dev_url : std::string(PAGE_URL);
}

void WindowHost::show() {
  // This load passes through on_decide_policy like any other and is let in there as the first one.
  webkit_web_view_load_uri(view_, page_url().c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

// A prefix test, so the page still counts as own after a reload with PAGE_RELOADED_QUERY or with a
// fragment in its address. Before the first load is admitted the answer is no, whatever address
// the view reports.
bool WindowHost::page_is_own() const {
  if (view_ == nullptr || !first_load_admitted_) return false;
  const gchar* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && std::string_view(uri).starts_with(page_url());
}

void WindowHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<WindowHost*>(self)->serve(request);
}

// Each path through here must finish the request once, with an error or a response, or the page
// would wait for the file without end.
void WindowHost::serve(WebKitURISchemeRequest* request) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(PAGE_URL)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not the program's page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // What follows the origin is the path. The query and fragment are cut off, so "/a.js?v=1#x" asks
  // for "/a.js" and the page reloaded with its extra query gets the same file; with neither
  // present, find_first_of gives npos and the whole path stays.
  std::string_view path = uri.substr(PAGE_ORIGIN.size());
  path = path.substr(0, path.find_first_of("?#"));
  auto answer = answer_request(files_, path);
  if (!answer) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes object points into the vector instead of copying it. The vector therefore lives on
  // the heap and is deleted when the last reference to the bytes goes, which may be after this
  // method returned. Only the body was moved out, so the content type and policy are still
  // readable below.
  auto* body = new std::vector<std::uint8_t>(std::move(answer->body));
  const auto length = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      +[](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(answer->content_type).c_str());
  if (answer->policy) {
    // The response takes ownership of the headers, so they are not released here.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", answer->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean WindowHost::on_command_signal(WebKitUserContentManager*, JSCValue* message,
                                       WebKitScriptMessageReply* reply, gpointer self) {
  return static_cast<WindowHost*>(self)->on_command(message, reply) ? TRUE : FALSE;
}

// Returning true tells WebKit that the message is handled, including when the answer comes later.
// Every early exit sends an error so that the page's promise settles.
bool WindowHost::on_command(JSCValue* message, WebKitScriptMessageReply* reply) {
  if (!page_is_own()) {
    reply_error(reply, NOT_OWN_PAGE);
    return true;
  }
  if (!is_plain_object(message)) {
    reply_error(reply, INVALID_COMMAND);
    return true;
  }
  const auto name = string_property(message, "cmd");
  JSCValue* args = property(message, "args");
  // Both parts are required: a message with a name but no args object is refused, so a command
  // without parameters has to send {}.
  if (!name || !is_plain_object(args)) {
    if (args != nullptr) g_object_unref(args);
    reply_error(reply, INVALID_COMMAND);
    return true;
  }
  // The arguments leave as plain JSON text, which the dispatcher can use on any thread; JavaScript
  // values stay on this side. Null means they could not be written as JSON.
  gchar* json = jsc_value_to_json(args, 0);
  g_object_unref(args);
  if (json == nullptr) {
    reply_error(reply, INVALID_COMMAND);
    return true;
  }
  std::string args_json = json;
  g_free(json);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  // The dispatcher may keep, copy or call this from any thread. Each copy shares the one
  // PendingReply, and when the last is dropped without a call its destructor sends the error.
  ReplyFn answer = [pending](CommandReply result) {
    // The exchange lets the first call win; later ones return without touching the reply. The flag
    // is set before the task is posted, so the destructor cannot send its error as well.
    if (pending->answered.exchange(true)) return;
    WindowHost::post_task([pending, result = std::move(result)] {
      if (result) {
        reply_text(pending->reply, pending->context, *result);
      } else {
        reply_error(pending->reply, result.error());
      }
    });
  };
  dispatcher_.dispatch(*name, std::move(args_json), std::move(answer));
  return true;
}

gboolean WindowHost::on_window_signal(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self) {
  return static_cast<WindowHost*>(self)->on_window_operation(message, reply) ? TRUE : FALSE;
}

bool WindowHost::on_window_operation(JSCValue* message, WebKitScriptMessageReply* reply) {
  // A malformed message becomes an empty operation name and a foreign page an empty origin, so one
  // permission check decides every case and the page gets the same refusal for each.
  const auto op = is_plain_object(message) ? string_property(message, "op") : std::nullopt;
  const auto operation = context_.permissions.check(
      op.value_or(""), context_.window.label, page_is_own() ? PAGE_ORIGIN : std::string_view());
  if (!operation || window_ == nullptr) {
    reply_error(reply, WINDOW_OPERATION_REFUSED);
    return true;
  }
  JSCContext* js = jsc_value_get_context(message);
  // From here args is a reference this method owns, and each way out has to release it. A value
  // that is not a plain object is treated as if no arguments were sent.
  JSCValue* args = property(message, "args");
  if (args != nullptr && !is_plain_object(args)) {
    g_object_unref(args);
    args = nullptr;
  }
  // The answer is JSON text for every operation: null, true or false, or a listener's number.
  std::string answer = "null";
  switch (*operation) {
    case WindowOperation::Minimize:
      gtk_window_iconify(window_);
      break;
    case WindowOperation::ToggleMaximize:
    case WindowOperation::InternalToggleMaximize:
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
      break;
    case WindowOperation::IsMaximized:
      answer = gtk_window_is_maximized(window_) ? "true" : "false";
      break;
    case WindowOperation::StartDragging:
      // The page's message carries no GDK event, so the move starts from the press on_button_press
      // recorded; the window manager needs its button, screen position and time. Before any press
      // nothing moves, and the page still gets null.
      if (last_press_) {
        gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button),
                                   last_press_->x_root, last_press_->y_root, last_press_->time);
      }
      break;
    case WindowOperation::EventListen: {
      const auto event = args != nullptr ? string_property(args, "event") : std::nullopt;
      if (!event) {
        if (args != nullptr) g_object_unref(args);
        reply_error(reply, "An event name is needed");
        return true;
      }
      // Numbers only count up and are not reused, so an old number cannot remove a later
      // subscription. The same event may be listened to under several numbers.
      const std::uint64_t id = next_listener_++;
      listeners_[id] = *event;
      answer = std::to_string(id);
      break;
    }
    case WindowOperation::EventUnlisten: {
      const auto id = args != nullptr ? number_property(args, "id") : std::nullopt;
      // A negative number is turned away first because converting it to an unsigned integer is
      // undefined. An unknown number erases nothing and is still answered with null.
      if (id && *id >= 0) listeners_.erase(static_cast<std::uint64_t>(*id));
      break;
    }
    case WindowOperation::DialogOpen: {
      PickRequest request;
      if (args != nullptr) {
        request.directory = bool_property(args, "directory");
        request.multiple = bool_property(args, "multiple");
        request.title = string_property(args, "title").value_or("");
        request.default_path = string_property(args, "defaultPath").value_or("");
        if (JSCValue* filters = property(args, "filters")) {
          const auto length =
              jsc_value_is_array(filters)
                  ? std::clamp<double>(number_property(filters, "length").value_or(0), 0, MAX_LIST)
                  : 0;
          // Entries that are not objects are skipped; one without a name gets an empty name, and
          // one without extensions an empty list.
          for (guint i = 0; i < static_cast<guint>(length); ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(filters, i);
            if (is_plain_object(item)) {
              JSCValue* extensions = property(item, "extensions");
              request.filters.push_back(
                  {string_property(item, "name").value_or(""), strings_of(extensions)});
              if (extensions != nullptr) g_object_unref(extensions);
            }
            g_object_unref(item);
          }
          g_object_unref(filters);
        }
        g_object_unref(args);
      }
      // The choice is made long after this handler returns, so the reply and context are kept by
      // references that the callback releases. The method returns here, past the common ending,
      // because that would answer at once.
      webkit_script_message_reply_ref(reply);
      g_object_ref(js);
      const bool multiple = request.multiple;
      pick(request, [reply, js, multiple](PickResult result) {
        reply_text(reply, js, pick_json(js, result, multiple));
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
      return true;
    }
  }
  if (args != nullptr) g_object_unref(args);
  reply_text(reply, js, answer);
  return true;
}

// Uses the picker from the options when there is one and GTK's dialog otherwise. Either must call
// its function only once, since the first call moves done out of it.
void WindowHost::pick(const PickRequest& request, PickDone done) {
  // The answer arrives on the main loop whichever thread the picker used.
  PickDone once = [done = std::move(done)](PickResult result) mutable {
    WindowHost::post_task([done = std::move(done), result = std::move(result)] { done(result); });
  };
  if (options_.picker) {
    options_.picker(request, std::move(once));
  } else {
    native_pick(request, std::move(once));
  }
}

// Shows the dialog without waiting for it. The chooser reference made here and the heap-held
// callback keep everything alive until the response signal arrives.
void WindowHost::native_pick(const PickRequest& request, PickDone done) {
  const auto action =
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      request.title.empty() ? nullptr : request.title.c_str(), window_, action, nullptr, nullptr);
  GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(as_chooser, request.multiple ? TRUE : FALSE);
  if (!request.default_path.empty()) {
    gtk_file_chooser_set_current_folder(as_chooser, request.default_path.c_str());
  }
  for (const auto& filter : request.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    // "*" alone is passed unchanged and matches every file; through case_blind_pattern it would
    // become "*.[*]", which wants a literal star as the extension.
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(f,
                                  extension == "*" ? "*" : case_blind_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(as_chooser, f);
  }
  auto* pending = new PickDone(std::move(done));
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* finish = static_cast<PickDone*>(data);
        PickResult result;
        // Any other response, such as cancel or closing the dialog, leaves the result empty, which
        // pick_json turns into null.
        if (response == GTK_RESPONSE_ACCEPT) {
          std::vector<std::string> paths;
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          for (GSList* it = files; it != nullptr; it = it->next) {
            paths.emplace_back(static_cast<const char*>(it->data));
          }
          g_slist_free_full(files, g_free);
          result = std::move(paths);
        }
        (*finish)(std::move(result));
        // Drops the reference from creation. As the chooser goes, its signal closure goes too, and
        // the closure's notify deletes the callback, so it must not be deleted here.
        g_object_unref(dialog);
      }),
      pending, +[](gpointer data, GClosure*) { delete static_cast<PickDone*>(data); },
      GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

gboolean WindowHost::on_policy_signal(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<WindowHost*>(self)->on_decide_policy(decision, type) ? TRUE : FALSE;
}

// Returning true means the decision was made here. Whatever is not admitted below, new-window
// requests included, ends in the counted refusal: a link to the page itself is refused once the
// first load is in, because it is neither a reload nor the announced address.
bool WindowHost::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;  // the default: use it
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string_view uri = webkit_uri_request_get_uri(request);
    const bool own = uri.starts_with(page_url());
    // The page's first load, and a reload of the page itself; nothing else:
    // no link, no file://, no dropped file, no other origin.
    const bool reload =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
    const gchar* current = webkit_web_view_get_uri(view_);
    // And the window's own load of the page after its process ended.
    const bool reloaded = reload_admitted_ && uri == page_url() + std::string(PAGE_RELOADED_QUERY);
    if (own && (!first_load_admitted_ || reloaded ||
                (reload && current != nullptr && uri == std::string_view(current)))) {
      first_load_admitted_ = true;
      // The permission set by load_page_again is good for one load, so the same address asked for
      // again by the page is refused.
      if (reloaded) reload_admitted_ = false;
      webkit_policy_decision_use(decision);
      return true;
    }
  }
  ++refused_navigations_;
  webkit_policy_decision_ignore(decision);
  return true;
}

gboolean WindowHost::on_press_signal(GtkWidget*, GdkEventButton* event, gpointer self) {
  return static_cast<WindowHost*>(self)->on_button_press(event) ? TRUE : FALSE;
}

bool WindowHost::on_button_press(GdkEventButton* event) {
  // A double click also sends GDK_2BUTTON_PRESS; only plain presses are recorded and acted on.
  if (event->type != GDK_BUTTON_PRESS) return false;
  // Kept for every button and before any early return, because StartDragging uses it later. The
  // screen position is stored, as the move needs that and not the position within the view.
  last_press_ = PointerPress{event->button, static_cast<gint>(event->x_root),
                             static_cast<gint>(event->y_root), event->time};
  if (event->button != GDK_BUTTON_PRIMARY || window_ == nullptr ||
      gtk_window_is_maximized(window_)) {
    return false;
  }
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  // In a view 800 wide and 600 high, x below 6 is left and x from 794 is right, y below 6 is top
  // and y from 594 is bottom. A press at (3, 2) resizes the north-west corner, one at (400, 597)
  // the south edge.
  const bool left = event->x < RESIZE_EDGE;
  const bool right = event->x >= width - RESIZE_EDGE;
  const bool top = event->y < RESIZE_EDGE;
  const bool bottom = event->y >= height - RESIZE_EDGE;
  GdkWindowEdge edge;
  // Corners come before sides: a corner press satisfies both tests, and with the sides first it
  // would resize in one direction only.
  if (top && left) {
    edge = GDK_WINDOW_EDGE_NORTH_WEST;
  } else if (top && right) {
    edge = GDK_WINDOW_EDGE_NORTH_EAST;
  } else if (bottom && left) {
    edge = GDK_WINDOW_EDGE_SOUTH_WEST;
  } else if (bottom && right) {
    edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  } else if (top) {
    edge = GDK_WINDOW_EDGE_NORTH;
  } else if (bottom) {
    edge = GDK_WINDOW_EDGE_SOUTH;
  } else if (left) {
    edge = GDK_WINDOW_EDGE_WEST;
  } else if (right) {
    edge = GDK_WINDOW_EDGE_EAST;
  } else {
    return false;
  }
  gtk_window_begin_resize_drag(window_, edge, static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                               event->time);
  // The press is consumed, so the page does not also see a click at its edge.
  return true;
}

// Calls the page once per event however many listeners hold that name, and not at all when none
// does. Must run on the main loop, since it uses the view and the listener map directly.
void WindowHost::emit(std::string_view event, std::string_view payload_json) {
  if (view_ == nullptr) return;
  bool heard = false;
  for (const auto& [id, name] : listeners_) heard = heard || name == event;
  if (!heard) return;
  GVariantDict args;
  // Name and payload travel as arguments, not as part of the script text, so quotes in them need
  // no escaping. The page receives the payload as a string of JSON.
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "name", "s", std::string(event).c_str());
  g_variant_dict_insert(&args, "payload", "s", std::string(payload_json).c_str());
  webkit_web_view_call_async_javascript_function(
      view_, "if (window.__kldEvent) window.__kldEvent(name, payload);", -1,
      g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Closes nothing itself: the page is told whether work is running and decides.
void WindowHost::request_close() {
  const bool busy = options_.busy ? options_.busy() : false;
  emit(CLOSE_REQUESTED_EVENT, busy ? "true" : "false");
}

gboolean WindowHost::on_delete_signal(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WindowHost*>(self)->request_close();
  return TRUE;  // the window stays; the page decides and closes through a command
}

void WindowHost::on_terminated_signal(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer self) {
  static_cast<WindowHost*>(self)->on_page_ended(reason);
}

void WindowHost::on_page_ended(WebKitWebProcessTerminationReason reason) {
  // Nothing to do once the window is gone, or while the halted message stands and the view is
  // already out of the window.
  if (window_ == nullptr || view_ == nullptr || halted_ != nullptr) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "its memory limit"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "ended by the program"
                                                                       : "crashed";
  std::fprintf(stderr, "Keldara: the window's page process ended (%s)\n", why);
  // The ended page's subscriptions went with it; the new page makes its own.
  listeners_.clear();
  // The time runs from the start of the last reload, in microseconds on a clock that changes to
  // the system time do not move. The first end has no reload before it and so never counts as
  // quick.
  const bool at_once = page_reloads_ > 0 && g_get_monotonic_time() - last_reload_us_ <
                                                gint64{QUICK_END_SECONDS} * G_USEC_PER_SEC;
  // Any end that is not quick starts the count again. With a limit of 3, say, the first end counts
  // 0 and reloads, quick ends 1 and 2 reload as well, and the third halts.
  quick_ends_ = at_once ? quick_ends_ + 1 : 0;
  if (quick_ends_ >= MAX_QUICK_RELOADS) {
    halt_page();
  } else {
    load_page_again();
  }
}

// The state is the program's: the new page reads it with its first poll, so
// a scan or recovery that runs shows again as it is.
void WindowHost::load_page_again() {
  // The count, time and permission are set before the load, because on_page_ended and
  // on_decide_policy read them as that load proceeds.
  ++page_reloads_;
  last_reload_us_ = g_get_monotonic_time();
  reload_admitted_ = true;
  webkit_web_view_load_uri(view_, (page_url() + std::string(PAGE_RELOADED_QUERY)).c_str());
}

void WindowHost::halt_page() {
  std::fprintf(stderr, "Keldara: the reloaded page ended at once %d times in a row; not reloaded\n",
               quick_ends_);
  // The window holds the only reference to the view, so without this one the removal would free
  // it. reload_halted_page or drop_detached_view gives it back.
  g_object_ref(view_);
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_name(box, "kld-page-halted");
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  GtkWidget* label = gtk_label_new(std::string(PAGE_HALTED_TEXT).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  GtkWidget* button = gtk_button_new_with_label(std::string(PAGE_HALTED_RELOAD).c_str());
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  // The button gets the address of alive_, valid because the button goes with the window before
  // the host's members do. The posted task copies the shared pointer itself and so can outlast the
  // host.
  g_signal_connect(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        // Not from inside the button's own signal: its box goes.
        WindowHost::post_task([alive = *static_cast<std::shared_ptr<WindowHost*>*>(data)] {
          if (*alive != nullptr) (*alive)->reload_halted_page();
        });
      }),
      &alive_);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  // The window is transparent: the message brings its own ground.
  GtkWidget* ground = gtk_event_box_new();
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "eventbox { background-color: #f4f6f9; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(ground), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(ground), box);
  gtk_container_add(GTK_CONTAINER(window_), ground);
  gtk_widget_show_all(ground);
  // Marks the halted state for the other methods. The window owns the widget; this pointer is only
  // borrowed.
  halted_ = ground;
}

// The view is out of the window while the halted message stands, held by
// the host's reference alone: it goes when the window or the host does.
void WindowHost::drop_detached_view() {
  if (halted_ == nullptr || view_ == nullptr) return;
  // Disconnected first, so that destroying the view cannot call back into the host.
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(view_));
  g_object_unref(view_);
  view_ = nullptr;
  halted_ = nullptr;
}

void WindowHost::reload_halted_page() {
  // Two fast clicks post two tasks; the second finds halted_ already null and does nothing.
  if (halted_ == nullptr || window_ == nullptr || view_ == nullptr) return;
  // A GtkWindow holds a single child, so the message has to go before the view can be put back.
  gtk_widget_destroy(halted_);
  halted_ = nullptr;
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Released only after the window has taken its own reference; the other way round the view would
  // be freed.
  g_object_unref(view_);
  gtk_widget_show(GTK_WIDGET(view_));
  // The user's request gives the page its full number of quick reloads again.
  quick_ends_ = 0;
  load_page_again();
}

void WindowHost::on_destroy_signal(GtkWidget*, gpointer self) {
  auto* host = static_cast<WindowHost*>(self);
  // Has to run before view_ is cleared: a view detached by halt_page is held by the host's
  // reference alone, and its pointer would be lost.
  host->drop_detached_view();
  host->window_ = nullptr;
  host->view_ = nullptr;
  // Called last, when the host already reports no window and no view, so a close() from the
  // callback returns at once.
  if (host->on_destroyed) host->on_destroyed();
}

// Destroys the window directly without a delete-event, so the page is not asked again.
// on_destroy_signal runs within this call and clears window_, which makes a second close()
// harmless.
void WindowHost::close() {
  if (window_ == nullptr) return;
  gtk_widget_destroy(GTK_WIDGET(window_));
}

}  // namespace kld::window
