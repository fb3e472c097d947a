/*
 * Finds out whether a camera RAW file can be decoded by passing its bytes to a separate tool and
 * reading back a JSON verdict. validate_candidate_raw and probe_raw_file supply the bytes and
 * locate the tool; run_raw_probe starts it, writes its input on one thread, reads its output on
 * another and watches the time limit on the calling thread. The two threads share a stop flag, and
 * each fills its own result, which is read only after both have been joined. Failures of the tool,
 * the pipes or the answer become an "unverified" result with a note, not an error.
 */
#include "engine/output/raw_probe_client.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <thread>

#include "base/ascii.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_values.h"
#include "platform/child_process.h"
#include "platform/file_status.h"

namespace kld::engine {

namespace {

using kld::platform::IoError;

// Lowercase and three characters each: is_raw_extension lowers the name's extension and rejects
// other lengths before it looks here.
constexpr std::array<std::string_view, 11> RAW_EXTENSIONS = {
    "nef", "nrw", "arw", "cr2", "cr3", "dng", "raf", "orf", "rw2", "pef", "srw"};

// Links are followed, so a link to a regular file counts; a path that cannot be examined does not.
bool regular_file(const std::string& path) {
  auto st = kld::platform::status_of_path(path, /*follow=*/true);
  return st && st->kind == kld::platform::FileKind::Regular;
}

bool known_status(const std::string& s) {
  return s == kld::raw_probe::STATUS_DECODABLE || s == kld::raw_probe::STATUS_FAILED ||
         s == kld::raw_probe::STATUS_UNVERIFIED;
}

// The environment the tool gets: two OpenMP threads, PATH and LANG.
std::vector<std::string> probe_environment() {
  std::vector<std::string> env = {"OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=2"};
  // A variable that is not set is left out instead of being passed on empty.
  for (const char* name : {"PATH", "LANG"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

// Waits until `fd` is ready for `events` or `stop` is set; false on stop.
bool wait_ready(int fd, short events, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    // The short timeout is what makes `stop` noticed: a blocked pipe delays the thread by about 25
    // ms at most. Hang-ups and errors on the pipe also count as ready, and the following read or
    // write reports them.
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, 25);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the call itself report it
  }
  return false;
}

// `finished` and `error` are separate because an exception in the thread leaves no error behind,
// only `finished` still false.
struct WriterResult {
  bool finished = false;  // false: the thread did not run to its end
  std::optional<IoError> error;
};

struct ReaderResult {
  bool finished = false;
  std::optional<IoError> error;
  std::vector<std::uint8_t> bytes;
};

// Owns the input end: writes all the bytes, then closes the end so the tool
// sees end of input.
void write_input(kld::platform::UniqueFd fd, std::span<const std::uint8_t> bytes,
                 const std::atomic<bool>& stop, WriterResult& out) {
  // A tool that stops reading makes the write fail with EPIPE, never a
  // signal to the whole program.
  sigset_t pipe_set;
  ::sigemptyset(&pipe_set);
  ::sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Being stopped before all bytes are written is recorded as a broken pipe, so run_raw_probe
    // knows that the tool did not get the whole file.
    if (!wait_ready(fd.get(), POLLOUT, stop)) {
      out.error = IoError::from_errno(EPIPE);
      break;
    }
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    // Neither case has written anything, so the loop waits again and retries from the same offset.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      out.error = IoError::from_errno(n < 0 ? errno : EPIPE);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // This also runs after a failed write. A tool that reads to the end of its input would otherwise
  // wait until the time limit.
  fd.reset();
  // A SIGPIPE left pending on this thread is taken here, not delivered.
  timespec zero{0, 0};
  // With a zero timeout the call returns at once when nothing is pending, which ends the loop.
  while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
  out.finished = true;
}

// Owns the output end: reads to its end, never more than 16,385 bytes. Once
// the run has ended (`stop`), only what is already there is taken.
void read_answer(kld::platform::UniqueFd fd, const std::atomic<bool>& stop, ReaderResult& out) {
  std::array<std::uint8_t, 4096> buf{};
  // The limit is exceeded by one byte on purpose: that extra byte lets run_raw_probe recognize an
  // answer that is too long without storing all of it.
  while (out.bytes.size() <= MAX_RAW_ANSWER_BYTES) {
    // After the stop, the zero timeout separates bytes still in the pipe, which are taken, from an
    // empty pipe, which ends the loop even if another process still holds the write end.
    if (stop.load()) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
    } else if (!wait_ready(fd.get(), POLLIN, stop)) {
      // `stop` was set during the wait; the next round takes the branch above and collects what is
      // left.
      continue;
    }
    // With 16,380 bytes collected, room is 5, so the total cannot pass 16,385.
    const std::size_t room = MAX_RAW_ANSWER_BYTES + 1 - out.bytes.size();
    const ssize_t n = ::read(fd.get(), buf.data(), std::min(room, buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = IoError::from_errno(errno);
      break;
    }
    if (n == 0) break;
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + n);
  }
  fd.reset();
  out.finished = true;
}

}  // namespace

bool is_raw_extension(std::string_view name) {
  // ".partial" has eight characters, so the suffix is removed before the extension is looked up:
  // "photo.NEF.partial" is judged as "photo.NEF".
  if (name.size() > 7 && name.ends_with(".partial")) name.remove_suffix(8);
  const std::size_t dot = name.rfind('.');
  // A name without a dot is compared as a whole, so a file called just "nef" also counts as RAW.
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext.size() != 3) return false;
  std::string lower(ext);
  for (char& c : lower) c = kld::base::ascii_lower(c);
  for (auto e : RAW_EXTENSIONS)
    if (lower == e) return true;
  return false;
}

