/*
 * Walks a source from offset 0 in 188-byte packets and measures how far it holds up as a transport
 * stream with one program. Each packet is parsed on its own and then handled by its PID: the PAT
 * names the PMT's PID, the PMT names the elementary streams, and their payloads are followed as
 * PES packets. The tables must therefore arrive in that order, since a PID that nothing has
 * announced yet is refused. The walk ends without error where no whole packet or no sync byte
 * follows, and the totals then decide whether enough was seen. State lasts for one call only.
 */
#include "zephrin/health/validate/mpeg_ts.h"

#include <algorithm>
#include <bitset>
#include <optional>
#include <vector>

#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

using namespace detail;

constexpr std::uint64_t PACKET = 188;
// Bounds the work to 131,072 * 188 = 24,641,536 bytes.
constexpr std::uint64_t MAX_PACKETS = 131'072;
constexpr std::uint16_t PID_PAT = 0x0000;
constexpr std::uint16_t PID_SDT = 0x0011;
constexpr std::uint16_t PID_NULL = 0x1FFF;
// A PID has 13 bits and is masked with 0x1FFF on reading, so it can index a table of this size
// without a further check.
constexpr std::size_t PID_COUNT = 8'192;

constexpr std::string_view COVERAGE =
    "188-byte packet run with PAT/PMT CRC, continuity and PES bounds; original start/end and "
    "codec payload not verified; carved output is partial";

enum class StreamClass { Video, Audio, Other };

// The class decides which PES stream ids are allowed and whether a stream counts as supported.
// Streams of class Other may be listed and are still followed, but a program made only of them is
// refused.
StreamClass class_of(std::uint8_t stream_type) {
  switch (stream_type) {
    case 0x01:
    case 0x02:
    case 0x1B:
    case 0x24:
      return StreamClass::Video;
    case 0x03:
    case 0x04:
    case 0x0F:
    case 0x11:
      return StreamClass::Audio;
    default:
      return StreamClass::Other;
  }
}

// One parsed packet. The payload is a view into the bytes that were parsed and not a copy, so
// whatever has to outlive the packet must be copied.
struct TsPacket {
  ByteSpan payload;
  std::uint16_t pid = 0;
  std::uint8_t continuity_counter = 0;
  bool has_payload = false;
  bool payload_unit_start = false;
  bool discontinuity = false;
};

// True for an empty span, so a field or section without stuffing passes.
bool all_stuffing(ByteSpan b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0xFF; });
}

// The PCR and OPCR reserved bits must be set and the 27 MHz extension
// (the low nine bits of the six-byte field's last two bytes) below 300.
bool clock_reference_ok(kld::base::ByteReader& in, std::size_t p) {
  // Bit 15 is the last bit of the clock base and may have either value, which is why the mask
  // begins at 0x4000. A tail of 0x7F2B has extension 299 and passes; 0x7F2C has 300 and fails. The
  // caller must have made sure that six bytes are there.
  const std::uint16_t tail = in.be16(p + 4);
  return (tail & 0x7E00) == 0x7E00 && (tail & 0x01FF) < 300;
}

