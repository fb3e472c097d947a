// The E01 mapping digest: its composition, pinned, and what it covers.
#include <gtest/gtest.h>

#include "zephrin/image/ewf.h"
#include "zephrin/image/ewf_test_support.h"

namespace zephrin::image {
namespace {

using testing::ewf::Bytes;
using testing::ewf::E01Builder;
using testing::ewf::get64;
using testing::ewf::open_bytes;
using testing::ewf::seal;
using testing::ewf::small_image;

// ---- the mapping digest ----

TEST(EwfMappingDigest, GoldenAndStable) {
  E01Builder b = small_image();
  b.stored_zlib = true;
  b.standard();
  const Bytes file = b.build();
  auto first = open_bytes(file);
  auto second = open_bytes(file);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->mapping_digest(), (*second)->mapping_digest());
  EXPECT_NE((*first)->id(), (*second)->id());
  EXPECT_EQ(to_hex_lower((*first)->mapping_digest()),
            "ea73af3fad4cb137e7412cec9c51a8d7c98820670d8a2a6ff3622abd5e28c40c");

  // Recomputed here from the composition: tag, NUL, length, file header, then
  // per descriptor its offset and bytes and per body read offset, length, bytes.
  kld::base::Sha256 h;
  hash_ewf_map_tag(h);
  h.update_u64_le(file.size());
  h.update(std::span(file).first(13));
  for (const auto& s : b.sections()) {
    h.update_u64_le(s.offset);
    h.update(std::span(file).subspan(s.offset, 76));
    if (s.type == "sectors" || s.type == "done") continue;
    const std::uint64_t next = get64(file, s.offset + 16);
    h.update_u64_le(s.offset + 76);
    h.update_u64_le(next - s.offset - 76);
    h.update(std::span(file).subspan(s.offset + 76, next - s.offset - 76));
  }
  EXPECT_EQ(h.finish(), (*first)->mapping_digest());
  // The tag's bytes, its zero byte and a length, spelled out.
  std::string tagged = "KLD-EWF-E01-map-v1";
  tagged.push_back('\0');
  EXPECT_EQ(tagged.size(), 19u);
  kld::base::Sha256 tag_only;
  hash_ewf_map_tag(tag_only);
  EXPECT_EQ(tag_only.finish(), kld::base::sha256(tagged));
  tagged += std::string("\x05\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(start_mapping_digest(EWF_MAP_TAG, 5).finish(), kld::base::sha256(tagged));

  // Bytes the reader does not examine still count (hash bytes 16-31), but
  // chunk data does not.
  Bytes changed = file;
  const std::uint64_t hash = b.offset_of("hash") + 76;
  changed[hash + 20] ^= 0xFF;
  seal(changed, hash, 36);
  auto other = open_bytes(changed);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE((*other)->mapping_digest(), (*first)->mapping_digest());
  Bytes data_changed = file;
  data_changed[(*first)->chunks()[0].offset] ^= 1;
  auto same = open_bytes(data_changed);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->mapping_digest(), (*first)->mapping_digest());
}

}  // namespace
}  // namespace zephrin::image
