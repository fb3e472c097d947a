#include "engine/sources/same_path.h"

#include <gtest/gtest.h>

namespace kld::engine {
namespace {

TEST(SamePath, ComponentsNotTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/srv/images/disk.img", "/srv/images/disk.img", true},
      {"/srv//images///disk.img", "/srv/images/disk.img", true},
      {"/srv/images/", "/srv/images", true},
      {"/srv/./images/./disk.img", "/srv/images/disk.img", true},
      {"/./srv", "/srv", true},
      {"//srv", "/srv", true},
      {"/", "///", true},
      {"a/b", "a//b/", true},
      {"", "", true},
      // Case matters; names compare byte for byte.
      {"/srv/Images/disk.img", "/srv/images/disk.img", false},
      // A backslash is part of a name: these are two files.
      {"/srv/images\\disk.img", "/srv/images/disk.img", false},
      {"C:\\images\\disk.img", "C:/images/disk.img", false},
      // Root and relative differ; a leading "." counts, ".." always does.
      {"/srv", "srv", false},
      {"./srv", "srv", false},
      {"/srv/../etc", "/etc", false},
      {"/srv/..", "/srv", false},
      {"/srv/images", "/srv/images/disk.img", false},
      {"/srv", "", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(same_path(k.a, k.b), k.same) << k.a << " vs " << k.b;
    EXPECT_EQ(same_path(k.b, k.a), k.same) << k.b << " vs " << k.a;
  }
}

}  // namespace
}  // namespace kld::engine
