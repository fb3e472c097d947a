// keldara-e2e: Keldara with its choices scripted, for the end-to-end tests
// that drive the real window through WebDriver. Never installed.
//   KLD_E2E_PICKS=FILE      the pickers' answers in order, one path per line
//                           (an empty line cancels); after the last, cancel
//   KLD_E2E_ASK=keep|overwrite|skip   the answer to every existing-file question
//   KLD_INSPECT_TOPOLOGY=…  a fake disk topology (a second disk for outputs)
//   KLD_INSPECT_MACHINE=DIR the volumes, disks and storage inventory the source
//                           list shows (fake_machine_test_support.h)
// Its arguments are the program's (--automation for a WebDriver session).
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/command/fake_machine_test_support.h"
#include "app/shell/file_conflict.h"
#include "app/window/keldara_main.h"
#include "platform/fake_topology_test_support.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "keldara-e2e: %s\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kld::window::KeldaraHooks hooks;
  std::optional<kld::platform::testing::FakeDiskTopology> topology;
  if (const char* text = std::getenv("KLD_INSPECT_TOPOLOGY")) {
    topology = kld::platform::testing::FakeDiskTopology::parse(text);
    if (!topology) return fail(std::string("KLD_INSPECT_TOPOLOGY does not parse: ") + text);
    hooks.topology = &*topology;
  }
  auto sources = kld::app::testing::fake_machine_sources_from_environment();
  if (!sources) return fail("KLD_INSPECT_MACHINE: " + sources.error());
  hooks.sources = std::move(*sources);
  if (const char* word = std::getenv("KLD_E2E_ASK")) {
    auto button = kld::app::file_conflict_button(word);
    if (!button) return fail(std::string("KLD_E2E_ASK is keep, overwrite or skip, not ") + word);
    hooks.question_answer = std::move(button);
  }
  if (const char* file = std::getenv("KLD_E2E_PICKS")) {
    std::ifstream in(file);
    if (!in) return fail(std::string("cannot read KLD_E2E_PICKS ") + file);
    struct Picks {
      std::mutex mutex;
      std::deque<std::string> answers;
    };
    auto picks = std::make_shared<Picks>();
    for (std::string line; std::getline(in, line);) picks->answers.push_back(line);
    hooks.picker = [picks](const kld::window::PickRequest&, kld::window::PickDone done) {
      std::optional<std::string> answer;
      {
        std::lock_guard lock(picks->mutex);
        if (!picks->answers.empty()) {
          answer = std::move(picks->answers.front());
          picks->answers.pop_front();
        }
      }
      if (!answer || answer->empty()) {
        done(std::nullopt);
      } else {
        done(std::vector<std::string>{*answer});
      }
    };
  }
  return kld::window::run_keldara(std::vector<std::string>(argv + 1, argv + argc),
                                  std::move(hooks));
}
