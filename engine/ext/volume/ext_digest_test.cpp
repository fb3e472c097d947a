// Canonical JSON and tagged digests: value forms, escapes against Python's
// json module, both sinks giving the same bytes, and the framing of every
// domain tag against Python's hashlib.
#include "engine/ext/volume/ext_digest.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "engine/ext/volume/ext_superblock.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::run_tool;

// Returns a value, so it can't use ASSERT; a failed encoding is recorded here and yields an empty
// string, which then fails the caller's comparison too.
std::string text_of(const std::function<void(JsonOut&)>& fn) {
  auto t = canonical_json(fn);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

// Runs a python3 snippet with `arg` (hex) as sys.argv[1]; its standard output.
std::string python(const std::string& code, const std::string& arg_hex) {
  // The snippet sits in single quotes on a shell command line, so it must not contain one itself.
  // The argument is hex and needs no quoting.
  auto out = run_tool("python3 -c '" + code + "' " + arg_hex);
  return out ? *out : std::string();
}

std::string hex_of(std::string_view s) {
  return kld::base::to_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(CanonicalJson, ValueForms) {
  EXPECT_EQ(text_of([](JsonOut& o) { o.raw("[]"); }), "[]");
  EXPECT_EQ(text_of([](JsonOut& o) { o.raw("{}"); }), "{}");
  EXPECT_EQ(text_of([](JsonOut& o) { write_optional_digest_hex(o, std::nullopt); }), "null");
  // Only the two end bytes are set, so a lost leading zero or a reversed byte order would show:
  // ab, then 30 zero bytes as 60 digits, then 01.
  kld::base::Sha256Digest d{};
  d[0] = 0xAB;
  d[31] = 0x01;
  EXPECT_EQ(text_of([&](JsonOut& o) { write_optional_digest_hex(o, d); }),
            "\"ab" + std::string(60, '0') + "01\"");
  EXPECT_EQ(text_of([](JsonOut& o) { write_u64_text(o, 0); }), "\"0\"");
  // The largest 64-bit value keeps all 20 digits because it is written as text.
  EXPECT_EQ(text_of([](JsonOut& o) { write_u64_text(o, ~std::uint64_t{0}); }),
            "\"18446744073709551615\"");
  EXPECT_EQ(text_of([](JsonOut& o) { write_number_or_null(o, std::optional<std::uint32_t>{}); }),
            "null");
  // A present zero must stay distinct from an absent value.
  EXPECT_EQ(text_of([](JsonOut& o) { write_number_or_null(o, std::optional<std::uint32_t>{0}); }),
            "0");
}

TEST(CanonicalJson, EscapesMatchPython) {
  std::string all;
  // Covers each ASCII character except NUL; the next line adds multi-byte characters and a few
  // repeats.
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "/é☃\x7f\t\n\x1f";
  const std::string ours = text_of([&](JsonOut& o) { o.string(all); });
  const std::string theirs = python(
      "import json,sys; s=bytes.fromhex(sys.argv[1]).decode(); "
      "sys.stdout.buffer.write(json.dumps(s, ensure_ascii=False, "
      "separators=(\",\",\":\")).encode())",
      hex_of(all));
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(text_of([](JsonOut& o) { o.string("a\tb\nc\x1f/\x7f"); }), "\"a\\tb\\nc\\u001f/\x7f\"");
}

TEST(CanonicalJson, BothSinksGiveTheSameBytes) {
  auto src = testing::open_fixture("ext4-csum.img");
  auto sb = read_ext_superblock(*src, testing::never_stop());
  // Both layers are checked because the lambda below dereferences both.
  ASSERT_TRUE(sb && *sb);
  // A document longer than the digest writer's buffer, so it drains several times.
  auto write = [&](JsonOut& o) {
    o.raw("[");
    for (int i = 0; i < 1000; ++i) {
      if (i) o.raw(",");
      write_json(o, **sb);
    }
    o.raw("]");
  };
  auto text = canonical_json(write);
  ASSERT_TRUE(text);
  // More than 196,608 bytes, so the buffer must drain repeatedly and the digest can't come from a
  // single final flush.
  ASSERT_GT(text->size(), 3 * DigestWriter::BUFFER_BYTES);
  auto digest = canonical_digest("", write);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, kld::base::sha256(*text));
  // Writes of any size in any pieces hash as their concatenation.
  DigestWriter w;
  std::size_t at = 0;
  // 63, 64 and 65 fall around the 64-byte SHA-256 block, while 70,000 and 131,072 exceed the
  // 65,536-byte buffer. The pieces add up to 201,270 bytes, and the text must be at least that
  // long because substr throws when its start lies past the end.
  for (std::size_t piece : {1u, 63u, 64u, 65u, 70'000u, 131'072u, 5u}) {
    w.write(std::string_view(*text).substr(at, piece));
    at += piece;
  }
  w.write(std::string_view(*text).substr(at));
  EXPECT_EQ(w.finish(), kld::base::sha256(*text));
}

TEST(CanonicalJson, TagFramingMatchesPython) {
  struct Case {
    ExtDigestTag tag;
    // The framing size in bytes, counting the trailing 0x00 where there is one: 28 characters give
    // 29, while the current observation tag stays at its 30 characters.
    std::size_t framing;
    // A Python bytes literal; the doubled backslash leaves \x00 for Python to turn into the byte.
    const char* python_prefix;
  } cases[] = {
      {ExtDigestTag::MetadataEvidence, 29, "b\"KLD EXT metadata evidence v1\\x00\""},
      {ExtDigestTag::BackingReference, 29, "b\"KLD EXT backing reference v1\\x00\""},
      {ExtDigestTag::OutputName, 23, "b\"KLD EXT output name v1\\x00\""},
      {ExtDigestTag::CurrentObservation, 30, "b\"KLD EXT current observation v1\""},
      {ExtDigestTag::JournalContent, 0, "b\"\""},
  };
  const std::string payload = "[\"x\",1,{\"a\":null}]";
  for (const auto& c : cases) {
    EXPECT_EQ(ext_digest_framing(c.tag).size(), c.framing) << ext_digest_tag_text(c.tag);
    // The payload goes through raw, so both sides hash identical bytes after the prefix. For the
    // journal tag the prefix is empty and this is the plain hash of the payload.
    auto ours = tagged_digest(c.tag, [&](JsonOut& o) { o.raw(payload); });
    ASSERT_TRUE(ours);
    const std::string theirs =
        python(std::string("import hashlib,sys; print(hashlib.sha256(") + c.python_prefix +
                   " + bytes.fromhex(sys.argv[1])).hexdigest(), end=\"\")",
               hex_of(payload));
    EXPECT_EQ(*ours, theirs) << ext_digest_tag_text(c.tag);
  }
  // The journal content tag is the first element of its own document.
  EXPECT_EQ(ext_digest_tag_text(ExtDigestTag::JournalContent), "kld-ext-journal-content-v1");
}

TEST(CanonicalJson, TagsSeparateDigests) {
  const std::string doc = "{\"k\":1}";
  auto evidence = tagged_digest(ExtDigestTag::MetadataEvidence, [&](JsonOut& o) { o.raw(doc); });
  auto backing = tagged_digest(ExtDigestTag::BackingReference, [&](JsonOut& o) { o.raw(doc); });
  ASSERT_TRUE(evidence && backing);
  // The framing must change the result even though the document is the same.
  EXPECT_NE(*evidence, kld::base::sha256_hex(doc));
  // These two tags have equal length, so only their text tells the digests apart.
  EXPECT_NE(*evidence, *backing);
  // A member written as null and the same member left out are different documents.
  auto with_null = tagged_digest(ExtDigestTag::MetadataEvidence,
                                 [](JsonOut& o) { o.raw("{\"a\":1,\"b\":null}"); });
  auto left_out =
      tagged_digest(ExtDigestTag::MetadataEvidence, [](JsonOut& o) { o.raw("{\"a\":1}"); });
  EXPECT_NE(*with_null, *left_out);
  EXPECT_EQ(evidence->size(), 64u);
}

}  // namespace
}  // namespace kld::engine::ext