std::optional<std::string> locate_raw_probe_in(const std::string& folder) {
  // Keeps the root folder from giving a path that starts with two slashes.
  const std::string base = folder == "/" ? std::string() : folder;
  const std::string tool = base + "/" + std::string(RAW_PROBE_FILE_NAME);
  if (!regular_file(tool)) return std::nullopt;
  // The tool is only offered together with its library in the same folder.
  if (!regular_file(base + "/" + kld::raw_probe::LIBRARY_FILE_NAME)) return std::nullopt;
  return tool;
}

std::optional<std::string> locate_raw_probe() {
  auto folder = kld::platform::executable_folder();
  if (!folder) return std::nullopt;
  return locate_raw_probe_in(*folder);
}

// The folder is examined again on each call, so a tool added or removed while the program runs is
// noticed.
bool raw_probe_available() { return locate_raw_probe().has_value(); }

RawDecode raw_unverified_result(std::string note) {
  RawDecode v;
  v.status = kld::raw_probe::STATUS_UNVERIFIED;
  v.note = std::move(note);
  return v;
}

bool is_raw_decoded(const RawDecode& v) {
  // The status alone is not enough: an answer of "decodable" with a zero dimension or with data
  // errors does not count as decoded.
  return v.status == kld::raw_probe::STATUS_DECODABLE && v.width != 0 && v.height != 0 &&
         v.data_errors == 0;
}

// Stricter than is_raw_decoded, since the file's layout must have been checked too.
bool is_raw_decodable(const RawDecode& v) { return is_raw_decoded(v) && v.layout_checked; }

// Accepts the six members in any order but requires each exactly once. The first problem ends the
// parse with its text, so a partly filled RawDecode is never returned.
std::expected<RawDecode, std::string> parse_raw_decode(std::span<const std::uint8_t> answer) {
  const std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
  JsonReader r(text);
  auto fail = [](const JsonError& e) { return std::unexpected(e.message()); };
  auto tok = r.peek_token();
  if (!tok) return fail(tok.error());
  if (*tok != JsonToken::Object) return std::unexpected(std::string("not a JSON object"));
  if (auto b = r.begin_object(); !b) return fail(b.error());
  RawDecode v;
  // `seen`, KEYS and the switch below share one index, so a new member must be added to all three
  // at the same position.
  std::array<bool, 6> seen{};
  constexpr std::array<std::string_view, 6> KEYS = {"status",      "width",          "height",
                                                    "data_errors", "layout_checked", "note"};
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return fail(key.error());
    if (!*key) break;
    std::size_t k = 0;
    while (k < KEYS.size() && KEYS[k] != **key) ++k;
    if (k == KEYS.size()) {
      // Unknown members are skipped, so a tool that reports more than these six still gives a
      // usable answer.
      if (auto s = r.skip_value(); !s) return fail(s.error());
      continue;
    }
    if (seen[k]) return std::unexpected("duplicate member " + std::string(KEYS[k]));
    seen[k] = true;
    std::expected<void, JsonError> ok;
    // Runs the reader that fits the field. A lambda cannot return from the parser, so the error is
    // kept in `ok` and checked after the switch.
    auto take = [&](auto read, auto& field) {
      auto value = read(r);
      if (!value)
        ok = std::unexpected(value.error());
      else
        field = *value;
    };
    switch (k) {
      case 0:
        take(json_read_string, v.status);
        break;
      case 1:
        take(json_read_u32, v.width);
        break;
      case 2:
        take(json_read_u32, v.height);
        break;
      case 3:
        take(json_read_u32, v.data_errors);
        break;
      case 4:
        take(json_read_bool, v.layout_checked);
        break;
      default:
        take(json_read_string, v.note);
        break;
    }
    if (!ok) return fail(ok.error());
  }
  // Without this, a member left out would keep its default value and look like something the tool
  // had reported.
  for (std::size_t k = 0; k < KEYS.size(); ++k)
    if (!seen[k]) return std::unexpected("missing member " + std::string(KEYS[k]));
  if (auto f = r.finish(); !f) return fail(f.error());
  return v;
}

