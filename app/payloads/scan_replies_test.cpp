/*
 * Pins the exact text of the scan, source, disk image, acquisition and source list replies.
 * Fixtures build records with extreme or awkward values, the encoders turn them into text, and the
 * tests compare that text whole, by key order or by fragment. The scan state tests also run the
 * session-cache writer on the same record, to show where the two forms agree and where they part.
 * The list test derives its expected rows from the single-source encoder, so the two ways of
 * writing a source cannot drift apart unnoticed.
 */
#include "app/payloads/scan_replies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/payloads/payloads_test_support.h"
#include "engine/json/json_io.h"

namespace kld::app {
namespace {

using engine::ScanState;
using engine::Source;
using testing::expect_reply_goldens;
using testing::python_keys;
using testing::text_or_error;

// Absent values take two forms here: progress, source, checkpoint and target_report are written as
// null, while recovery_progress, source_verifying, usn_journal and usn_reconnectable are left out
// altogether.
const std::string DEFAULT_STATE =
    R"({"session":0,"state":"idle","phase":"idle","scanned":"0","total":"0","found":0,)"
    R"("available":0,"candidate_revision":0,"speed":0.0,"read_rate":0.0,"elapsed":0,)"
    R"("bytes_read":"0","read_requests":0,"records":0,"message":"","unreadable":"0",)"
    R"("progress":null,"errors":0,"recovering":false,"cached":false,"source_blocked":false,)"
    R"("cache_status":"","cache_state":"not_saved","cache_identity":"unknown",)"
    R"("cache_busy":false,"source":null,"mode":"quick","formats":[],)"
    R"("performance_profile":"balanced","checkpoint":null,"operation":"","target_report":null})";

// Every key a scan state can carry, in the order written. The tests compare it as a sequence, so a
// new member of the state has to be inserted at its written position, not appended.
const std::vector<std::string> ALL_KEYS = {"session",
                                           "state",
                                           "phase",
                                           "scanned",
                                           "total",
                                           "found",
                                           "available",
                                           "candidate_revision",
                                           "speed",
                                           "read_rate",
                                           "elapsed",
                                           "bytes_read",
                                           "read_requests",
                                           "records",
                                           "message",
                                           "unreadable",
                                           "progress",
                                           "errors",
                                           "recovering",
                                           "recovery_progress",
                                           "cached",
                                           "source_blocked",
                                           "cache_status",
                                           "cache_state",
                                           "cache_identity",
                                           "cache_busy",
                                           "source_verifying",
                                           "source",
                                           "mode",
                                           "formats",
                                           "performance_profile",
                                           "usn_journal",
                                           "usn_reconnectable",
                                           "checkpoint",
                                           "operation",
                                           "target_report"};

// An image whose free space is unknown, so its free key is expected as null.
Source image_source(std::string id, std::string name) {
  return Source{std::move(id), std::move(name), "ntfs", "1048576", std::nullopt, "image", true};
}

// Sets the four members that the default state leaves out, so that the reply carries all of
// ALL_KEYS, and picks values that are easy to write wrongly.
ScanState busy_state() {
  ScanState s = engine::default_scan_state();
  // The largest 64-bit unsigned value, here written as a JSON number; scanned below carries the
  // same digits as a string.
  s.session = 18446744073709551615ULL;
  s.state = "scanning";
  s.phase = "deep";
  s.scanned = "18446744073709551615";
  s.found = 3;
  // One rate small enough and one large enough to be written with an exponent: 1.5e-7 stays as it
  // is, and 1e16 comes out as 1e+16.
  s.speed = 1.5e-7;
  s.read_rate = 1e16;
  s.progress = 0.5;
  s.message = "tab\there \"q\" \x01";
  s.recovery_progress = engine::RecoveryProgress{"req-1", 2, 9};
  s.cache_state = engine::CacheState::Failed;
  s.cache_identity = engine::CacheIdentityKind::Unavailable;
  s.source_verifying = true;
  s.source = image_source("image-1", "disk.img");
  s.formats = {"jpeg", "png"};
  s.usn_journal = true;
  s.usn_reconnectable = true;
  s.checkpoint = engine::DeepCheckpoint{"plan", 1, 2, 3, 4, "5", "6"};
  s.target_report = engine::TargetReport{"scope",
                                         "strategy",
                                         1,
                                         2,
                                         3,
                                         4,
                                         true,
                                         false,
                                         7,
                                         {"n"},
                                         {{"i", "n", "r", "s", "t", true}},
                                         {{"i", "n", "t", "why", 4294967295u}}};
  return s;
}

TEST(ScanStateReply, DefaultStateHasItsThirtyTwoKeys) {
  expect_reply_goldens(
      {{"default", encode_scan_state(engine::default_scan_state()), DEFAULT_STATE}});
  std::vector<std::string> expected = ALL_KEYS;
  // Removes the keys that are omitted when unset, which takes the 36 names of ALL_KEYS down to 32
  // and leaves the others in order.
  std::erase_if(expected, [](const std::string& k) {
    return k == "recovery_progress" || k == "source_verifying" || k == "usn_journal" ||
           k == "usn_reconnectable";
  });
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_EQ(python_keys(DEFAULT_STATE), expected);
}

TEST(ScanStateReply, EveryMemberPresentInItsPlace) {
  const std::string text = text_or_error(encode_scan_state(busy_state()));
  EXPECT_EQ(python_keys(text), ALL_KEYS);
  // The fragment spans three neighbouring keys, so it fails if source_verifying is written
  // anywhere but between cache_busy and source.
  EXPECT_NE(text.find(R"("cache_busy":false,"source_verifying":true,"source":{"id":"image-1")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("recovery_progress":{"request":"req-1","processed":2,"total":9})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("speed":1.5e-7,"read_rate":1e+16,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("message":"tab\there \"q\" \u0001")"), std::string::npos) << text;
  // Finite rates and UTF-8 texts: the reply is the session cache's own form.
  auto cached = engine::json_text([&](engine::JsonOut& o) { write_json(o, busy_state()); });
  // Has to stop the test on failure, since the lines after it dereference cached.
  ASSERT_TRUE(cached);
  EXPECT_EQ(text, *cached);
  expect_reply_goldens({{"busy", encode_scan_state(busy_state()), *cached}});
}

// Where the cache keeps a rate readable as 0.0 the reply says null; a text
// that is not UTF-8 is replaced in the reply and still refused by the cache.
TEST(ScanStateReply, NonFiniteRatesAndIllFormedTexts) {
  // Covers NaN and both infinities, none of which JSON can express as a number.
  ScanState s = engine::default_scan_state();
  s.speed = std::nan("");
  s.read_rate = HUGE_VAL;
  s.progress = -HUGE_VAL;
  const std::string reply = text_or_error(encode_scan_state(s));
  EXPECT_NE(reply.find(R"("speed":null,"read_rate":null,)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("progress":null,)"), std::string::npos) << reply;
  // Same record through the cache's mode of the writer: speed and read_rate become 0.0 there,
  // where the reply above has null.
  auto cached = engine::json_text([&](engine::JsonOut& o) { write_json(o, s); });
  ASSERT_TRUE(cached);
  EXPECT_NE(cached->find(R"("speed":0.0,"read_rate":0.0,)"), std::string::npos) << *cached;

  ScanState bad = engine::default_scan_state();
  // Two separately ill-formed bytes: 0xff never occurs in UTF-8, and 0xc3 opens a two-byte
  // sequence that has no second byte. Each is replaced by its own U+FFFD (ef bf bd), so two are
  // expected.
  bad.source = image_source("image-1", "\xff\xc3");
  const std::string replaced = text_or_error(encode_scan_state(bad));
  EXPECT_NE(replaced.find("\"name\":\"\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos) << replaced;
  expect_reply_goldens({{"replaced", encode_scan_state(bad), replaced}});
  engine::StringOutput out;
  auto refused = engine::write_cache_scan_state(out, bad);
  // error() may only be read when the result holds an error, hence the fatal assertion.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "text contains invalid UTF-8 characters");
}

TEST(SourceReply, SourceImageAndAcquisitionReplies) {
  Source disk{
      "disk-0", "Disk sda \xc2\xb7 \xe6\x97\xa5\xe6\x9c\xac", "ntfs", "0", "4096", "physical",
      false};
  // Keys are inserted as written, copied, Phase but expected as Phase, copied, written: members
  // come out in byte order, in which capitals precede small letters.
  engine::JsonValue::Object progress;
  // Too large for a double to hold exactly, so the expected digits also show that the integer is
  // not passed through floating point.
  progress["written"] = engine::JsonValue(std::uint64_t{18446744073709551615ULL});
  progress["copied"] = engine::JsonValue(0.25);
  progress["Phase"] = engine::JsonValue("map");
  expect_reply_goldens({
      {"registered source, free unknown", encode_registered_source(image_source("9", "a.img")),
       R"({"id":"9","name":"a.img","filesystem":"ntfs","total":"1048576","free":null,)"
       R"("kind":"image","image":true})"},
      {"disk with free space", encode_registered_source(disk),
       "{\"id\":\"disk-0\",\"name\":\"Disk sda \xc2\xb7 \xe6\x97\xa5\xe6\x9c\xac\","
       "\"filesystem\":\"ntfs\",\"total\":\"0\",\"free\":\"4096\",\"kind\":\"physical\","
       "\"image\":false}"},
      {"open_disk_image registered", encode_disk_image_reply(image_source("3", "x.vhd")),
       R"({"kind":"registered","source":{"id":"3","name":"x.vhd","filesystem":"ntfs",)"
       R"("total":"1048576","free":null,"kind":"image","image":true}})"},
      {"open_disk_image split", encode_disk_image_reply(SplitRequired{"/img/part.001"}),
       R"({"kind":"split_required","path":"/img/part.001"})"},
      {"acquisition without a stop",
       encode_acquisition_status({"t-1", "/out/d.img", "running", std::nullopt, "",
                                  engine::JsonValue(std::move(progress))}),
       R"({"ticket":"t-1","path":"/out/d.img","state":"running","stop":null,"error":"",)"
       R"("progress":{"Phase":"map","copied":0.25,"written":18446744073709551615}})"},
      {"acquisition stopped, scalar progress",
       encode_acquisition_status({"t-2", "p", "stopped", "cancelled", "e", engine::JsonValue()}),
       R"({"ticket":"t-2","path":"p","state":"stopped","stop":"cancelled","error":"e",)"
       R"("progress":null})"},
  });
}

// The machine's rows as listed, then the images by name in byte order, a
// prefix first and equal names in registry order; every row begins with the
// seven keys of the source object itself.
TEST(SourceReply, SourceListOrdersTheImagesByName) {
  // "z disk" stands before "b", so sorting the machine rows by mistake would swap them and fail
  // the test.
  const std::vector<Source> machine = {
      {"disk-1", "z disk", "", "10", std::nullopt, "physical", false},
      {"volume-sda1", "b", "ntfs", "5", "1", "volume", false}};
  // By bytes, "B" (0x42) sorts before "a" (0x61), "a" before its extension "ab", and the two-byte
  // letter starting 0xc3 after all ASCII. The equal names i2 and i5 must keep this order, which
  // gives i4, i2, i5, i3, i1, i6.
  const std::vector<Source> images = {image_source("i1", "b"),  image_source("i2", "a"),
                                      image_source("i3", "ab"), image_source("i4", "B"),
                                      image_source("i5", "a"),  image_source("i6", "\xc3\xa9")};
  // Adds one key per row whose value depends on the source, which shows that the callback gets the
  // row's own source and writes after the seven keys.
  auto text = encode_source_list(machine, images, [](engine::ObjectWriter& w, const Source& s) {
    return engine::write_bool_field(w, "storage", !s.image);
  });
  ASSERT_TRUE(text) << text.error().message();
  std::vector<std::string> ids;
  // Collects the ids in reply order. The pattern is 7 characters long, so adding 7 lands on the
  // id's first character: in [{"id":"disk-1" the match is at 1, the id starts at 8 and its closing
  // quote is at 14, giving 6 characters. This relies on ids that contain no escaped quote.
  for (std::size_t at = 0; (at = text->find("{\"id\":\"", at)) != std::string::npos;) {
    at += 7;
    ids.push_back(text->substr(at, text->find('"', at) - at));
  }
  EXPECT_EQ(
      ids, (std::vector<std::string>{"disk-1", "volume-sda1", "i4", "i2", "i5", "i3", "i1", "i6"}));
  std::string expected = "[";
  // Rebuilds the whole list in the order of ids, which the check above has already compared with
  // the wanted order; what remains to prove is the content of each row.
  for (const std::string& id : ids) {
    for (const auto* list : {&machine, &images}) {
      for (const Source& s : *list) {
        if (s.id != id) continue;
        std::string row = *encode_registered_source(s);
        // Drops the closing brace so that the storage key can be appended inside the object.
        row.pop_back();
        // A size of 1 means only the opening bracket is there, so the first row gets no comma.
        expected += (expected.size() > 1 ? "," : "") + row +
                    (s.image ? ",\"storage\":false}" : ",\"storage\":true}");
      }
    }
  }
  expected += "]";
  expect_reply_goldens({{"list", std::move(text), expected}});
  // Also covers the default keys argument, an empty function.
  expect_reply_goldens({{"empty", encode_source_list({}, {}), "[]"}});
}

}  // namespace
}  // namespace kld::app
