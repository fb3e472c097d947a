// The program's one desktop notification. Its calls go over the session bus
// and may block for as long as the notification service takes to answer, so
// they run on a notifier thread of their own, fed by a queue: whoever raises
// or removes a notification never waits, neither a worker nor the main loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace kld::platform {

// Where completion notifications are shown.
class NotificationDisplay {
 public:
  virtual ~NotificationDisplay() = default;
  // Queues new texts for the one notification (shown anew, replacing the one
  // shown before); `still_wanted` is asked again right before it is shown.
  virtual void show(std::string title, std::string body, std::function<bool()> still_wanted) = 0;
  // Queues the removal of the notification shown, if any.
  virtual void remove() = 0;
};

// The desktop notification service, through libnotify. A failure is one line
// on standard error: "Could not register desktop notification sender" when
// the sender cannot be set up, "Desktop notification failed" when the
// service refuses or cannot be reached.
class DesktopNotifier final : public NotificationDisplay {
 public:
  // `picture_png`, when given, is a PNG every notification shows, scaled to
  // `picture_size` px; a picture that cannot be read is left out.
  explicit DesktopNotifier(std::string app_name = "Keldara",
                           std::span<const std::uint8_t> picture_png = {}, int picture_size = 0);
  ~DesktopNotifier() override;
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void show(std::string title, std::string body, std::function<bool()> still_wanted) override;
  void remove() override;
  // Waits until everything queued so far was handled (tests and shutdown).
  void wait_idle();

 private:
  struct Request {
    bool remove = false;
    std::string title;
    std::string body;
    std::function<bool()> still_wanted;
  };
  void run(std::stop_token stop);
  void handle(Request& request);

  std::string app_name_;
  std::vector<std::uint8_t> picture_png_;
  int picture_size_ = 0;
  void* picture_ = nullptr;  // the decoded GdkPixbuf, made on the notifier thread
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<Request> queue_;
  bool busy_ = false;
  void* notification_ = nullptr;  // the NotifyNotification, on the notifier thread only
  bool registered_ = false;
  std::jthread thread_;
};

// The process's notifier, made on first use.
DesktopNotifier& desktop_notifier();

}  // namespace kld::platform
