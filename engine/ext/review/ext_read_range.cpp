/*
 * Selects the requested observation afresh, then reads one range of it through one of two paths.
 * read_ext_content_range holds the request against the admission that the selection returns: same
 * observation id, range inside the file, inode and generation present. Only then does it read the
 * current file or a journal version, so a result carries exactly one of the two reads.
 * write_preview_segments turns that result into a JSON array through write_row. Failures come back
 * as text, and no state is kept between calls.
 */
#include "engine/ext/review/ext_read_range.h"

#include "base/ascii.h"
#include "base/hex.h"
#include "engine/ext/volume/ext_digest.h"

namespace kld::engine::ext {

namespace {

std::unexpected<std::string> refuse(std::string_view reason) {
  return std::unexpected(ext_preview_refusal(reason));
}

void write_row(JsonOut& o, std::uint64_t offset, std::string_view integrity,
               std::string_view sha256, std::span<const std::uint8_t> bytes) {
  o.raw("{\"logical_offset\":");
  write_u64_text(o, offset);
  o.raw(",\"integrity\":").string(integrity);
  o.raw(",\"sha256\":").string(sha256);
  // The hex text is written raw between hand-written quotes, since hex digits need no JSON
  // escaping.
  o.raw(",\"hex_data\":\"").raw(kld::base::to_hex(bytes)).raw("\"}");
}

}  // namespace

std::expected<ExtPreviewRead, std::string> read_ext_content_range(
    const zephrin::block::BlockSource& volume, std::uint64_t view_base,
    ExtPartitionSelection partition, const ExtPreviewRequest& request, const StopCheck& stop) {
  if (auto c = check_ext_preview_request(request); !c) return std::unexpected(c.error());
  auto offset = parse_logical_offset(request.logical_offset);
  if (!offset) return std::unexpected(offset.error());
  auto selected = select_ext_observation(volume, view_base, partition, request.selection, stop);
  if (!selected) return std::unexpected(selected.error());
  // This is a reference into the selection, and both successful returns move it out, so v must not
  // be read after them.
  ExtPreviewAdmission& v = selected->admission;
  if (!v.observation_id ||
      !kld::base::equal_ignoring_ascii_case(*v.observation_id, request.observation_id))
    return refuse("content observation changed or absent");
  if (!v.logical_bytes) return refuse("logical size absent");
  auto size = parse_logical_offset(*v.logical_bytes);
  if (!size) return std::unexpected(size.error());
  // Testing the length first keeps the subtraction from wrapping, and offset + length is never
  // formed, which could overflow. With a size of 100 and a length of 40, offset 60 passes (60 > 60
  // is false) and offset 61 is refused.
  if (request.length > *size || *offset > *size - request.length)
    return refuse("requested range outside logical EOF");
  if (!v.inode) return refuse("inode absent");
  if (!v.generation) return refuse("generation absent");

  if (selected->current && request.mode == ExtReadMode::Current && v.current_gate_open) {
    // The view is only lent for this call.
    const ExtVolumeView view{zephrin::block::SharedSource(zephrin::block::SharedSource(), &volume),
                             view_base};
    const ExtContentRequest content{*v.observation_id, *offset, request.length, *v.inode,
                                    *v.generation};
    auto read = read_ext_content(view, selected->current->superblock, selected->current->census,
                                 content, stop);
    if (!read) return std::unexpected(read.error().message());
    return ExtPreviewRead{std::move(v), std::move(*read), std::nullopt};
  }
  // A closed gate never falls back to the other mode: a digest request whose gate is shut ends in
  // the refusal below, even when the salvage gate is open.
  if (selected->journal && v.journal) {
    const bool digest =
        request.mode == ExtReadMode::DigestVerified && v.journal->digest_mapping_gate_open;
    const bool salvage =
        request.mode == ExtReadMode::UnverifiedSalvage && v.journal->salvage_mapping_gate_open;
    if (digest || salvage) {
      if (!v.sequence) return refuse("sequence absent");
      ExtJournalReadRequest read_request;
      read_request.volume_uuid_hex = v.volume_uuid_hex;
      read_request.observation_id = *v.observation_id;
      // The single chunk ties the expected digest to the requested range, while logical_size
      // carries the size of the whole file.
      read_request.chunks.push_back({request.expected_sha256, *offset, request.length});
      read_request.logical_size = *size;
      read_request.inode = *v.inode;
      read_request.generation = *v.generation;
      read_request.sequence = *v.sequence;
      read_request.mode =
          digest ? ExtHistoricalMode::DigestVerified : ExtHistoricalMode::UnverifiedSalvage;
      auto read = read_ext_journal_content(volume, view_base, read_request,
                                           selected->journal->observations, stop);
      if (!read) return std::unexpected(read.error().message());
      return ExtPreviewRead{std::move(v), std::nullopt, std::move(*read)};
    }
  }
  return refuse("selected content mode not admitted");
}

// A read that holds neither part gives "[]", so the output is a well-formed array either way.
void write_preview_segments(JsonOut& o, const ExtPreviewRead& read) {
  o.raw("[");
  if (read.current) {
    write_row(o, read.current->logical_offset, "Current", read.current->digest,
              read.current->bytes);
  } else if (read.historical) {
    bool first = true;
    for (const ExtOutputSegment& s : read.historical->segments) {
      if (!first) o.raw(",");
      first = false;
      write_row(o, s.logical_offset, s.verified ? "DigestMatched" : "Unverified", s.sha256,
                s.bytes);
    }
  }
  o.raw("]");
}

}  // namespace kld::engine::ext
