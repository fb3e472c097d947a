/*
 * Builds MPEG transport runs byte by byte and compares the validator's answer with an expected
 * text: an accepted kind with the length of the run, or a named refusal. Small helpers make one
 * packet each, stream_of joins them into a run of at least 16 packets, and the cases then spoil a
 * chosen detail. A section edited before it goes to psi_payload still gets a matching CRC, so its
 * damage reaches the check under test instead of stopping at the CRC. Some inputs break more than
 * one rule, so the expected texts also fix the order of the checks.
 */
#include "zephrin/health/validate/mpeg_ts.h"

#include "zephrin/health/validate/mpeg_ts_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

// PMT and AUDIO have to agree with the PIDs that pat_section and ts_stream use by default;
// otherwise the PAT would announce a PID on which no PMT arrives.
constexpr std::uint16_t PMT = 0x1000, AUDIO = 0x100, VIDEO = 0x101;

// Continuity is counted per PID, so a second PAT in a run that already starts with pat() has to
// pass cc 1.
Bytes pat(std::uint8_t cc = 0, const Bytes& section = pat_section()) {
  return ts_packet(0, true, cc, psi_payload(section));
}
// The default section describes program 1, the same number as in the default PAT, with one audio
// track that also carries the PCR.
Bytes pmt(std::uint8_t cc = 0, const Bytes& section = pmt_section(1, AUDIO, {{AUDIO, 0x03}})) {
  return ts_packet(PMT, true, cc, psi_payload(section));
}
// The PES is complete within its packet: 9 header bytes and 100 data bytes make 109, and ts_packet
// fills the other 75 with an adaptation field.
Bytes audio(std::uint8_t cc, std::uint8_t stream_id = 0xC0) {
  return ts_packet(AUDIO, true, cc, pes_start(stream_id, Bytes(100, 0x33)));
}
// PAT, PMT, then the packets, then audio packets up to 16 in all.
Bytes stream_of(std::initializer_list<Bytes> middle, std::uint8_t first_cc = 0) {
  // PAT and PMT both take counter 0 here, so a repeat of either in the middle part starts at 1.
  Bytes out = cat({pat(), pmt()});
  std::size_t n = 2;
  for (const auto& p : middle) {
    append(out, p);
    // One element may hold several packets, so the count comes from its size and not from the
    // number of elements.
    n += p.size() / 188;
  }
  // The filler has to continue the audio counter of the middle part: after a lone audio(0),
  // first_cc is 1. With no middle packets it adds 14 packets with counters 0 to 13.
  for (std::uint8_t cc = first_cc; n < 16; ++n, ++cc) append(out, audio(cc));
  return out;
}
// Takes the bytes by value, so a shared good stream can be spoiled in one case and stay intact for
// the next.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t v) {
  b[at] = v;
  return b;
}
// A packet with an adaptation field of exactly these bytes (flags first).
Bytes adapted(std::uint16_t pid, std::uint8_t cc, const Bytes& af, const Bytes& payload,
              bool start = false) {
  // Control bits 0x20 mean adaptation field only and 0x30 mean field and payload. The counter is
  // not masked here, so cc must stay within 0 to 15 or it would spill into the control bits.
  Bytes p{0x47, static_cast<std::uint8_t>((start ? 0x40 : 0) | (pid >> 8)),
          static_cast<std::uint8_t>(pid & 0xFF),
          static_cast<std::uint8_t>((payload.empty() ? 0x20 : 0x30) | cc)};
  // The length byte does not count itself. A 182-byte payload gives 184 - 1 - 182 = 1, room for
  // the flags byte alone; an empty payload gives 183.
  p.push_back(static_cast<std::uint8_t>(184 - 1 - payload.size()));
  append(p, af);
  // Fills the rest of the field with 0xFF stuffing up to where the payload begins, which keeps the
  // packet at 188 bytes.
  p.resize(188 - payload.size(), 0xFF);
  append(p, payload);
  return p;
}
// Flags byte 0x10 announces a PCR, and six bytes follow: a 33-bit base, six reserved bits and a
// 9-bit extension. The extension is split over the last two bytes: 299 is 0x12B, so with the
// default reserved bits they become 0xFF and 0x2B. Passing 0x3E for reserved clears the top
// reserved bit.
Bytes pcr(std::uint8_t reserved = 0x7E, std::uint16_t ext = 0) {
  return Bytes{0x10,
               0,
               0,
               0,
               0,
               static_cast<std::uint8_t>(0x80 | reserved | (ext >> 8)),
               static_cast<std::uint8_t>(ext & 0xFF)};
}

