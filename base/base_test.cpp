#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/crc.h"
#include "base/decimal.h"
#include "base/digest.h"
#include "base/echo.h"
#include "base/handoff_mutex.h"
#include "base/hex.h"
#include "base/huge_pages.h"
#include "base/keyed_hash.h"
#include "base/poisoning_mutex.h"
#include "base/sha256_worker.h"
#include "base/text_list.h"
#include "base/utf16.h"
#include "base/uuid.h"

namespace kld::base {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Checksums, KnownAnswers) {
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c_portable(bytes_of("123456789")), 0xE3069283u);
  EXPECT_EQ(adler32(bytes_of("Wikipedia")), 0x11E60398u);
  EXPECT_EQ(crc32(bytes_of("")), 0u);
}

TEST(Checksums, PiecesEqualWholeAndHardwareEqualsTable) {
  std::vector<std::uint8_t> data(100003);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
  std::span<const std::uint8_t> all(data);
  for (std::size_t cut : {0u, 1u, 7u, 8u, 4095u, 100003u}) {
    EXPECT_EQ(crc32c(all.subspan(cut), crc32c(all.first(cut))), crc32c(all));
    EXPECT_EQ(crc32(all.subspan(cut), crc32(all.first(cut))), crc32(all));
    EXPECT_EQ(adler32(all.subspan(cut), adler32(all.first(cut))), adler32(all));
  }
  for (std::size_t len = 0; len < 40; ++len)
    EXPECT_EQ(crc32c(all.subspan(3, len)), crc32c_portable(all.subspan(3, len)));
}

// One bit at a time, straight from the reflected Castagnoli polynomial: the
// reference for the three-chain hardware path, whose lanes and joins change
// with the length.
std::uint32_t bitwise_crc32c(std::span<const std::uint8_t> data, std::uint32_t running) {
  std::uint32_t c = ~running;
  for (std::uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
  }
  return ~c;
}

TEST(Checksums, Crc32cAgreesWithBitwiseReference) {
  std::vector<std::uint8_t> data(3 * 8192 * 2 + 64);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
  // The iSCSI check values: 32 zero bytes, 32 0xFF bytes, 0x00..0x1F.
  const std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xFF);
  std::vector<std::uint8_t> ascending(32);
  for (std::size_t i = 0; i < 32; ++i) ascending[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
  EXPECT_EQ(crc32c(ascending), 0x46DD794Eu);
  // Every length up to a few lanes, then each side of every lane multiple
  // (one chain below three lanes, several rounds above), at every alignment
  // of the eight-byte loads.
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 1200; ++n) lengths.push_back(n);
  for (long lane : {24, 80, 336, 1360, 8192})
    for (long k : {3, 6, 9})
      for (long d : {-9, -8, -1, 0, 1, 7, 8, 16})
        if (const auto n = static_cast<std::size_t>(k * lane + d); n <= data.size() - 8)
          lengths.push_back(n);
  for (std::size_t n : {2048u, 4096u, 4092u, 4080u, 1020u, 1008u, 49152u}) lengths.push_back(n);
  for (std::size_t at = 0; at < 8; ++at) {
    for (std::size_t n : lengths) {
      const auto piece = std::span<const std::uint8_t>(data).subspan(at, n);
      for (std::uint32_t running : {0u, 0xFFFFFFFFu, 0x1D2E3F40u})
        ASSERT_EQ(crc32c(piece, running), bitwise_crc32c(piece, running))
            << "offset " << at << " length " << n << " running " << running;
    }
  }
}

// zlib's table-driven CRC-32 is the independent reference for the folded one,
// over lengths and alignments around the folding widths.
TEST(Checksums, Crc32AgreesWithZlib) {
  std::vector<std::uint8_t> data(70000);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  for (std::size_t at : {0u, 1u, 5u, 63u}) {
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 255u, 256u, 1000u, 4097u, 69000u}) {
      std::span<const std::uint8_t> piece(data.data() + at, len);
      const auto want = static_cast<std::uint32_t>(
          ::crc32(0x12345678u, piece.data(), static_cast<uInt>(piece.size())));
      EXPECT_EQ(crc32(piece, 0x12345678u), want) << at << " " << len;
    }
  }
}