// Checks the fixed header first and then steps through the adaptation field, whose optional parts
// have no offsets of their own: each begins where the one before it ends, so they must be visited
// in this order.
StructuredResult<TsPacket> parse_ts_packet(ByteSpan b) {
  const auto f = kld::base::fixed<PACKET>(b);
  if (b.size() != PACKET || !f || f->u8<0>() != 0x47 || (f->u8<1>() & 0x80) ||
      (f->u8<3>() >> 6) != 0)
    return malformed("TS sync, transport error or scrambling");
  TsPacket p;
  p.payload_unit_start = (f->u8<1>() & 0x40) != 0;
  p.pid = f->be16<1>() & 0x1FFF;
  p.continuity_counter = f->u8<3>() & 0x0F;
  const unsigned control = (f->u8<3>() >> 4) & 3;
  // Value 0 is reserved, and null packets may only carry payload.
  if (control == 0 || (p.pid == PID_NULL && control != 1))
    return malformed("TS adaptation control");
  std::size_t header = 4;
  if (control != 1) {
    const std::size_t len = f->u8<4>();
    // The field and its length byte follow the 4-byte header. Without payload it must fill the
    // packet, 5 + 183 = 188; with payload it may be at most 182, so that at least one payload byte
    // remains.
    if (len > 183 || (control == 2 && len != 183) || (control == 3 && len == 183))
      return malformed("TS adaptation length");
    const std::size_t end = 5 + len;
    header = 5;
    // Length 0 is valid and means a single stuffing byte, with no flags byte to read.
    if (len >= 1) {
      // The adaptation field lies inside the packet: end is at most 188.
      kld::base::ByteReader in(f->checked());
      const std::uint8_t flags = f->u8<5>();
      std::size_t pos = 6;
      for (std::uint8_t clock : {std::uint8_t{0x10}, std::uint8_t{0x08}}) {  // PCR, OPCR
        if (!(flags & clock)) continue;
        // A field holding just one PCR needs length 7: end is 12, and the clock takes bytes 6 to
        // 11.
        if (pos + 6 > end || !clock_reference_ok(in, pos)) return malformed("TS PCR/OPCR field");
        pos += 6;
      }
      // The splice countdown takes one byte. A step past the end is caught by the tests that
      // follow.
      if (flags & 0x04) pos += 1;
      for (std::uint8_t bit : {std::uint8_t{0x02}, std::uint8_t{0x01}}) {
        if (!(flags & bit)) continue;
        // The length byte itself must lie inside the field before it is read. The data it
        // announces may still run past the end, which is found by the next test or by the one
        // after the loop.
        if (pos >= end) return malformed("TS adaptation private/extension length");
        pos += 1 + std::size_t{in.u8(pos)};
      }
      // Has to come before the subtraction below, which would wrap around if pos were beyond end.
      if (pos > end) return malformed("TS adaptation stuffing");
      const ByteSpan stuffing = in.bytes(pos, end - pos);
      SV_CHECK(all_read(in));
      if (!all_stuffing(stuffing)) return malformed("TS adaptation stuffing");
      p.discontinuity = (flags & 0x80) != 0;
      header = end;
    }
  }
  p.has_payload = (control & 1) != 0;
  if (p.has_payload) p.payload = b.subspan(header);
  // Reached for a packet that has only an adaptation field but sets the start flag.
  if (p.payload_unit_start && p.payload.empty()) return malformed("TS start without payload");
  return p;
}

// One whole PSI section inside one packet: table_id through CRC_32.
StructuredResult<std::vector<std::uint8_t>> check_psi_section(const TsPacket& p,
                                                              std::uint8_t table_id) {
  // Payload byte 0 is the pointer field, so section byte k is at b[k + 1]. The 13 bytes required
  // are the pointer and the smallest section, 8 header bytes and 4 of CRC.
  const ByteSpan b = p.payload;
  // The pointer field, then the section from its table id.
  const auto f = kld::base::fixed<13>(b);
  if (!p.payload_unit_start || !f || f->u8<0>() != 0)
    return unsupported("TS multi-packet/nonzero-pointer PSI");
  if (f->u8<1>() != table_id || (f->u8<2>() & 0xB0) != 0xB0)
    return malformed("TS PSI table id/flags");
  const std::size_t section_length = f->be16<2>() & 0x0FFF;
  // The length counts what follows its own field, at least 5 header bytes and 4 of CRC, so the
  // whole section is 3 bytes longer. In a full payload of 184 bytes it can be 180 at most. The
  // section must also be current and be number 0 of 0.
  if (section_length < 9 || section_length + 3 > b.size() - 1 || (f->u8<6>() & 0xC1) != 0xC1 ||
      f->u8<7>() != 0 || f->u8<8>() != 0)
    return unsupported("TS multi-section/non-current or truncated PSI");
  const ByteSpan stuffing = b.subspan(section_length + 4);
  if (!all_stuffing(stuffing)) return malformed("TS PSI stuffing/CRC32");
  const ByteSpan section = b.subspan(1, section_length + 3);
  // The span includes the stored CRC, and this CRC has no final inversion, so an intact section
  // leaves 0.
  if (crc32_mpeg2(section) != 0) return malformed("TS PSI stuffing/CRC32");
  // Copied because the caller compares it with later repeats, after this packet's bytes are gone.
  return std::vector<std::uint8_t>(section.begin(), section.end());
}

