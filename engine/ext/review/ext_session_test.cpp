/*
 * Checks the claim format, the backing digest, the session file name and the disk probes directly,
 * with no scan or save. Claim texts are built by hand around two fixed digests and fed to the
 * reader; other claims go through the writer and back. The backing digest is compared with one
 * computed by python3, so that test needs a shell and python3 on the machine. The probes use the
 * folder fixture's topology, except in the last test, which needs a real folder in /dev/shm.
 */
#include "engine/ext/review/ext_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "engine/ext/review/ext_output_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::DESTINATION_DISK;
using testing::ExtOutputFolders;
using testing::SOURCE_DISK;

const std::string DIGEST_A(64, 'a');
const std::string DIGEST_B = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// `body` lands between image_bytes and the closing brace, so it must be empty or start with a
// comma.
std::string claim_text(std::string_view body) {
  return "{\"format\":\"kld-ext-review\",\"version\":1,\"backing_digest\":\"" + DIGEST_A +
         "\",\"evidence_digest\":\"" + DIGEST_B + "\",\"image_bytes\":\"4096\"" +
         std::string(body) + "}";
}

TEST(ExtSession, ClaimsAreReadOnlyInTheirExactForm) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;  // empty: admitted
  };
  // Two refusals are kept apart: this one for a text without the exact JSON shape (an unknown,
  // doubled or absent key, or more than white space after the value), the next for a well-shaped
  // claim with a value that is not admitted.
  const std::string schema = "EXT recovery/session refused: invalid reference session schema";
  const std::string invalid = "EXT recovery/session refused: invalid reference session";
  // Letter case is free in the digests but not in the format name. A size that fails as a decimal
  // keeps the decimal parser's own text: "01" has a leading zero, and 18446744073709551616 is one
  // more than 64 bits hold. The length cases pad a good claim with spaces, which pass at 4,096
  // bytes, so at 4,097 only the length can be at fault.
  const Case cases[] = {
      {"with partition", claim_text(",\"partition_index\":2"), ""},
      {"null partition", claim_text(",\"partition_index\":null"), ""},
      {"without partition", claim_text(""), ""},
      {"trailing white space", claim_text("") + " \t\r\n", ""},
      {"array form",
       "[\"kld-ext-review\",1,\"" + DIGEST_A + "\",\"" + DIGEST_B + "\",\"4096\",null]", ""},
      {"capital digests",
       "{\"format\":\"kld-ext-review\",\"version\":1,\"backing_digest\":\"" + std::string(64, 'A') +
           "\",\"evidence_digest\":\"" + std::string(64, 'F') + "\",\"image_bytes\":\"1\"}",
       ""},
      {"extra key", claim_text(",\"note\":1"), schema},
      {"twice a key", claim_text(",\"version\":1"), schema},
      {"trailing value", claim_text("") + "x", schema},
      {"not json", "kld-ext-review", schema},
      {"missing key", "{\"format\":\"kld-ext-review\"}", schema},
      {"version 2",
       "{\"format\":\"kld-ext-review\",\"version\":2,\"backing_digest\":\"" + DIGEST_A +
           "\",\"evidence_digest\":\"" + DIGEST_B + "\",\"image_bytes\":\"4096\"}",
       invalid},
      {"partition 0", claim_text(",\"partition_index\":0"), invalid},
      {"other format",
       "{\"format\":\"kld-ext-Review\",\"version\":1,\"backing_digest\":\"" + DIGEST_A +
           "\",\"evidence_digest\":\"" + DIGEST_B + "\",\"image_bytes\":\"4096\"}",
       invalid},
      {"short digest",
       "{\"format\":\"kld-ext-review\",\"version\":1,\"backing_digest\":\"" + DIGEST_A.substr(1) +
           "\",\"evidence_digest\":\"" + DIGEST_B + "\",\"image_bytes\":\"4096\"}",
       invalid},
      {"size 0",
       "{\"format\":\"kld-ext-review\",\"version\":1,\"backing_digest\":\"" + DIGEST_A +
           "\",\"evidence_digest\":\"" + DIGEST_B + "\",\"image_bytes\":\"0\"}",
       invalid},
      {"size 01",
       "{\"format\":\"kld-ext-review\",\"version\":1,\"backing_digest\":\"" + DIGEST_A +
           "\",\"evidence_digest\":\"" + DIGEST_B + "\",\"image_bytes\":\"01\"}",
       "EXT preview refused: invalid decimal logical offset"},
      {"size 2^64",
       "{\"format\":\"kld-ext-review\",\"version\":1,\"backing_digest\":\"" + DIGEST_A +
           "\",\"evidence_digest\":\"" + DIGEST_B + "\",\"image_bytes\":\"18446744073709551616\"}",
       "EXT preview refused: logical offset overflow"},
      {"empty", "", "EXT recovery/session refused: session exceeds size limit"},
      {"4,097 bytes", claim_text("") + std::string(4097 - claim_text("").size(), ' '),
       "EXT recovery/session refused: session exceeds size limit"},
      {"4,096 bytes", claim_text("") + std::string(4096 - claim_text("").size(), ' '), ""},
  };
  for (const Case& c : cases) {
    auto claim = read_session_claim(bytes_of(c.text));
    if (c.expected.empty()) {
      EXPECT_TRUE(claim) << c.what << ": " << claim.error();
    } else {
      // This must be an ASSERT, as calling error() on an admitted claim is undefined. It ends the
      // loop at the first claim that should have been refused.
      ASSERT_FALSE(claim) << c.what;
      EXPECT_EQ(claim.error(), c.expected) << c.what;
    }
  }
  auto without = read_session_claim(bytes_of(claim_text("")));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->partition_index, std::nullopt);
}