// The first value is the known answer of this CRC for the nine digits. The second part checks the
// property that lets a receiver run the CRC over a section and its stored CRC together and compare
// with 0.
TEST(HealthMpegTs, SectionCrc) {
  EXPECT_EQ(crc32_mpeg2(text("123456789")), 0x0376E6E7u);
  const Bytes s = pat_section();
  Bytes whole = s;
  // The CRC has to be appended high byte first; in another byte order the remainder would not be
  // 0.
  be(whole, crc32_mpeg2(s), 4);
  EXPECT_EQ(crc32_mpeg2(whole), 0u);
}

// The expected length is that of the verified packets, not of the input: 16 packets give 3,008
// even when zeros or a partial packet follow.
TEST(HealthMpegTs, SoundRuns) {
  const Bytes sixteen = ts_stream(14);
  // One service entry: the last two bytes, 0x8000, hold the running status in the top three bits
  // and a descriptor loop length of 0, so the body ends there.
  Bytes sdt_body;
  be(sdt_body, 1, 2);  // original_network_id
  sdt_body.push_back(0xFF);
  be(sdt_body, 1, 2);  // service_id
  sdt_body.push_back(0xFC);
  be(sdt_body, 0x8000, 2);
  const Bytes sdt = ts_packet(0x11, true, 0, psi_payload(psi_section(0x42, 1, sdt_body)));
  // An SDT may stand ahead of the PAT, which makes this run 17 packets long.
  const Bytes sdt_first = cat({sdt, ts_stream(14)});
  // Video without a PES length across two packets, audio with one across two.
  Bytes av = cat({pat(), pmt(0, pmt_section(1, VIDEO, {{AUDIO, 0x0F}, {VIDEO, 0x02}}))});
  // The 9 header bytes and 175 data bytes fill all 184 payload bytes, so the packet has no
  // adaptation field and the PES goes on in the next one.
  append(av, ts_packet(VIDEO, true, 0, cat({pes_start(0xE0, Bytes(175, 1), false)})));
  append(av, ts_packet(VIDEO, false, 1, Bytes(184, 2)));
  // The declared length is 3 + 175 + 84 = 262, and the next packet on this PID brings exactly the
  // 84 bytes still owed.
  append(av, ts_packet(AUDIO, true, 0, pes_start(0xC0, Bytes(175, 3), true, 84)));
  append(av, ts_packet(AUDIO, false, 1, Bytes(84, 4)));
  // Each start ends the unbounded video PES before it. Counters go on from 2 because the two video
  // packets above used 0 and 1.
  for (std::uint8_t cc = 2; cc < 14; ++cc)
    append(av, ts_packet(VIDEO, true, cc, pes_start(0xE1, Bytes(10, 5), false)));
  // A repeated PAT, a null packet, PID 0x0012, a PCR-only packet.
  const Bytes mixed =
      stream_of({pat(1), ts_packet(0x1FFF, false, 0, Bytes(184, 0xFF)),
                 ts_packet(0x12, false, 0, Bytes(184, 1)), adapted(AUDIO, 15, pcr(), {})},
                0);
  // This packet carries a payload besides its PCR, so it uses up counter 0 and the filler begins
  // at 1. An extension of 299 is the largest accepted; 300 is refused in the next test.
  const Bytes with_pcr =
      stream_of({adapted(AUDIO, 0, pcr(0x7E, 299), pes_start(0xC0, Bytes(40, 9)), true)}, 1);
  // In the mixed run the PCR-only packet has counter 15 and no payload, and the first audio packet
  // after it has 0, because the four-bit counter wraps.
  expect_cases(
      StructuredFormat::MpegTs,
      {
          {"sixteen packets", sixteen, ok("mpeg-ts", 3'008)},
          {"SDT first", sdt_first, ok("mpeg-ts", sdt_first.size())},
          {"audio and video", av, ok("mpeg-ts", av.size())},
          {"PAT again, null, reserved PID, PCR only", mixed, ok("mpeg-ts", mixed.size())},
          {"PCR extension 299", with_pcr, ok("mpeg-ts", with_pcr.size())},
          {"bytes after the run", cat({sixteen, Bytes(400, 0x00)}), ok("mpeg-ts", 3'008)},
          {"partial packet at the end", cat({sixteen, Bytes(100, 0x47)}), ok("mpeg-ts", 3'008)},
      });
}

// Covers the packet header, the adaptation field and the counters. Faults inside a packet are
// reported ahead of the packet count: a three-packet run with audio before its PMT is refused for
// the unknown PID, not for being short.
TEST(HealthMpegTs, PacketAndContinuityRefusals) {
  const Bytes good = ts_stream(14);
  // Offset 188 * 3 is the fourth packet, the second audio one. Writing 0x83 to its control byte
  // sets a scrambling bit and also clears the adaptation control, so the expected text shows that
  // scrambling is checked first. A packet without payload must repeat the last counter: after
  // audio(0), an adaptation-only packet with 1 is refused, while one with 0 passes and audio goes
  // on at 1. Such a field must also be exactly 183 bytes long, hence the refusals for 100 and 184.
  expect_cases(
      StructuredFormat::MpegTs,
      {
          {"fifteen packets", ts_stream(13), "malformed: TS insufficient verified program packets"},
          {"shorter than a packet", Bytes(100, 0x47),
           "malformed: TS insufficient verified program packets"},
          {"first byte not a sync", with_byte(good, 0, 0x48),
           "malformed: TS insufficient verified program packets"},
          {"first packet elementary", cat({audio(0), good}),
           "malformed: TS start must be PAT or SDT"},
          {"PAT without a start", with_byte(good, 1, 0x00),
           "malformed: TS start must be PAT or SDT"},
          {"transport error", with_byte(good, 188 * 3 + 1, 0x81),
           "malformed: TS sync, transport error or scrambling"},
          {"scrambled", with_byte(good, 188 * 3 + 3, 0x83),
           "malformed: TS sync, transport error or scrambling"},
          {"adaptation control 0", with_byte(good, 188 * 3 + 3, 0x03),
           "malformed: TS adaptation control"},
          {"null packet with an adaptation field",
           stream_of({adapted(0x1FFF, 0, Bytes{0x00}, Bytes(10, 0))}),
           "malformed: TS adaptation control"},
          {"adaptation length 184", stream_of({with_byte(adapted(AUDIO, 0, Bytes{0}, {}), 4, 184)}),
           "malformed: TS adaptation length"},
          {"adaptation only, short",
           stream_of({with_byte(adapted(AUDIO, 0, Bytes{0}, {}), 4, 100)}),
           "malformed: TS adaptation length"},
          {"PCR reserved bits", stream_of({adapted(AUDIO, 0, pcr(0x3E), {})}, 0),
           "malformed: TS PCR/OPCR field"},
          {"PCR extension 300", stream_of({adapted(AUDIO, 0, pcr(0x7E, 300), {})}, 0),
           "malformed: TS PCR/OPCR field"},
          {"private data without room",
           stream_of({with_byte(adapted(AUDIO, 0, Bytes{0x02}, Bytes(182, 1)), 4, 1)}),
           "malformed: TS adaptation private/extension length"},
          {"stuffing not 0xFF", stream_of({adapted(AUDIO, 0, Bytes{0x00, 0x00}, {})}),
           "malformed: TS adaptation stuffing"},
          {"start without payload",
           stream_of({with_byte(adapted(AUDIO, 0, Bytes{0x00}, {}), 1, 0x41)}),
           "malformed: TS start without payload"},
          {"discontinuity",
           stream_of({adapted(AUDIO, 0, Bytes{0x80}, pes_start(0xC0, Bytes(9, 1)), true)}, 1),
           "unsupported: TS discontinuous stream"},
          {"same counter twice", stream_of({audio(0), audio(0)}),
           "malformed: TS continuity counter"},
          {"adaptation-only must repeat", stream_of({audio(0), adapted(AUDIO, 1, Bytes{0}, {})}),
           "malformed: TS continuity counter"},
          {"adaptation-only repeats", stream_of({audio(0), adapted(AUDIO, 0, Bytes{0}, {})}, 1),
           ok("mpeg-ts", 3'008)},
          {"elementary before the PMT", cat({pat(), audio(0), pmt()}),
           "unsupported: TS unknown elementary PID"},
          {"PID 0x0005", stream_of({ts_packet(5, false, 0, Bytes(184, 0))}),
           "unsupported: TS unknown elementary PID"},
          {"PAT without payload", stream_of({adapted(0, 0, Bytes{0}, {})}),
           "unsupported: TS unknown elementary PID"},
      });
}

// Covers the PSI sections. The damaged table usually comes first or right after a good PAT, so the
// refusal is reached before later packets matter.
TEST(HealthMpegTs, TableRefusals) {
  Bytes two_programs;
  be(two_programs, 1, 2);
  // PIDs have 13 bits; 0xE000 sets the three reserved bits above them.
  be(two_programs, 0xE000 | PMT, 2);
  be(two_programs, 2, 2);
  be(two_programs, 0xE000 | 0x1001, 2);
  // Program number 0 names the network PID. A valid program follows it, so only PID 0x0005 can
  // cause the refusal.
  Bytes network5;
  be(network5, 0, 2);
  be(network5, 0xE005, 2);
  be(network5, 1, 2);
  be(network5, 0xE000 | PMT, 2);
  // The network PID 0x0010 is acceptable here, which leaves the lack of a program as the reason
  // for refusal.
  Bytes network_only;
  be(network_only, 0, 2);
  be(network_only, 0xE010, 2);
  // Lets a case write the descriptor and elementary loops itself, so that inner lengths can
  // disagree with the data while the section length and CRC stay right.
  auto pmt_raw = [](std::uint16_t program, std::uint16_t pcr_pid, const Bytes& tail) {
    Bytes body;
    be(body, 0xE000 | pcr_pid, 2);
    append(body, tail);
    return psi_section(0x02, program, body);
  };
  // An elementary entry is five bytes plus descriptors: type, PID, then a 12-bit descriptor length
  // under four reserved bits.
  auto es = [](std::uint8_t type, std::uint16_t pid, const Bytes& descriptors = {}) {
    Bytes b{type};
    be(b, 0xE000 | pid, 2);
    be(b, 0xF000 | descriptors.size(), 2);
    append(b, descriptors);
    return b;
  };
  auto info = [](const Bytes& d) {
    Bytes b;
    be(b, 0xF000 | d.size(), 2);
    append(b, d);
    return b;
  };
  Bytes pointer = psi_payload(pat_section());
  // Moves the whole section one byte later and sets the pointer to 1 to match. The resize drops
  // one stuffing byte, so the section itself stays intact.
  pointer.insert(pointer.begin() + 1, 0);
  pointer[0] = 1;
  pointer.resize(184);
  Bytes bad_stuffing = psi_payload(pat_section());
  bad_stuffing.back() = 0;
  Bytes bad_crc = psi_payload(pat_section());
  // Index 0 is the pointer field and the section takes 1 to 12, so this flips a bit in the first
  // CRC byte, at 13.
  bad_crc[1 + pat_section().size()] ^= 1;
  Bytes section1 = pat_section();
  // Byte 6 is the section number. psi_payload computes the CRC afterwards, so the number alone is
  // at fault.
  section1[6] = 1;
  Bytes late;
  append(late, pat());
  // PAT and 63 null packets take the first 64 places, which pushes the PMT to the 65th.
  for (std::uint8_t i = 0; i < 63; ++i) append(late, ts_packet(0x1FFF, false, 0, Bytes(184, 0xFF)));
  append(late, pmt());
  Bytes in_time;
  append(in_time, pat());
  // With one null packet fewer the PMT is the 64th packet, the last place where it is accepted.
  // Two audio packets bring this run to 66.
  for (std::uint8_t i = 0; i < 62; ++i)
    append(in_time, ts_packet(0x1FFF, false, 0, Bytes(184, 0xFF)));
  append(in_time, pmt());
  append(in_time, audio(0));
  append(in_time, audio(1));
  // The two SDT faults are kept apart: this one has the right table id and a body too short for
  // the fixed fields, the next has another table id and a long enough body.
  Bytes sdt_short = ts_packet(0x11, true, 0, psi_payload(psi_section(0x42, 1, Bytes(2, 0xFF))));
  Bytes sdt_other = ts_packet(0x11, true, 0, psi_payload(psi_section(0x46, 1, Bytes(8, 0xFF))));
  // The repeated PAT and PMT cases use counter 1, so continuity holds and the changed content is
  // what gets refused.
  expect_cases(
      StructuredFormat::MpegTs,
      {
          {"nonzero pointer", cat({ts_packet(0, true, 0, pointer), ts_stream(14)}),
           "unsupported: TS multi-packet/nonzero-pointer PSI"},
          {"SDT table id 0x46", cat({sdt_other, ts_stream(14)}), "malformed: TS PSI table id/flags"},
          {"SDT too short", cat({sdt_short, ts_stream(14)}), "malformed: TS SDT length"},
          {"second section", cat({pat(0, section1), ts_stream(14)}),
           "unsupported: TS multi-section/non-current or truncated PSI"},
          {"stuffing after a section", cat({ts_packet(0, true, 0, bad_stuffing), ts_stream(14)}),
           "malformed: TS PSI stuffing/CRC32"},
          {"section CRC", cat({ts_packet(0, true, 0, bad_crc), ts_stream(14)}),
           "malformed: TS PSI stuffing/CRC32"},
          {"two programs", cat({pat(0, psi_section(0, 1, two_programs)), ts_stream(14)}),
           "unsupported: TS multiple programs"},
          {"network PID 0x0005", cat({pat(0, psi_section(0, 1, network5)), ts_stream(14)}),
           "malformed: TS PAT PID"},
          {"network entry only", cat({pat(0, psi_section(0, 1, network_only)), ts_stream(14)}),
           "malformed: TS PAT no program"},
          {"PAT of a new version", stream_of({pat(1, pat_section(1, PMT, 1))}),
           "unsupported: TS changing PAT"},
          {"PMT of another program", cat({pat(), pmt(0, pmt_section(2, AUDIO, {{AUDIO, 3}}))}),
           "malformed: TS PMT header"},
          {"PCR PID 0x0005", cat({pat(), pmt(0, pmt_section(1, 5, {{AUDIO, 3}}))}),
           "malformed: TS PCR PID"},
          {"program descriptors too long", cat({pat(), pmt(0, [&] {
             // The body starts at byte 8 with the PCR PID, so byte 11 is the low half of the
             // program descriptor length. It now claims 40 bytes where only a five-byte elementary
             // entry follows.
             Bytes sec = pmt_raw(1, AUDIO, cat({info(Bytes{}), es(3, AUDIO)}));
             sec[11] = 40;
             return sec;
           }())}),
           "malformed: TS PMT program descriptors"},
          {"descriptor header cut", cat({pat(), pmt(0, pmt_raw(1, AUDIO, cat({info(Bytes{9}), es(3, AUDIO)})))}),
           "malformed: TS descriptor header"},
          {"descriptor past its loop",
           cat({pat(), pmt(0, pmt_raw(1, AUDIO, cat({info(Bytes{9, 5, 0}), es(3, AUDIO)})))}),
           "malformed: TS descriptor bounds"},
          {"elementary reserved bits",
           cat({pat(), pmt(0, pmt_raw(1, AUDIO, cat({info(Bytes{}), Bytes{3, 0x01, 0x00, 0xF0, 0}})))}),
           "malformed: TS PMT elementary header"},
          {"elementary PID 0x0010",
           cat({pat(), pmt(0, pmt_section(1, AUDIO, {{0x10, 3}}))}), "malformed: TS PMT elementary bounds"},
          {"elementary PID twice",
           cat({pat(), pmt(0, pmt_section(1, AUDIO, {{AUDIO, 3}, {AUDIO, 4}}))}),
           "malformed: TS PMT elementary bounds"},
          {"ES descriptors past the section",
           cat({pat(), pmt(0, pmt_raw(1, AUDIO, cat({info(Bytes{}), [&] {
                             Bytes e = es(3, AUDIO);
                             // Byte 4 is the low half of this entry's descriptor length: 50 bytes
                             // are claimed and none follow before the CRC.
                             e[4] = 50;
                             return e;
                           }()})))}),
           "malformed: TS PMT elementary bounds"},
          {"only private data", cat({pat(), pmt(0, pmt_section(1, AUDIO, {{AUDIO, 0x06}}))}),
           "unsupported: TS no supported MPEG audio/video track"},
          {"PMT lists itself",
           cat({pat(), pmt(0, pmt_section(1, AUDIO, {{AUDIO, 3}, {PMT, 3}}))}),
           "malformed: TS PMT references itself"},
          {"PMT changes",
           stream_of({pmt(1, pmt_section(1, AUDIO, {{AUDIO, 3}, {VIDEO, 2}}))}),
           "unsupported: TS changing PMT"},
          {"PMT as the 65th packet", late, "malformed: TS no initial PAT/PMT"},
          {"PMT as the 64th packet", in_time, ok("mpeg-ts", in_time.size())},
      });
}

// Each damaged PES starts as a sound one with 20 data bytes, 29 bytes in all, and has a single
// header byte changed.
TEST(HealthMpegTs, PesRefusals) {
  Bytes bad_marker = pes_start(0xC0, Bytes(20, 1));
  // The top two bits of this byte must be 10; 0x40 makes them 01.
  bad_marker[6] = 0x40;
  Bytes pts_01 = pes_start(0xC0, Bytes(20, 1));
  // Flags 01 would announce a DTS without a PTS, a combination the standard forbids.
  pts_01[7] = 0x40;
  Bytes spans = pes_start(0xC0, Bytes(20, 1));
  // The optional header would run to byte 9 + 200, beyond what one packet can hold.
  spans[8] = 200;
  Bytes short_len = pes_start(0xC0, Bytes(20, 1));
  // The true length is 3 + 20 = 23. Declaring 10 ends the PES after 7 data bytes, with payload
  // still left in the packet.
  short_len[5] = 10;
  // In the two cases with an extra length of 50, the first packet leaves 50 bytes owed: a new
  // start comes too early, and a continuation of 51 bytes is one too many.
  expect_cases(
      StructuredFormat::MpegTs,
      {
          {"audio with a video stream id", stream_of({audio(0, 0xE0)}),
           "malformed: TS PES stream id"},
          {"no start code", stream_of({ts_packet(AUDIO, true, 0, Bytes(20, 1))}),
           "malformed: TS PES header"},
          {"marker bits", stream_of({ts_packet(AUDIO, true, 0, bad_marker)}),
           "malformed: TS PES header"},
          {"PTS_DTS flags 01", stream_of({ts_packet(AUDIO, true, 0, pts_01)}),
           "malformed: TS PES header"},
          {"header past the packet", stream_of({ts_packet(AUDIO, true, 0, spans)}),
           "unsupported: TS PES header spans packets"},
          {"audio without a length",
           stream_of({ts_packet(AUDIO, true, 0, pes_start(0xC0, Bytes(9, 1), false))}),
           "malformed: TS unbounded non-video PES"},
          {"length ends inside the payload", stream_of({ts_packet(AUDIO, true, 0, short_len)}),
           "malformed: TS PES packet length"},
          {"next start before the end",
           stream_of(
               {ts_packet(AUDIO, true, 0, pes_start(0xC0, Bytes(20, 1), true, 50)), audio(1)}),
           "malformed: TS previous finite PES incomplete"},
          {"continuation past the length",
           stream_of({ts_packet(AUDIO, true, 0, pes_start(0xC0, Bytes(20, 1), true, 50)),
                      ts_packet(AUDIO, false, 1, Bytes(51, 1))}),
           "malformed: TS PES length overrun"},
          {"continuation first", stream_of({ts_packet(AUDIO, false, 0, Bytes(30, 1))}),
           "unsupported: TS starts mid-PES"},
      });
}

TEST(HealthMpegTs, PacketCeiling) {
  // 131,072 whole packets end normally; one more is over the ceiling.
  Bytes b = cat({pat(), pmt()});
  // Space for the one packet over the ceiling is reserved up front, so the buffer of about 24 MB
  // does not have to be reallocated as it grows.
  b.reserve(131'073 * 188);
  // Null packets stand outside continuity counting, so the same bytes can be repeated with counter
  // 0.
  const Bytes null = ts_packet(0x1FFF, false, 0, Bytes(184, 0xFF));
  append(b, audio(0));
  append(b, audio(1));
  while (b.size() < 131'072 * 188) append(b, null);
  EXPECT_EQ(describe(run(StructuredFormat::MpegTs, b)), ok("mpeg-ts", 131'072 * 188));
  // Reaching the ceiling exactly is success; a further whole packet turns the same run into a
  // limit result, not a malformed one.
  append(b, null);
  EXPECT_EQ(describe(run(StructuredFormat::MpegTs, b)), "limit");
}

}  // namespace
}  // namespace zephrin::health::testing