// Follows tag and length pairs, which have to end exactly at length; an empty loop passes. With
// length 6, a descriptor whose length byte is 4 moves i to 0 + 2 + 4 = 6 and fits, while 5 would
// overrun. The caller must have checked that the loop lies within s.
StructuredResult<void> descriptor_loop(ByteSpan s, std::size_t start, std::size_t length) {
  kld::base::ByteReader in(s);
  std::size_t i = 0;
  while (i < length) {
    if (i + 2 > length) return malformed("TS descriptor header");
    i = i + 2 + in.u8(start + i + 1);
    SV_CHECK(all_read(in));
    if (i > length) return malformed("TS descriptor bounds");
  }
  return {};
}

struct Pmt {
  std::uint16_t pcr_pid = PID_NULL;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> streams;  // in PMT order
};

// Takes the whole section, so its entries end at n - 4, where the CRC begins. The 21 bytes
// required are 12 of header, one 5-byte stream entry and the CRC, which also keeps n - 4 from
// wrapping.
StructuredResult<Pmt> parse_pmt(ByteSpan s, std::uint16_t program_number) {
  const std::size_t n = s.size();
  const auto h = kld::base::fixed<21>(s);
  if (!h || h->be16<3>() != program_number || h->u8<8>() < 0xE0 || h->u8<10>() < 0xF0)
    return malformed("TS PMT header");
  Pmt pmt;
  pmt.pcr_pid = h->be16<8>() & 0x1FFF;
  // The null PID is let through here, as it states that the program has no PCR.
  if (pmt.pcr_pid <= 0x000F) return malformed("TS PCR PID");
  const std::size_t info_len = h->be16<10>() & 0x0FFF;
  if (12 + info_len > n - 4) return malformed("TS PMT program descriptors");
  SV_CHECK(descriptor_loop(s, 12, info_len));
  std::bitset<PID_COUNT> listed;
  bool supported = false;
  std::size_t q = 12 + info_len;
  while (q < n - 4) {
    if (q + 5 > n - 4) return malformed("TS PMT elementary header");
    // stream_type, then the PID and the info length, each under reserved bits.
    const auto e = SV_TRY(fixed_at<5>(s, q));
    if (e.u8<1>() < 0xE0 || e.u8<3>() < 0xF0) return malformed("TS PMT elementary header");
    const std::size_t es_len = e.be16<3>() & 0x0FFF;
    const std::size_t next = q + 5 + es_len;
    if (next > n - 4) return malformed("TS PMT elementary bounds");
    const std::uint16_t pid = e.be16<1>() & 0x1FFF;
    // Refuses PIDs reserved for tables and a PID listed twice, which would leave two types for one
    // entry in the caller's table.
    if (pid == PID_NULL || pid < 0x0020 || listed.test(pid))
      return malformed("TS PMT elementary bounds");
    listed.set(pid);
    const std::uint8_t stream_type = e.u8<0>();
    pmt.streams.emplace_back(pid, stream_type);
    supported = supported || class_of(stream_type) != StreamClass::Other;
    SV_CHECK(descriptor_loop(s, q + 5, es_len));
    q = next;
  }
  if (!supported) return unsupported("TS no supported MPEG audio/video track");
  return pmt;
}

// Progress of the current PES packet on one PID. remaining has a meaning only while bounded is
// set, and is then the number of bytes still owed by later packets.
struct PesState {
  bool present = false;
  bool bounded = false;
  std::uint64_t remaining = 0;
};

}  // namespace

