/*
 * Finds out whether an id was added twice without keeping every id in memory. add tests and sets
 * two filter bits, notes the id as a suspect if both were set already, and queues it; flush
 * appends a full queue to the scratch file. settle then counts the suspects over the file and the
 * queue. A second copy of an id hashes to the same bits as the first, so it cannot miss becoming a
 * suspect, and an id outside the suspects needs no count.
 */
#include "engine/cache/candidate_id_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

namespace kld::engine {

namespace {

using kld::base::Uuid;

std::uint64_t word_of(const Uuid& id, std::size_t at) {
  std::uint64_t w = 0;
  std::memcpy(&w, id.bytes.data() + at, sizeof w);
  return w;
}

// An unnamed file in the system's temporary folder: it vanishes with the
// descriptor, whatever ends the process.
int open_scratch() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  // Some file systems refuse O_TMPFILE; the fallback makes a named file and unlinks it at once.
  // mkostemp fills in the X letters in place, so name holds the real path for unlink.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/keldara-ids-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    // pread leaves the file position alone, so a later flush still appends at the end. Reading 0
    // bytes means the file is shorter than expected and counts as failure.
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::size_t CandidateIdSet::UuidHash::operator()(const Uuid& id) const noexcept {
  return static_cast<std::size_t>(kld::base::keyed_hash_words(key, word_of(id, 0), word_of(id, 8)));
}

void CandidateIdSet::FreeWords::operator()(std::uint64_t* p) const noexcept { std::free(p); }

// The filter is made of 64-bit words, so 6 is the least size: 2^(6-6) is one word. A batch of 0
// becomes 1. suspects_ is built from key_, which therefore has to be declared before it.
CandidateIdSet::CandidateIdSet(unsigned filter_bits_log2, std::size_t batch)
    : bits_log2_(filter_bits_log2 < 6 ? 6 : filter_bits_log2),
      batch_(batch == 0 ? 1 : batch),
      key_(kld::base::process_hash_key()),
      suspects_(0, UuidHash{key_}) {}

CandidateIdSet::CandidateIdSet(CandidateIdSet&& o) noexcept
    : bits_log2_(o.bits_log2_),
      batch_(o.batch_),
      key_(o.key_),
      filter_(std::move(o.filter_)),
      suspects_(std::move(o.suspects_)),
      pending_(std::move(o.pending_)),
      scratch_(std::exchange(o.scratch_, -1)),
      spilled_(o.spilled_) {}

CandidateIdSet& CandidateIdSet::operator=(CandidateIdSet&& o) noexcept {
  if (this == &o) return *this;
  if (scratch_ >= 0) ::close(scratch_);
  bits_log2_ = o.bits_log2_;
  batch_ = o.batch_;
  key_ = o.key_;
  filter_ = std::move(o.filter_);
  suspects_ = std::move(o.suspects_);
  pending_ = std::move(o.pending_);
  scratch_ = std::exchange(o.scratch_, -1);
  spilled_ = o.spilled_;
  return *this;
}

CandidateIdSet::~CandidateIdSet() {
  if (scratch_ >= 0) ::close(scratch_);
}

bool CandidateIdSet::flush() {
  if (pending_.empty()) return true;
  if (scratch_ < 0) scratch_ = open_scratch();
  if (scratch_ < 0) return false;
  if (!write_all(scratch_, pending_.data(), pending_.size() * sizeof(Uuid))) return false;
  spilled_ += pending_.size();
  pending_.clear();
  return true;
}

CandidateIdSet::Added CandidateIdSet::add(const Uuid& id) {
  static_assert(sizeof(Uuid) == 16);
  try {
    // A suspect has been added before, so meeting it again is proof. The same new id three times
    // usually gives Fresh, then Fresh while it becomes a suspect, then Repeated.
    if (suspects_.contains(id)) return Added::Repeated;
    if (!filter_) {
      // calloc hands out untouched zero pages: a small cache costs little.
      auto* words = static_cast<std::uint64_t*>(
          std::calloc(std::size_t{1} << (bits_log2_ - 6), sizeof(std::uint64_t)));
      if (words == nullptr) return Added::Exhausted;
      filter_.reset(words);
    }
    const std::uint64_t h = kld::base::keyed_hash_words(key_, word_of(id, 0), word_of(id, 8));
    const std::uint64_t mask = (std::uint64_t{1} << bits_log2_) - 1;
    const std::uint64_t a = h & mask;
    // The halves of the hash change places, so with 27 bits a takes bits 0 to 26 of h and b takes
    // bits 32 to 58. A position of 200 is bit 8 of word 3.
    const std::uint64_t b = (h >> 32 ^ h << 32) & mask;
    std::uint64_t* words = filter_.get();
    // Has to be read before the bits are set below, or every id would look seen.
    const bool seen = (words[a >> 6] >> (a & 63) & 1) != 0 && (words[b >> 6] >> (b & 63) & 1) != 0;
    words[a >> 6] |= std::uint64_t{1} << (a & 63);
    words[b >> 6] |= std::uint64_t{1} << (b & 63);
    if (seen) suspects_.insert(id);
    if (pending_.capacity() == 0) pending_.reserve(std::min<std::size_t>(batch_, 1024));
    pending_.push_back(id);
    if (pending_.size() >= batch_ && !flush()) return Added::Exhausted;
  } catch (const std::bad_alloc&) {
    return Added::Exhausted;
  }
  return Added::Fresh;
}

CandidateIdSet::Settled CandidateIdSet::settle() {
  if (suspects_.empty()) return Settled::Unique;
  try {
    std::unordered_map<Uuid, std::uint32_t, UuidHash> counts(suspects_.size(), UuidHash{key_});
    for (const Uuid& id : suspects_) counts.emplace(id, 0);
    // True at the second sighting of a suspect; ids that are not suspects are passed over.
    const auto count = [&](const Uuid& id) {
      auto it = counts.find(id);
      return it != counts.end() && ++it->second > 1;
    };
    std::vector<Uuid> chunk(std::min<std::uint64_t>(batch_, spilled_ == 0 ? 1 : spilled_));
    for (std::uint64_t at = 0; at < spilled_;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), spilled_ - at));
      if (!read_all(scratch_, chunk.data(), n * sizeof(Uuid), at * sizeof(Uuid)))
        return Settled::Exhausted;
      for (std::size_t i = 0; i < n; ++i)
        if (count(chunk[i])) return Settled::Repeated;
      at += n;
    }
    // The last ids may not have filled a batch, so they are still in memory and not in the file.
    for (const Uuid& id : pending_)
      if (count(id)) return Settled::Repeated;
  } catch (const std::bad_alloc&) {
    return Settled::Exhausted;
  }
  return Settled::Unique;
}

}  // namespace kld::engine
