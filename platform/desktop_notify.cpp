/*
 * Passes show and remove requests through a mutex-guarded queue to one thread, which makes the
 * libnotify calls in queue order. The notification, the picture and the registration flag belong
 * to that thread until the destructor has joined it, so they need no lock.
 */
#include "platform/desktop_notify.h"

#include <libnotify/notify.h>

#include <cstdio>

namespace kld::platform {

namespace {

// The PNG scaled to `size` px square (its own size when 0), or null.
GdkPixbuf* decode_picture(const std::vector<std::uint8_t>& png, int size) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  // The loader has to be closed before its last reference goes, even after a failed write; closing
  // also reports a truncated picture.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* picture = nullptr;
  if (written && closed) {
    // The loader owns this pixbuf. Scaling makes a new one and the other branch takes a reference,
    // so the result outlives the loader and the caller owns it.
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      picture = size > 0 ? gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER)
                         : GDK_PIXBUF(g_object_ref(full));
    }
  }
  g_object_unref(loader);
  return picture;
}

}  // namespace

// The thread is the last member declared, so the queue, the mutex and the flags exist before run()
// uses them.
DesktopNotifier::DesktopNotifier(std::string app_name, std::span<const std::uint8_t> picture_png,
                                 int picture_size)
    : app_name_(std::move(app_name)),
      picture_png_(picture_png.begin(), picture_png.end()),
      picture_size_(picture_size),
      thread_([this](std::stop_token stop) { run(stop); }) {}

DesktopNotifier::~DesktopNotifier() {
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (notification_ != nullptr) g_object_unref(G_OBJECT(notification_));
  if (picture_ != nullptr) g_object_unref(G_OBJECT(picture_));
  if (registered_) notify_uninit();
}

void DesktopNotifier::show(std::string title, std::string body,
                           std::function<bool()> still_wanted) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({false, std::move(title), std::move(body), std::move(still_wanted)});
  }
  wake_.notify_one();
}

void DesktopNotifier::remove() {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({true, {}, {}, {}});
  }
  wake_.notify_one();
}

void DesktopNotifier::wait_idle() {
  std::unique_lock lock(mutex_);
  // Checking the queue alone would miss a request already popped but still being handled.
  idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void DesktopNotifier::run(std::stop_token stop) {
  for (;;) {
    Request request;
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      idle_.notify_all();
      // After a stop request this still returns true while the queue holds something, so pending
      // requests are handled before the thread ends and the destructor waits for them.
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      request = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    // Runs without the lock, so callers can go on queueing while the service blocks.
    handle(request);
  }
}

void DesktopNotifier::handle(Request& request) {
  if (request.remove) {
    // Closing keeps the object, so a later show updates and shows the same one again.
    if (notification_ == nullptr) return;
    GError* error = nullptr;
    // Nothing to tell anyone when the service already forgot it.
    if (!notify_notification_close(NOTIFY_NOTIFICATION(notification_), &error) && error)
      g_error_free(error);
    return;
  }
  // Called on the notifier thread while busy_ is set: a callback that called wait_idle() would
  // wait for itself.
  if (request.still_wanted && !request.still_wanted()) return;
  // A failed registration is tried again with the next show request.
  if (!registered_) {
    registered_ = notify_init(app_name_.c_str());
    if (!registered_) {
      std::fputs("Could not register desktop notification sender\n", stderr);
      return;
    }
  }
  if (notification_ == nullptr) {
    notification_ = notify_notification_new(request.title.c_str(), request.body.c_str(), nullptr);
    if (picture_ == nullptr) picture_ = decode_picture(picture_png_, picture_size_);
    if (picture_ != nullptr) {
      notify_notification_set_image_from_pixbuf(NOTIFY_NOTIFICATION(notification_),
                                                GDK_PIXBUF(picture_));
    }
  } else {
    notify_notification_update(NOTIFY_NOTIFICATION(notification_), request.title.c_str(),
                               request.body.c_str(), nullptr);
  }
  GError* error = nullptr;
  if (!notify_notification_show(NOTIFY_NOTIFICATION(notification_), &error)) {
    std::fputs("Desktop notification failed\n", stderr);
    if (error) g_error_free(error);
  }
}

DesktopNotifier& desktop_notifier() {
  static DesktopNotifier notifier;
  return notifier;
}

}  // namespace kld::platform