TEST(ExtSession, AWrittenClaimReadsBackAsItself) {
  for (std::optional<std::uint32_t> partition :
       {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{4'294'967'295u}}) {
    // The size is the largest 64-bit value, one below the size refused above, and the second
    // partition is the largest 32-bit value. Digits lost in writing or reading would break the
    // comparison with the first claim.
    SessionClaim claim{"kld-ext-review", 1, DIGEST_A, DIGEST_B, "18446744073709551615", partition};
    auto text = write_session_claim(claim);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->find_first_of(" \n"), std::string::npos);
    auto back = read_session_claim(bytes_of(*text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, claim);
  }
}

// python3 as the independent hash of the tag, the zero byte and the text.
std::string python_backing_digest(const RawUsnIdentity& id, std::uint64_t length) {
  std::string ids;
  for (std::size_t i = 0; i < id.file_id.size(); ++i)
    ids += (i ? "," : "") + std::to_string(id.file_id[i]);
  // The hashed text is a JSON array of the identity and the length. It must match the library's
  // text byte for byte, key order and lack of spaces included, since one changed byte gives
  // another digest.
  const std::string payload = "[{\"volume_serial\":" + std::to_string(id.volume_serial) +
                              ",\"file_id\":[" + ids +
                              "],\"creation_time\":" + std::to_string(id.creation_time) +
                              ",\"last_write_time\":" + std::to_string(id.last_write_time) + "}," +
                              std::to_string(length) + "]";
  // The doubled backslash leaves \x00 for python to turn into the zero byte; a real zero here
  // would end the command early at c_str(). The payload holds double quotes but no single ones, so
  // the shell passes it on as one argument.
  const std::string command =
      "python3 -c 'import hashlib,sys; sys.stdout.write(hashlib.sha256(b\"KLD EXT backing "
      "reference v1\\x00\" + sys.argv[1].encode()).hexdigest())' '" +
      payload + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  // Room for twice the 64 characters expected, so surplus output shows up as a wrong size. A
  // failed popen or python3 gives an empty string, which the caller's size check reports.
  std::string out(128, '\0');
  out.resize(std::fread(out.data(), 1, out.size(), p));
  if (::pclose(p) != 0) return {};
  return out;
}

TEST(ExtSession, TheBackingDigestBindsTheImageIdentityAndLength) {
  ExtOutputFolders f;
  f.write_image(std::vector<std::uint8_t>(8192, 1));
  auto spec = f.source_spec();
  ASSERT_TRUE(spec) << spec.error();
  auto digest = ext_backing_digest(*spec);
  ASSERT_TRUE(digest) << digest.error();
  const std::string oracle = python_backing_digest(*spec->usn_backing, 8192);
  ASSERT_EQ(oracle.size(), 64u) << "python3 gave no digest";
  EXPECT_EQ(*digest, oracle);

  SessionClaim claim{"kld-ext-review", 1, *digest, DIGEST_B, "8192", std::nullopt};
  EXPECT_TRUE(check_session_backing(claim, *spec));
  SessionClaim capitals = claim;
  for (char& c : capitals.backing_digest) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(check_session_backing(capitals, *spec));

  const std::string changed = "EXT recovery/session refused: session backing identity changed";
  // The digest in this claim is still right and only the stated length differs, so the refusal
  // shows that image_bytes is compared on its own.
  SessionClaim longer = claim;
  longer.image_bytes = "8193";
  SourceSpec other = *spec;
  other.usn_backing->file_id[0] ^= 1;
  const std::pair<const SessionClaim*, const SourceSpec*> refused[] = {{&longer, &*spec},
                                                                       {&claim, &other}};
  for (auto [c, s] : refused) {
    auto r = check_session_backing(*c, *s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), changed);
  }
  SourceSpec unbound = *spec;
  unbound.usn_backing.reset();
  EXPECT_EQ(ext_backing_digest(unbound).error(),
            "EXT recovery/session refused: no exact backing identity");
  SourceSpec no_length = *spec;
  no_length.len.reset();
  EXPECT_EQ(ext_backing_digest(no_length).error(), "EXT recovery/session refused: no image length");
}

TEST(ExtSession, SessionPathsAndProbes) {
  EXPECT_EQ(session_file_name(DIGEST_B), "kld-ext-0123456789abcdef01234567.kld-ext-session.json");
  // The suffix is matched without regard to case and must end the path; the suffix alone also
  // passes. The last path holds the byte 0xff, which is not valid UTF-8.
  const std::pair<std::string, bool> paths[] = {
      {"/x/a.kld-ext-session.json", true},      {"/x/A.KLD-EXT-SESSION.JSON", true},
      {".kld-ext-session.json", true},          {"/x/a.json", false},
      {"/x/a.kld-ext-session.json.bak", false}, {"/x/\xff.kld-ext-session.json", false},
  };
  for (const auto& [path, ok] : paths) {
    auto c = check_session_path(path);
    EXPECT_EQ(c.has_value(), ok) << path;
    if (!ok) {
      EXPECT_EQ(c.error(), "EXT recovery/session refused: select EXT reference session file");
    }
  }

  ExtOutputFolders f;
  // The second argument is false for an output folder and true for a session file. The answer is
  // the disks the path lies on, and no probe file may remain in the folder.
  auto folder = ext_preflight_probe(f.destination_dir(), false, {}, f.topology());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, DiskSet{DESTINATION_DISK});
  EXPECT_FALSE(std::filesystem::exists(f.destination(std::string(PREFLIGHT_PROBE_NAME))));
  // This file is never created, so the probe can answer for a session path before the file exists.
  // With an empty third argument the source disk is reported rather than refused.
  auto file =
      ext_preflight_probe(f.source_dir() + "/s.kld-ext-session.json", true, {}, f.topology());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, DiskSet{SOURCE_DISK});
  EXPECT_FALSE(ext_preflight_probe(f.source_dir() + "/s.json", true, {}, f.topology()));
  EXPECT_FALSE(ext_preflight_probe(f.destination("missing"), false, {}, f.topology()));
}

// A folder in memory holds no disk, so it cannot be the other disk an
// output or a session file must lie on: the refusal names that need.
TEST(ExtSession, AFolderInMemoryIsNoDestinationDisk) {
  // A writable array and not a literal, as mkdtemp writes the folder's name over the X's.
  char name[] = "/dev/shm/kld-ext-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string shm = name;
  const std::string refusal =
      "EXT recovery/session refused: select a different physical destination disk";
  auto folder = ext_preflight_probe(shm, false, {});
  auto file = ext_preflight_probe(shm + "/s.kld-ext-session.json", true, {});
  // Removed before the assertions: a failed ASSERT returns at once and would leave the folder
  // behind.
  std::filesystem::remove_all(shm);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), refusal);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), refusal);
}

}  // namespace
}  // namespace kld::engine::ext