TEST(Digests, KnownAnswers) {
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha1(bytes_of("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("a").update("bc");
  Sha256 fork = h.clone();
  EXPECT_EQ(h.finish(), sha256("abc"));
  EXPECT_EQ(fork.update("d").finish(), sha256("abcd"));
  // A reset state forgets what it saw, after a finish or midway.
  EXPECT_EQ(h.reset().update("xyz").finish(), sha256("xyz"));
  EXPECT_EQ(fork.reset().update("q").reset().update("").finish(), sha256(""));
}

// Many threads taking the lock for short and long holds: each increment is
// seen by the next holder (ThreadSanitizer runs this too), and holds longer
// than the spin limit leave no waiter asleep with the lock free.
TEST(HandoffMutex, ExcludesAndWakesEveryWaiter) {
  using namespace std::chrono_literals;
  kld::base::HandoffMutex mutex;
  std::uint64_t counter = 0;  // guarded by mutex
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 4'000;
  auto work = [&](int id) {
    for (int i = 0; i < ROUNDS; ++i) {
      std::lock_guard guard(mutex);
      ++counter;
      // Now and then a hold well past the spin limit, as a slow read is.
      if (i % 1'000 == id) std::this_thread::sleep_for(3 * kld::base::HandoffMutex::SPIN_LIMIT);
    }
  };
  std::vector<std::future<void>> done;
  for (int t = 0; t < THREADS; ++t) done.push_back(std::async(std::launch::async, work, t));
  for (auto& d : done)
    ASSERT_EQ(d.wait_for(60s), std::future_status::ready) << "a waiter never woke";
  EXPECT_EQ(counter, std::uint64_t{THREADS} * ROUNDS);

  ASSERT_TRUE(mutex.try_lock());
  auto other = std::async(std::launch::async, [&] { return mutex.try_lock(); });
  EXPECT_FALSE(other.get());
  auto waiter = std::async(std::launch::async, [&] {
    std::lock_guard guard(mutex);
    return counter;
  });
  std::this_thread::sleep_for(10 * kld::base::HandoffMutex::SPIN_LIMIT);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  ++counter;
  mutex.unlock();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), std::uint64_t{THREADS} * ROUNDS + 1);
}

TEST(HandoffMutex, PoisonsUnderAPoisoningGuard) {
  kld::base::BasicPoisoningMutex<kld::base::HandoffMutex> mutex;
  EXPECT_FALSE(mutex.lock().poisoned());
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.lock().poisoned());
}

TEST(HandoffMutex, ATryLockNeverWaitsAndSeesThePoisonedMark) {
  kld::base::PoisoningMutex mutex;
  {
    auto held = mutex.lock();
    auto other = std::async(std::launch::async, [&] { return mutex.try_lock().has_value(); });
    EXPECT_FALSE(other.get());
  }
  {
    auto free = mutex.try_lock();
    ASSERT_TRUE(free);
    EXPECT_FALSE(free->poisoned());
  }
  try {
    auto guard = mutex.try_lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto after = mutex.try_lock();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->poisoned());
}