// Starts from all ones and takes the most significant bit first, so running it over data with its
// own CRC attached gives 0.
std::uint32_t crc32_mpeg2(std::span<const std::uint8_t> bytes) {
  return msb_crc(CRC32_MSB_TABLE, std::uint32_t{0xFFFF'FFFF}, bytes);
}

StructuredResult<StructuredOutcome> validate_mpeg_ts(StructuredReader& r) {
  // Per-PID state in fixed tables: a PID has 13 bits.
  std::vector<std::int16_t> last_cc(PID_COUNT, -1);
  // -1 marks a PID that the PMT has not listed; any other value is the stream type. Until a PMT is
  // accepted, no packet can be taken as elementary.
  std::vector<std::int16_t> es_type(PID_COUNT, -1);
  std::vector<PesState> pes(PID_COUNT);
  std::bitset<PID_COUNT> supported_pids;
  std::optional<std::vector<std::uint8_t>> pat_section;
  std::optional<std::vector<std::uint8_t>> pmt_section;
  std::uint16_t program_number = 0;
  std::uint16_t pmt_pid = 0;
  std::uint16_t pcr_pid = PID_NULL;
  std::uint64_t supported_starts = 0;
  std::uint64_t index = 0;

  for (std::uint64_t offset = 0;; offset += PACKET) {
    // A cut last packet is left out of the result and does not cause a refusal.
    if (offset + PACKET > r.source_end()) break;
    if (index > MAX_PACKETS - 1) return limit_reached();
    // A missing sync byte ends the run, as other data may follow the stream. Once the sync byte is
    // there, a later fault in the packet refuses the whole source.
    if (SV_TRY(read_u8(r, offset)) != 0x47) break;
    auto bytes = SV_TRY(r.read_at(offset, PACKET));
    const TsPacket p = SV_TRY(parse_ts_packet(bytes));
    if (index == 0 && (!p.payload_unit_start || (p.pid != PID_PAT && p.pid != PID_SDT)))
      return malformed("TS start must be PAT or SDT");
    if (p.discontinuity) return unsupported("TS discontinuous stream");
    if (p.pid != PID_NULL) {
      std::int16_t& last = last_cc[p.pid];
      if (last >= 0) {
        // The counter moves only with payload and wraps from 15 to 0. A payload packet that
        // repeats the last value is therefore refused. Null packets are left out because their
        // counter has no meaning.
        const int expected = p.has_payload ? (last + 1) % 16 : last;
        if (p.continuity_counter != expected) return malformed("TS continuity counter");
      }
      last = p.continuity_counter;
    }

    bool pmt_packet = false;
    if (p.pid == PID_PAT && p.has_payload) {
      auto section = SV_TRY(check_psi_section(p, 0x00));
      const std::size_t n = section.size();
      // A section has 8 header bytes, 4 per program and 4 of CRC, so the size is a multiple of 4,
      // and 12 would mean an empty table.
      if (n <= 12 || n % 4 != 0) return malformed("TS PAT program table");
      std::optional<std::pair<std::uint16_t, std::uint16_t>> program;
      for (std::size_t at = 8; at + 4 <= n - 4; at += 4) {
        const auto entry = SV_TRY(fixed_at<4>(section, at));
        const std::uint16_t number = entry.be16<0>();
        const std::uint16_t pid = entry.be16<2>() & 0x1FFF;
        if ((entry.u8<2>() & 0xE0) != 0xE0 || pid == PID_NULL || pid < 0x0010)
          return malformed("TS PAT PID");
        // Number 0 points to the network table and is not a program, but its PID has been checked
        // like the others.
        if (number == 0) continue;
        if (program) return unsupported("TS multiple programs");
        program.emplace(number, pid);
      }
      if (!program) return malformed("TS PAT no program");
      // Repeats must be identical byte for byte, so the program and the PMT's PID cannot change in
      // mid-stream.
      if (pat_section && *pat_section != section) return unsupported("TS changing PAT");
      pat_section = std::move(section);
      program_number = program->first;
      pmt_pid = program->second;
    } else if (pat_section && p.pid == pmt_pid && p.has_payload) {
      auto section = SV_TRY(check_psi_section(p, 0x02));
      const Pmt pmt = SV_TRY(parse_pmt(section, program_number));
      if (pmt_section && *pmt_section != section) return unsupported("TS changing PMT");
      for (const auto& [pid, type] : pmt.streams)
        if (pid == pmt_pid) return malformed("TS PMT references itself");
      // The accepted PMT replaces the elementary streams of an earlier copy
      // (an identical one, as checked above).
      std::fill(es_type.begin(), es_type.end(), -1);
      for (const auto& [pid, type] : pmt.streams) es_type[pid] = type;
      pcr_pid = pmt.pcr_pid;
      pmt_section = std::move(section);
      pmt_packet = true;
    } else if (es_type[p.pid] >= 0) {
      if (p.has_payload) {
        const ByteSpan b = p.payload;
        PesState& state = pes[p.pid];
        const auto type = static_cast<std::uint8_t>(es_type[p.pid]);
        if (p.payload_unit_start) {
          // A PES packet with a declared length must have received all its bytes before the next
          // one starts on the same PID.
          if (state.present && state.bounded && state.remaining != 0)
            return malformed("TS previous finite PES incomplete");
          const auto h = kld::base::fixed<9>(b);
          // Requires the start code, the two marker bits 10 at the top of byte 6, and a timestamp
          // flag other than 01, which is forbidden.
          if (!h || h->be24<0>() != 0x00'0001 || h->u8<6>() < 0x80 || h->u8<6>() > 0xBF ||
              (h->u8<7>() & 0xC0) == 0x40)
            return malformed("TS PES header");
          const std::uint8_t stream_id = h->u8<3>();
          const std::uint8_t header_length = h->u8<8>();
          const StreamClass cls = class_of(type);
          if ((cls == StreamClass::Audio && (stream_id & 0xE0) != 0xC0) ||
              (cls == StreamClass::Video && (stream_id & 0xF0) != 0xE0))
            return malformed("TS PES stream id");
          if (9 + std::size_t{header_length} > b.size())
            return unsupported("TS PES header spans packets");
          const std::uint64_t length = h->be16<4>();
          // Length 0 means that the packet runs until the next start, which is allowed only for
          // video stream ids.
          if (length == 0) {
            if ((stream_id & 0xF0) != 0xE0) return malformed("TS unbounded non-video PES");
            state = PesState{true, false, 0};
          } else {
            if (std::uint64_t{header_length} + 3 > length || length + 6 < b.size())
              return malformed("TS PES packet length");
            // The length leaves out the first 6 bytes. With length 300 and 184 bytes here, 306 -
            // 184 = 122 are still owed, and a following payload of 123 would be an overrun.
            state = PesState{true, true, length + 6 - b.size()};
          }
          if (cls != StreamClass::Other) {
            ++supported_starts;
            supported_pids.set(p.pid);
          }
        } else {
          // A listed stream must first be seen at a PES start, because the bytes left of an
          // earlier one cannot be known.
          if (!state.present) return unsupported("TS starts mid-PES");
          if (state.bounded) {
            if (b.size() > state.remaining) return malformed("TS PES length overrun");
            state.remaining -= b.size();
          }
        }
      }
    } else if (p.pid == PID_SDT) {
      if (p.has_payload) {
        // The SDT is checked for form and CRC, but nothing from it is kept or compared with later
        // copies.
        auto section = SV_TRY(check_psi_section(p, 0x42));
        if (section.size() - 3 <= 11) return malformed("TS SDT length");
      }
    } else if (p.pid == PID_NULL || (p.pid >= 0x0010 && p.pid <= 0x001F) ||
               (p.pid == pcr_pid && !p.has_payload)) {
      // nothing to check
    } else {
      // Also reached by elementary packets that come before their PMT, and by a PCR PID that
      // carries payload without being listed.
      return unsupported("TS unknown elementary PID");
    }

    // The PMT must have been accepted by the 64th packet, which bounds the search in data that
    // only resembles a stream.
    if (!pmt_packet && index >= 63 && !pmt_section) return malformed("TS no initial PAT/PMT");
    ++index;
  }

  // Asks for 16 packets, both tables and two PES starts on audio or video streams. Bytes still
  // owed to a PES are not looked at, so a stream cut in the middle of one is accepted.
  if (index < 16 || !pat_section || !pmt_section || supported_starts < 2 || supported_pids.none())
    return malformed("TS insufficient verified program packets");
  // index counts the accepted packets, so the length ends exactly where the walk stopped.
  return StructuredOutcome{"mpeg-ts",      "MPEG transport stream segment", "ts", COVERAGE,
                           index * PACKET, ValidationStatus::MostlyValid};
}

}  // namespace zephrin::health
