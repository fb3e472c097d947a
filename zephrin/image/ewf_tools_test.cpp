// E01 images and the independent tools: the test builder's images as
// ewfverify and ewfexport read them, and images the acquisition tool wrote,
// damaged or reordered.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zephrin/image/ewf.h"
#include "zephrin/image/ewf_test_support.h"

namespace zephrin::image {
namespace {

using testing::ewf::Bytes;
using testing::ewf::E01Builder;
using testing::ewf::get32;
using testing::ewf::get64;
using testing::ewf::open_bytes;
using testing::ewf::open_error;
using testing::ewf::put32;
using testing::ewf::put64;
using testing::ewf::read_all;
using testing::ewf::read_error;
using testing::ewf::seal;
using testing::ewf::small_image;

namespace fs = std::filesystem;

// A private folder for files handed to the independent tools.
class ToolDir {
 public:
  ToolDir() : dir_(fs::temp_directory_path() / fmt::format("kld-ewf-{}", ::getpid())) {
    fs::create_directories(dir_);
  }
  ~ToolDir() { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const Bytes& bytes) const {
    const fs::path img = dir_ / name;
    std::FILE* out = std::fopen(img.c_str(), "wb");
    EXPECT_NE(out, nullptr) << img;
    if (out == nullptr) return img;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size()) << img;
    EXPECT_EQ(std::fclose(out), 0) << img;
    return img;
  }

  // ewfverify's exit status: 0 when the stored digests match the data.
  int verify(const fs::path& img) const {
    return std::system(fmt::format("ewfverify -q '{}' > /dev/null 2>&1", img.string()).c_str());
  }

