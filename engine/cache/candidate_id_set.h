// The seen-id set of the cache validator, exact for every file and bounded in
// memory whatever the count: a fixed bit filter under a random key answers
// "new" for nearly every id at once; the ids it cannot clear are kept as
// suspects, and every id goes to an unnamed scratch file in batches. Whether a
// suspect really repeats is settled by one read of that file, when the
// validation ends or fails (a repeat found then is the earlier refusal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/keyed_hash.h"
#include "base/uuid.h"

namespace kld::engine {

class CandidateIdSet {
 public:
  // 2^27 filter bits (16 MiB, touched only where ids fall) keep the suspects
  // of 2,000,000 random ids to a few hundred; 65,536 ids per scratch batch.
  static constexpr unsigned DEFAULT_FILTER_BITS_LOG2 = 27;
  static constexpr std::size_t DEFAULT_BATCH = 65536;

  enum class Added : std::uint8_t { Fresh, Repeated, Exhausted };
  enum class Settled : std::uint8_t { Unique, Repeated, Exhausted };

  explicit CandidateIdSet(unsigned filter_bits_log2 = DEFAULT_FILTER_BITS_LOG2,
                          std::size_t batch = DEFAULT_BATCH);
  CandidateIdSet(CandidateIdSet&&) noexcept;
  CandidateIdSet& operator=(CandidateIdSet&&) noexcept;
  ~CandidateIdSet();

  // Repeated only when certain; Exhausted when memory or the scratch file
  // failed (nothing is known then).
  Added add(const kld::base::Uuid& id);
  // Whether any id added so far occurs twice.
  Settled settle();
  bool has_suspects() const { return !suspects_.empty(); }

 private:
  struct UuidHash {
    kld::base::HashKey key;
    std::size_t operator()(const kld::base::Uuid& id) const noexcept;
  };
  struct FreeWords {
    void operator()(std::uint64_t* p) const noexcept;
  };

  bool flush();

  unsigned bits_log2_;
  std::size_t batch_;
  kld::base::HashKey key_;
  std::unique_ptr<std::uint64_t, FreeWords> filter_;
  std::unordered_set<kld::base::Uuid, UuidHash> suspects_;
  std::vector<kld::base::Uuid> pending_;
  int scratch_ = -1;
  std::uint64_t spilled_ = 0;
};

}  // namespace kld::engine