// Runs posted from a small ring of buffers, each buffer written over only
// after wait_pending says its run is hashed: the digest is that of all the
// bytes in order, midway and at the end, for rings of one to three buffers.
TEST(Sha256Worker, RunsFromReusedBuffersHashInOrder) {
  std::vector<std::uint8_t> all;
  std::uint32_t seed = 7;
  auto next_byte = [&] {
    seed = seed * 1'103'515'245u + 12'345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  for (std::size_t slots = 1; slots <= 3; ++slots) {
    all.clear();
    std::vector<std::vector<std::uint8_t>> ring(slots, std::vector<std::uint8_t>(70'000));
    Sha256Worker worker;
    for (std::size_t run = 0; run < 200; ++run) {
      worker.wait_pending(slots - 1);
      auto& buffer = ring[run % slots];
      const std::size_t size = run % 17 == 0 ? 0 : (run * 7'919) % buffer.size();
      for (std::size_t i = 0; i < size; ++i) buffer[i] = next_byte();
      all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
      worker.post(std::span<const std::uint8_t>(buffer.data(), size));
      if (run == 99) {
        EXPECT_EQ(worker.digest(), sha256(all)) << slots;
      }
    }
    EXPECT_EQ(worker.digest(), sha256(all)) << slots;
    worker.post("tail");
    all.insert(all.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(worker.digest(), sha256(all)) << slots;
  }
  // Nothing posted is the empty digest; a worker dropped with runs pending
  // finishes them before the bytes go (the sanitizers watch the reads).
  EXPECT_EQ(Sha256Worker().digest(), sha256(""));
  EXPECT_EQ(Sha256Worker().take_digest(), sha256(""));
  std::vector<std::uint8_t> big(4 << 20, 0x5a);
  {
    Sha256Worker dropped;
    for (int i = 0; i < 8; ++i) dropped.post(big);
  }
}

// Huge-page buffers start on a 2 MiB boundary and hold every byte of their
// capacity, whole 2 MiB at least as long as asked, zero bytes included; a
// size that cannot be rounded is refused.
TEST(HugePages, BuffersAreAlignedAndWhole) {
  const std::size_t page = HUGE_PAGE_BYTES;
  struct Case {
    std::size_t size, capacity;
  };
  for (const Case c : {Case{0, page}, Case{1, page}, Case{page - 1, page}, Case{page, page},
                       Case{page + 1, 2 * page}, Case{3 * page, 3 * page}}) {
    EXPECT_EQ(huge_page_capacity(c.size), c.capacity) << c.size;
    void* p = allocate_huge_page_buffer(c.size);
    ASSERT_NE(p, nullptr) << c.size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % page, 0u) << c.size;
    // Every byte of the capacity is writable (the sanitizer watches the bounds).
    std::memset(p, 0xab, c.capacity);
    EXPECT_EQ(static_cast<const std::uint8_t*>(p)[c.capacity - 1], 0xab) << c.size;
    free_huge_page_buffer(p);
  }
  EXPECT_THROW(huge_page_capacity(SIZE_MAX), std::bad_alloc);
  EXPECT_THROW(allocate_huge_page_buffer(SIZE_MAX), std::bad_alloc);
  free_huge_page_buffer(nullptr);
}

// Digests taken one after another, as an imaging pass takes one per block:
// each is that of the runs posted since the last, here the published test
// vectors of SHA-256; digest() in between changes nothing.
TEST(Sha256Worker, TakenDigestsStartAfresh) {
  const std::string million(1'000'000, 'a');
  const std::string empty_hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string abc_hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string million_hex =
      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  Sha256Worker worker;
  for (int round = 0; round < 3; ++round) {
    worker.post(million);
    EXPECT_EQ(to_hex(worker.take_digest()), million_hex) << round;
    worker.post("ab");
    worker.post("c");
    EXPECT_EQ(to_hex(worker.digest()), abc_hex) << round;
    EXPECT_EQ(to_hex(worker.take_digest()), abc_hex) << round;
    EXPECT_EQ(to_hex(worker.take_digest()), empty_hex) << round;
  }
}

// What the tables keyed by it rely on: the key, the domain, the length and
// every byte change the hash.
TEST(KeyedHash, KeyDomainLengthAndBytesEachChangeTheHash) {
  using kld::base::HashKey;
  using kld::base::keyed_hash;
  const HashKey k1{1, 2}, k2{1, 3};
  const std::array<std::uint8_t, 9> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::span<const std::uint8_t> bytes(nine);
  const std::uint64_t base = keyed_hash(k1, 0, bytes);
  EXPECT_NE(base, keyed_hash(k2, 0, bytes));
  EXPECT_NE(base, keyed_hash(k1, 1, bytes));
  for (std::size_t n = 0; n < nine.size(); ++n)
    EXPECT_NE(base, keyed_hash(k1, 0, bytes.first(n))) << n;
  // A trailing zero byte is still a byte.
  const std::array<std::uint8_t, 1> zero{0};
  EXPECT_NE(keyed_hash(k1, 0, {}), keyed_hash(k1, 0, zero));
  auto flipped = nine;
  flipped[8] ^= 1;
  EXPECT_NE(base, keyed_hash(k1, 0, flipped));
  // SipHash-1-3 under key (1, 2) of the domain byte 00 and the bytes 01..09,
  // and of the words 1 and 2, from a Python rewrite of the published
  // algorithm that gives its published SipHash-2-4 answers.
  EXPECT_EQ(base, 0x2f7684c5ed0ce886ull);
  EXPECT_EQ(kld::base::keyed_hash_words(k1, 1, 2), 0x247993c91b670e6cull);
  EXPECT_NE(kld::base::keyed_hash_words(k1, 1, 2), kld::base::keyed_hash_words(k1, 2, 1));
  EXPECT_NE(kld::base::keyed_hash_words(k1, 1, 2), kld::base::keyed_hash_words(k2, 1, 2));
  // One key for the process, not one per thread, and not the zero key.
  const HashKey* here = &kld::base::process_hash_key();
  const HashKey* there =
      std::async(std::launch::async, [] { return &kld::base::process_hash_key(); }).get();
  EXPECT_EQ(here, there);
  EXPECT_TRUE(here->k0 != 0 || here->k1 != 0);
}

TEST(Uuid, Version5MatchesPythonUuid5) {
  // Expected values from Python's uuid.uuid5 with the same name spaces.
  struct Case {
    Uuid ns;
    const char* name;
    const char* expected;
  } cases[] = {
      {kNamespaceDns, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {kNamespaceDns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {kNamespaceUrl, "python.org", "7af94e2b-4dd9-50f0-9c9a-8a48519bdef0"},
      {kNamespaceUrl, "\\\\.\\PhysicalDrive0", "fe8f97b5-c657-51fa-9bc0-b75179bb07eb"},
  };
  for (const auto& c : cases) EXPECT_EQ(uuid_v5(c.ns, c.name).to_string(), c.expected) << c.name;
}

TEST(Uuid, Version4IsRandomWithVersionBits) {
  Uuid a = uuid_v4(), b = uuid_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] >> 6, 2);
  auto parsed = Uuid::parse(a.to_string());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, a);
  EXPECT_FALSE(Uuid::parse("not-a-uuid"));
}

TEST(Uuid, FallibleVersion4IdsStayDistinctAcrossBatchesAndForks) {
  // Ids are drawn from batches of random bytes: several batches' worth must
  // all be version 4 and distinct, and a forked child must not hand out the
  // ids its parent is about to.
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    auto u = try_uuid_v4();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->bytes[6] >> 4, 4);
    EXPECT_EQ(u->bytes[8] >> 6, 2);
    EXPECT_TRUE(seen.insert(*u).second) << u->to_string();
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    auto u = try_uuid_v4();
    const bool sent = u && write(fds[1], u->bytes.data(), u->bytes.size()) == 16;
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  auto mine = try_uuid_v4();
  Uuid theirs;
  std::size_t got = 0;
  while (got < theirs.bytes.size()) {
    const ssize_t n = read(fds[0], theirs.bytes.data() + got, theirs.bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, theirs.bytes.size());
  ASSERT_TRUE(mine);
  EXPECT_NE(*mine, theirs);
  EXPECT_EQ(theirs.bytes[6] >> 4, 4);
  EXPECT_FALSE(seen.contains(theirs));
}

TEST(Uuid, FallibleVersion4HasTheVersionBits) {
  std::optional<Uuid> a = try_uuid_v4(), b = try_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->bytes[6] >> 4, 4);
  EXPECT_EQ(a->bytes[8] >> 6, 2);
  std::array<std::uint8_t, 64> buf{};
  EXPECT_TRUE(try_random_bytes(buf));
  EXPECT_TRUE(try_random_bytes(std::span<std::uint8_t>{}));
  // One kernel call gives at most 32 MiB: the tail of a larger buffer must be
  // filled by the following calls.
  std::vector<std::uint8_t> big((33u << 20) + 17, 0);
  ASSERT_TRUE(try_random_bytes(big));
  EXPECT_TRUE(std::any_of(big.end() - 4096, big.end(), [](std::uint8_t v) { return v != 0; }));
}

TEST(Endian, BoundsChecked) {
  const std::uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  auto f = fixed<8>(b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->le16<0>(), 0x0201);
  EXPECT_EQ(f->be16<0>(), 0x0102);
  EXPECT_EQ(f->le32<4>(), 0x08070605u);
  EXPECT_EQ(f->be32<4>(), 0x05060708u);
  EXPECT_EQ(f->be24<5>(), 0x060708u);
  EXPECT_EQ(f->le64<0>(), 0x0807060504030201ull);
  EXPECT_EQ(f->be64<0>(), 0x0102030405060708ull);
  EXPECT_EQ(f->u8<7>(), 0x08);
  EXPECT_EQ((f->bytes<2, 3>()[0]), 0x03);
  EXPECT_TRUE(fixed<4>(b, 4));
  EXPECT_FALSE(fixed<4>(b, 5));
  EXPECT_FALSE(fixed<9>(b));
  EXPECT_FALSE(fixed<1>(b, SIZE_MAX));
  EXPECT_TRUE(fixed<0>(b, 8));
  // A buffer of known length needs no run-time check.
  EXPECT_EQ(fixed_head<4>(b).be32<0>(), 0x01020304u);
  EXPECT_EQ(fixed_head<8>(std::span<const std::uint8_t, 8>(b)).le16<6>(), 0x0807);
  EXPECT_TRUE(sub(b, 8, 0));
  EXPECT_FALSE(sub(b, 4, 5));
  EXPECT_FALSE(sub(b, SIZE_MAX, 1));
}

TEST(ByteReader, PositionedReadsLatchTheFirstFailure) {
  const std::uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  struct Case {
    const char* what;
    std::size_t off;
    std::size_t len;
  };
  // Each read is one byte short of fitting, or wraps.
  const Case cases[] = {{"le32 at 5", 5, 4},
                        {"le16 at 8", 8, 2},
                        {"u8 at 8", 8, 1},
                        {"le64 at SIZE_MAX", SIZE_MAX, 8},
                        {"bytes 4+5", 4, 5}};
  for (const Case& c : cases) {
    ByteReader r(b);
    EXPECT_EQ(r.le32(0), 0x04030201u) << c.what;
    switch (c.len) {
      case 1:
        EXPECT_EQ(r.u8(c.off), 0) << c.what;
        break;
      case 2:
        EXPECT_EQ(r.le16(c.off), 0) << c.what;
        break;
      case 4:
        EXPECT_EQ(r.le32(c.off), 0u) << c.what;
        break;
      case 8:
        EXPECT_EQ(r.le64(c.off), 0u) << c.what;
        break;
      default:
        EXPECT_TRUE(r.bytes(c.off, c.len).empty()) << c.what;
    }
    // Once failed, a read that would fit still yields nothing.
    EXPECT_EQ(r.le16(0), 0) << c.what;
    EXPECT_FALSE(r.ok()) << c.what;
  }
  ByteReader r(b);
  EXPECT_EQ(r.be16(6), 0x0708);
  EXPECT_EQ(r.be64(0), 0x0102030405060708ull);
  EXPECT_EQ(r.bytes(8, 0).size(), 0u);
  EXPECT_TRUE(r.fits(7, 1));
  EXPECT_FALSE(r.fits(7, 2));
  EXPECT_TRUE(r.ok());
}

TEST(ByteReader, CursorAdvancesOnlyOverWhatItRead) {
  const std::uint8_t b[] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ByteReader r(b);
  EXPECT_EQ(r.next_u8(), 0xAA);
  EXPECT_EQ(r.next_le16(), 0x0201);
  EXPECT_EQ(r.next_be32(), 0x03040506u);
  EXPECT_EQ(r.pos(), 7u);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.next_le16(), 0);
  EXPECT_EQ(r.pos(), 7u);
  EXPECT_FALSE(r.ok());

  ByteReader s(b);
  s.skip(6);
  EXPECT_EQ(s.next_bytes(2).size(), 2u);
  EXPECT_EQ(s.remaining(), 0u);
  s.seek(8);
  EXPECT_TRUE(s.ok());
  s.seek(9);
  EXPECT_FALSE(s.ok());
}

#ifndef NDEBUG
TEST(ByteReaderDeathTest, AFailureNobodyCheckedAborts) {
  const std::uint8_t b[] = {0x01};
  EXPECT_DEATH(
      {
        ByteReader r(b);
        (void)r.le32(0);
      },
      "never checked");
}
#endif

TEST(Checked, Overflow) {
  EXPECT_EQ(checked_add<std::uint64_t>(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_FALSE(checked_add<std::uint64_t>(UINT64_MAX, 1));
  EXPECT_FALSE(checked_mul<std::uint64_t>(1ull << 32, 1ull << 32));
  EXPECT_EQ(checked_mul<std::uint32_t>(65536, 65535), 65536u * 65535u);
  EXPECT_FALSE(checked_sub<std::uint32_t>(1, 2));
  EXPECT_EQ(saturating_add<std::uint64_t>(UINT64_MAX, 5), UINT64_MAX);
  EXPECT_EQ(saturating_mul<std::uint64_t>(1ull << 32, 1ull << 32), UINT64_MAX);
  EXPECT_EQ(saturating_mul<std::uint64_t>(1ull << 31, 2), 1ull << 32);
  EXPECT_FALSE(is_power_of_two(0u));
  EXPECT_TRUE(is_power_of_two(1u));
  EXPECT_TRUE(is_power_of_two(std::uint64_t{1} << 63));
  EXPECT_FALSE(is_power_of_two(std::uint64_t{0x6000}));
}

TEST(Decimal, ParseU64) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},
      {"", {}},
      {"+", {}},
      {"-1", {}},
      {"12a", {}},
      {" 1", {}},
      {"007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64_decimal(c.text), c.value) << c.text;
}

TEST(Decimal, U128Text) {
  struct Case {
    std::uint64_t high, low;
    const char* text;
  } cases[] = {
      {0, 0, "0"},
      {0, 9, "9"},
      {0, UINT64_MAX, "18446744073709551615"},
      {1, 0, "18446744073709551616"},
      {UINT64_MAX, UINT64_MAX, "340282366920938463463374607431768211455"},
      {0x0000000000000036ULL, 0x35C9ADC5DEA00000ULL, "1000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(u128_decimal(c.high, c.low), c.text) << c.text;
}

TEST(Hex, RoundTrip) {
  const std::uint8_t b[] = {0x00, 0xAB, 0x0F, 0xFF};
  EXPECT_EQ(to_hex(b), "00ab0fff");
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>{}), "");
  EXPECT_EQ(from_hex("00AB0fff"), std::vector<std::uint8_t>(b, b + 4));
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

TEST(Utf16, StrictAndLossy) {
  const std::uint8_t ascii[] = {'A', 0, 'b', 0};
  EXPECT_EQ(utf16le_to_utf8(ascii), "Ab");
  const std::uint8_t odd[] = {'A', 0, 'b'};
  EXPECT_FALSE(utf16le_to_utf8(odd));
  EXPECT_EQ(utf16le_to_utf8_lossy(odd), "A");
  const std::uint8_t unpaired[] = {0x00, 0xD8, 0x41, 0x00};
  EXPECT_FALSE(utf16le_to_utf8(unpaired));
  EXPECT_EQ(utf16le_to_utf8_lossy(unpaired),
            "\xEF\xBF\xBD"
            "A");
  const std::uint8_t lone_low[] = {0x00, 0xDC};
  EXPECT_EQ(utf16le_to_utf8_lossy(lone_low), "\xEF\xBF\xBD");
  const std::uint8_t pair[] = {0x3D, 0xD8, 0x00, 0xDE};  // U+1F600
  EXPECT_EQ(utf16le_to_utf8(pair), "\xF0\x9F\x98\x80");
  const std::uint8_t bmp[] = {0xE9, 0x00, 0xAC, 0x20};  // é €
  EXPECT_EQ(utf16le_to_utf8(bmp), "\xC3\xA9\xE2\x82\xAC");
}

TEST(Echo, LongTextsAreCutBeforeACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  std::string euros;
  for (int i = 0; i < 64; ++i) euros += euro;
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"list_source", "list_source"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::string(64, 'x') + "\u2026"},
      {std::string(10 << 20, 'x'), std::string(64, 'x') + "\u2026"},
      // Sixty-four characters of three bytes each are kept whole.
      {euros, euros},
      {euros + "x", euros + "\u2026"},
      {std::string(63, 'x') + euro + euro, std::string(63, 'x') + euro + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(echoed_prefix(c.text), c.shown) << c.text.substr(0, 80);
  EXPECT_EQ(echoed_prefix("abcdef", 3), "abc\u2026");
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace kld::base

#include "base/time.h"

namespace kld::base {
namespace {

TEST(Time, FormatUnixTime) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t micros;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00.000000Z"},
      {-1, 0, "1969-12-31T23:59:59.000000Z"},
      {253402300799, 0, "9999-12-31T23:59:59.000000Z"},
      {253402300800, 0, "10000-01-01T00:00:00.000000Z"},
      {951782400, 1234567, "2000-02-29T00:00:00.234567Z"},
      {-62135596800, 0, "0001-01-01T00:00:00.000000Z"},
      // A deleted record's time near the largest u64 of 100 ns units.
      {1833029933770, 955161, "60056-05-28T05:36:10.955161Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_unix_time(c.seconds, c.micros), c.text);
}

TEST(Time, DaysFromCivilCarriesPastMonthEnd) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2023, 2, 30), days_from_civil(2023, 3, 2));
  EXPECT_EQ(days_from_civil(1980, 1, 1) * 86400, 315532800);
}

}  // namespace
}  // namespace kld::base

namespace kld::base {
namespace {

TEST(Utf8, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},                                                     // truncated sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: byte by byte
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

// The published SipHash-2-4 answers for key 00..0f and messages 00..07 and
// 00..0f; the word form is the byte form of the same 16 bytes; a keyed set
// keeps values that share their low bits apart.
TEST(KeyedHash, SipHashAnswersAndKeyedSets) {
  const HashKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  std::array<std::uint8_t, 16> message{};
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(siphash24(key, std::span(message).first(8)), 0x93f5f5799a932462ull);
  EXPECT_EQ(siphash24(key, message), 0x3f2acc7f57c29bdbull);
  EXPECT_EQ(keyed_hash_words(key, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull),
            siphash13(key, message));
  KeyedSet set;
  for (std::uint64_t c = 0; c < 1000; ++c) set.insert(c * 4096);
  EXPECT_EQ(set.size(), 1000u);
  EXPECT_FALSE(set.insert(4096).second);
}

}  // namespace
}  // namespace kld::base

// Texts of every length class come back in order, whole, across blocks.
TEST(TextList, KeepsTextsInOrderAcrossBlocks) {
  std::vector<std::string> texts = {
      "", "a", std::string(127, 'b'), std::string(128, 'c'), std::string(70000, 'd'), ""};
  for (int i = 0; i < 5000; ++i) texts.push_back("id-" + std::to_string(i));
  texts.push_back(std::string(200000, 'e'));
  kld::base::TextList list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  for (const std::string& t : texts) list.push_back(t);
  EXPECT_EQ(list.size(), texts.size());
  EXPECT_EQ(list.strings(), texts);
  std::size_t n = 0;
  for (std::string_view t : list) EXPECT_EQ(t, texts[n++]);
  EXPECT_EQ(n, texts.size());
}