  // Every logical byte as ewfexport writes it; a failed export fails the
  // test and answers nothing.
  Bytes exported(const fs::path& img) const {
    const fs::path out = dir_ / "out";
    const int status =
        std::system(fmt::format("ewfexport -u -q -f raw -t '{}' '{}' > /dev/null 2>&1",
                                out.string(), img.string())
                        .c_str());
    EXPECT_EQ(status, 0) << "ewfexport of " << img;
    if (status != 0) return {};
    std::ifstream in(out.string() + ".raw", std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(out.string() + ".raw");
    fs::remove(out.string() + ".raw.info");
    return bytes;
  }

 private:
  fs::path dir_;
};

// ---- the builder agrees with the independent tools ----

TEST(EwfBuilder, IndependentToolsReadItsImages) {
  const ToolDir tools;
  for (int variant = 0; variant < 3; ++variant) {
    const bool relative = variant != 1;
    E01Builder b = small_image();
    b.relative_base = relative;
    b.stored_zlib = variant == 2;  // the layout of the pinned digest
    b.standard();
    const fs::path img = tools.write("built.E01", b.build());
    EXPECT_EQ(tools.verify(img), 0) << "variant " << variant;
    const Bytes exported = tools.exported(img);
    ASSERT_FALSE(exported.empty()) << "variant " << variant;
    EXPECT_EQ(exported, b.data()) << "variant " << variant;
  }
}

// ---- an intact image from the acquisition tool, with a few bytes changed ----

Bytes fixture(const char* name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  if (dir == nullptr) {
    ADD_FAILURE() << "KLD_FIXTURES is not set";
    return {};
  }
  std::ifstream in(std::string(dir) + "/ewf/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Section {
  std::string type;
  std::uint64_t offset;
  std::uint64_t next;
};

// The descriptors of a file the tool wrote, by walking the chain.
std::vector<Section> walk(const Bytes& f) {
  std::vector<Section> out;
  std::uint64_t p = 13;
  while (p + 76 <= f.size()) {
    std::string type(f.begin() + static_cast<std::ptrdiff_t>(p),
                     f.begin() + static_cast<std::ptrdiff_t>(p) + 16);
    type = type.c_str();
    const std::uint64_t next = get64(f, p + 16);
    out.push_back({type, p, next});
    if (type == "done" || next <= p) break;
    p = next;
  }
  return out;
}

std::vector<std::string> types(const std::vector<Section>& sections) {
  std::vector<std::string> out;
  for (const auto& s : sections) out.push_back(s.type);
  return out;
}

// The file with its sections laid out in `order`, "disk" standing for the
// volume section renamed: every body copied as it is, every descriptor's
// next and size rewritten for its new place, and resealed.
Bytes reordered(const Bytes& f, const std::vector<std::string>& order) {
  std::vector<Section> left = walk(f);
  Bytes out(f.begin(), f.begin() + 13);
  for (const std::string& type : order) {
    const std::string was = type == "disk" ? "volume" : type;
    const auto it =
        std::find_if(left.begin(), left.end(), [&](const Section& s) { return s.type == was; });
    EXPECT_NE(it, left.end()) << "no " << was << " section to move";
    if (it == left.end()) return {};
    const bool done = type == "done";
    const auto at = [&](std::uint64_t off) { return f.begin() + static_cast<std::ptrdiff_t>(off); };
    Bytes d(at(it->offset), at(it->offset + 76));
    std::fill_n(d.begin(), 16, 0);
    std::copy(type.begin(), type.end(), d.begin());
    const Bytes body = done ? Bytes{} : Bytes(at(it->offset + 76), at(it->next));
    const std::uint64_t p = out.size();
    put64(d, 16, done ? p : p + 76 + body.size());
    if (!done) put64(d, 24, 76 + body.size());  // done keeps its size
    seal(d, 0, 76);
    out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), body.begin(), body.end());
    left.erase(it);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " sections left behind";
  return out;
}

TEST(EwfToolImage, DamageIsRefusedOrNeverServed) {
  const Bytes file = fixture("e6-fast.E01");
  ASSERT_FALSE(file.empty());
  auto intact = open_bytes(file);
  ASSERT_TRUE(intact) << intact.error().message();
  const auto& chunks = (*intact)->chunks();
  const std::uint64_t x = *(*intact)->info().block_size;
  std::uint64_t table = 0;
  for (const auto& s : walk(file))
    if (s.type == "table") table = s.offset + 76;
  ASSERT_NE(table, 0u);

  {  // A table entry pointing past the end of the file.
    Bytes f = file;
    const std::uint32_t n = get32(f, table);
    put32(f, table + 24 + 4 * (n - 1), 0x7FFF'0000);
    seal(f, table + 24, 4 * n + 4);
    EXPECT_EQ(open_error(f),
              "malformed EWF image: chunk range outside preceding sectors or non-increasing");
  }
  {  // Cut inside the sectors: the chain's next descriptor is gone.
    Bytes f(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
    EXPECT_EQ(
        open_error(f),
        "malformed EWF image: invalid section chain, overlap, gap or truncated next descriptor");
  }
  // One flipped byte in a raw and in a compressed chunk: only that chunk fails.
  const auto raw =
      std::find_if(chunks.begin(), chunks.end(), [](const auto& e) { return !e.compressed; });
  // A compressed chunk of text: flipping a bit of a chunk of zeros may only
  // change which zeros a match copies.
  const auto packed = std::find_if(chunks.begin(), chunks.end(), [&](const auto& e) {
    const Bytes bytes = read_all(**intact, static_cast<std::uint64_t>(&e - chunks.data()) * x, 64);
    return e.compressed && std::any_of(bytes.begin(), bytes.end(), [](auto v) { return v != 0; });
  });
  ASSERT_NE(raw, chunks.end());
  ASSERT_NE(packed, chunks.end());
  for (auto it : {raw, packed}) {
    Bytes f = file;
    f[it->offset + it->stored_length / 2] ^= 0x40;
    auto img = open_bytes(f);
    ASSERT_TRUE(img);
    const std::uint64_t k = static_cast<std::uint64_t>(it - chunks.begin());
    const std::string err = read_error(**img, k * x, x);
    if (it->compressed)
      EXPECT_TRUE(
          err == "I/O error: EWF invalid zlib stream/checksum" ||
          err == "I/O error: EWF zlib stream incomplete, trailing data or invalid decoded length")
          << err;
    else
      EXPECT_EQ(err, "I/O error: EWF raw chunk checksum mismatch");
    const std::uint64_t other = k == 0 ? 1 : 0;
    EXPECT_EQ(read_all(**img, other * x, x), read_all(**intact, other * x, x));
  }
}

// The order a widely used imaging program writes on real disks: the data
// section after the stored digests, and "disk" for the volume. Made from the
// acquisition tool's image by moving its sections; ewfexport reads it, and
// this reader must read the same bytes.
TEST(EwfToolImage, DataAfterTheStoredDigestsReadsAsExported) {
  const Bytes file = fixture("linen6-sha1.E01");
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(types(walk(file)),
            (std::vector<std::string>{"header", "header", "volume", "sectors", "table", "table2",
                                      "data", "digest", "hash", "done"}));
  const std::vector<std::string> order = {"header", "header", "disk", "sectors", "table",
                                          "table2", "digest", "hash", "data",    "done"};
  const Bytes moved = reordered(file, order);
  ASSERT_EQ(types(walk(moved)), order);
  // Only sections after the chunk tables moved: the chunks are where they were.
  ASSERT_EQ(walk(moved)[3].offset, walk(file)[3].offset);

  const ToolDir tools;
  const fs::path img = tools.write("reordered.E01", moved);
  EXPECT_EQ(tools.verify(img), 0);
  const Bytes exported = tools.exported(img);
  ASSERT_FALSE(exported.empty());

  auto image = open_bytes(moved);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ((*image)->len(), exported.size());
  EXPECT_EQ(read_all(**image, 0, (*image)->len()), exported);
  auto original = open_bytes(file);
  ASSERT_TRUE(original) << original.error().message();
  const ImageInfo& info = (*image)->info();
  ASSERT_TRUE(info.stored_md5 && info.stored_sha1);
  EXPECT_EQ(info.stored_md5, (*original)->info().stored_md5);
  EXPECT_EQ(info.stored_sha1, (*original)->info().stored_sha1);
  EXPECT_EQ(info.acquisition, (*original)->info().acquisition);
  EXPECT_EQ(info.details, "fixed disk");
}

}  // namespace
}  // namespace zephrin::image