// `bytes` is not copied: the writer thread reads it directly, so it must stay valid until this
// returns. Both threads are joined before that.
RawDecode run_raw_probe(const std::string& tool, std::span<const std::uint8_t> bytes,
                        const RawProbeLimits& limits) {
  if (bytes.empty() || bytes.size() > MAX_RAW_PROBE_BYTES)
    return raw_unverified_result("RAW input exceeds 256 MiB or is empty");

  // The CPU limit is the time limit in whole seconds, rounded down, plus two: 30 s gives 32 s.
  kld::platform::ChildSpec spec;
  spec.program = tool;
  spec.env = probe_environment();
  // CPU time is bounded too, a little above the wall-clock limit.
  spec.limits.cpu_seconds =
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit).count()) +
      2;
  auto child = kld::platform::ChildProcess::spawn(spec);
  if (!child) {
    if (child.error().kind == kld::platform::SpawnError::Kind::Confine)
      return raw_unverified_result("Unable to isolate RAW decoder: " +
                                   child.error().io.with_code());
    return raw_unverified_result("Cannot start RAW decoder: " + child.error().io.with_code());
  }
  kld::platform::UniqueFd in = child->take_stdin();
  kld::platform::UniqueFd out = child->take_stdout();
  if (!in) return raw_unverified_result("Decoder stdin unavailable");
  if (!out) return raw_unverified_result("Decoder stdout unavailable");

  // The threads refer to these locals, so no path may leave the function while a thread is still
  // running.
  std::atomic<bool> stop{false};
  WriterResult written;
  ReaderResult answer;
  std::thread writer, reader;
  try {
    writer = std::thread([&, fd = std::move(in)]() mutable {
      // An exception that escaped the thread would end the whole program. It is dropped here, and
      // `finished`, still false, tells of it.
      try {
        write_input(std::move(fd), bytes, stop, written);
      } catch (...) {
      }
    });
    reader = std::thread([&, fd = std::move(out)]() mutable {
      try {
        read_answer(std::move(fd), stop, answer);
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    // A pipe thread that cannot start: no verdict is possible.
    child->kill_and_reap();
    // With the tool gone and `stop` set, the writer leaves its loop soon and the join cannot hang.
    // The reader starts last, so only the writer can be running here, and destroying it unjoined
    // would end the program.
    stop = true;
    if (writer.joinable()) writer.join();
    return raw_unverified_result(reader.joinable() || writer.joinable()
                                     ? "RAW decoder output reader failed"
                                     : "RAW decoder input writer failed");
  }

  std::optional<std::string> failure;
  int exit_code = -1;
  // A steady clock, so that setting the system time neither shortens nor extends the limit.
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    // Each wait ends early when the tool exits.
    auto state = child->wait_for(limits.poll_interval);
    // There are three outcomes: an error from the wait itself, an empty value while the tool is
    // still running, and its exit code.
    if (!state) {
      failure = state.error().with_code();
      break;
    }
    if (*state) {
      exit_code = **state;
      break;
    }
    // Checked after the wait, so a tool that exits in the last interval still counts, and the
    // limit can be overrun by about one interval.
    if (std::chrono::steady_clock::now() - start >= limits.time_limit) {
      failure = "RAW decoder time limit exceeded";
      break;
    }
  }
  // Whatever the tool left running in its group ends with it.
  child->kill_and_reap();
  // Set only after the tool has ended: the reader then takes what is left in the pipe and
  // finishes. Set earlier, it could make the reader stop before the answer had been written.
  stop = true;
  writer.join();
  reader.join();

  // Faults on this side of the pipes are reported first, because they make the exit code and the
  // answer meaningless.
  if (!written.finished) return raw_unverified_result("RAW decoder input writer failed");
  if (!answer.finished) return raw_unverified_result("RAW decoder output reader failed");
  if (answer.error) return raw_unverified_result(answer.error->with_code());
  if (failure) return raw_unverified_result(*failure);
  if (exit_code != 0 || answer.bytes.size() > MAX_RAW_ANSWER_BYTES)
    return raw_unverified_result("RAW decoder terminated or returned invalid output");
  auto verdict = parse_raw_decode(answer.bytes);
  if (!verdict) return raw_unverified_result("Invalid RAW decoder response");
  if (!known_status(verdict->status)) return raw_unverified_result("Invalid RAW decoder status");
  // A write error alone is no fault, since a tool may reject a file early and stop reading. Only a
  // verdict of decoded is refused, because it cannot hold for bytes the tool never received.
  if (written.error && is_raw_decoded(*verdict))
    return raw_unverified_result("Incomplete RAW decoder input");
  return *verdict;
}

RawDecode probe_raw_file(std::vector<std::uint8_t> bytes) {
  auto tool = locate_raw_probe();
  if (!tool) return raw_unverified_result(std::string(RAW_SIDECAR_MISSING));
  return run_raw_probe(*tool, bytes);
}

RawValidation validate_candidate_raw(const kld::store::CandidateEntry& entry,
                                     const kld::store::SourceGate& gate) {
  RawValidation out{entry.row.id, entry.row.name, {}};
  // The lambda is called on the spot, so each early return only sets `decode`, while the row's id
  // and name are reported in any case.
  out.decode = [&]() -> RawDecode {
    // The name is tested first, so other files are turned away without opening their content.
    if (!is_raw_extension(entry.row.name))
      return raw_unverified_result("Not a supported camera RAW filename");
    auto stream = kld::store::check_preview_content(entry, gate);
    if (!stream) return raw_unverified_result(stream.error().message());
    // Seeking to the end gives the length the stream claims; the rewind then puts it back to the
    // start for reading.
    auto length = (*stream)->seek(zephrin::fs::SeekFrom::end(0));
    if (!length || !(*stream)->rewind())
      return raw_unverified_result("Short or failed read; RAW could not be verified");
    // Looked up before the content is read, so that up to 256 MiB are not loaded for nothing.
    auto tool = locate_raw_probe();
    if (!tool) return raw_unverified_result(std::string(RAW_SIDECAR_MISSING));
    if (*length == 0 || *length > MAX_RAW_PROBE_BYTES)
      return raw_unverified_result("RAW exceeds 256 MiB safety limit");
    std::vector<std::uint8_t> bytes;
    try {
      // The spare byte reveals a stream that is longer than it claims. For a claimed length of 100
      // the buffer has 101 bytes: reading 101 means too long, 99 too short, and only exactly 100
      // passes below.
      bytes.resize(static_cast<std::size_t>(*length) + 1);
    } catch (const std::bad_alloc&) {
      return raw_unverified_result("Insufficient memory");
    }
    std::uint64_t got = 0;
    while (got < bytes.size()) {
      auto n = (*stream)->read(std::span<std::uint8_t>(bytes.data() + got, bytes.size() - got));
      if (!n) return raw_unverified_result("Short or failed read; RAW could not be verified");
      if (*n == 0) break;
      got += *n;
    }
    if (got != *length)
      return raw_unverified_result("Short or failed read; RAW could not be verified");
    // Drops the spare byte, so the tool gets only the file's own content.
    bytes.resize(static_cast<std::size_t>(got));
    // The content is in memory now, so the stream need not stay open while the tool runs, which
    // may take the whole time limit.
    stream->reset();
    return run_raw_probe(*tool, bytes);
  }();
  return out;
}

}  // namespace kld::engine
