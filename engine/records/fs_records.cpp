#include "engine/records/fs_records.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/json/json_values.h"

namespace kld::engine {

using namespace zephrin::fs;

std::string_view file_system_kind_text(FileSystemKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < FILE_SYSTEM_KIND_TEXTS.size() ? FILE_SYSTEM_KIND_TEXTS[i] : "unknown";
}

std::expected<FileSystemKind, JsonError> file_system_kind_from_text(std::string_view text) {
  return enum_from_text<FileSystemKind>(text, FILE_SYSTEM_KIND_TEXTS);
}

std::expected<FileSystemKind, JsonError> read_file_system_kind(JsonReader& r) {
  return read_enum_as<FileSystemKind>(r, FILE_SYSTEM_KIND_TEXTS);
}

void write_json(JsonOut& o, FileSystemKind kind) {
  o.raw("\"").raw(file_system_kind_text(kind)).raw("\"");
}

std::expected<void, CacheStreamError> write_file_system_kind(FileSystemKind kind,
                                                             CacheValueWriter& w) {
  JsonOut o(w);
  write_json(o, kind);
  return o.status();
}

std::expected<std::size_t, JsonError> object_id_tag_from_text(std::string_view text) {
  return enum_index_from_text(text, OBJECT_ID_TAGS.data(), OBJECT_ID_TAGS.size());
}

std::expected<std::size_t, JsonError> json_read_object_id_tag(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::String) return std::unexpected(r.type_error("a string"));
  auto s = r.read_string_view();
  if (!s) return std::unexpected(s.error());
  auto i = object_id_tag_from_text(*s);
  if (!i) return std::unexpected(r.located(i.error()));
  return *i;
}

namespace {

constexpr std::string_view TAG_KEY = "filesystem";

// Every member any variant has; a variant uses some of them.
enum class Member : std::uint8_t {
  Record,
  Sequence,
  Stream,
  EntryOffset,
  Inode,
  Generation,
  Offset,
  TypeId,
  Extension
};

constexpr std::array<std::string_view, 9> MEMBER_KEYS = {"record",       "sequence", "stream",
                                                         "entry_offset", "inode",    "generation",
                                                         "offset",       "type_id",  "extension"};

struct VariantMembers {
  std::size_t count;
  std::array<Member, 3> members;
};

constexpr std::array<VariantMembers, 5> VARIANTS = {{
    {3, {Member::Record, Member::Sequence, Member::Stream}},
    {1, {Member::EntryOffset}},
    {1, {Member::EntryOffset}},
    {2, {Member::Inode, Member::Generation}},
    {3, {Member::Offset, Member::TypeId, Member::Extension}},
}};

struct IdParts {
  std::uint64_t record = 0;
  std::uint16_t sequence = 0;
  std::optional<std::string> stream;
  std::uint64_t entry_offset = 0;
  std::uint32_t inode = 0;
  std::uint32_t generation = 0;
  std::uint64_t offset = 0;
  std::string type_id;
  std::string extension;
  std::uint32_t seen = 0;
};

ReadResult read_member(JsonReader& r, Member m, IdParts& p) {
  switch (m) {
    case Member::Record:
      return read_into(r, p.record, json_read_u64);
    case Member::Sequence:
      return read_into(r, p.sequence, json_read_u16);
    case Member::Stream:
      return read_into(r, p.stream, deserialize_option_string);
    case Member::EntryOffset:
      return read_into(r, p.entry_offset, json_read_u64);
    case Member::Inode:
      return read_into(r, p.inode, json_read_u32);
    case Member::Generation:
      return read_into(r, p.generation, json_read_u32);
    case Member::Offset:
      return read_into(r, p.offset, json_read_u64);
    case Member::TypeId:
      return read_into(r, p.type_id, json_read_string);
    case Member::Extension:
      return read_into(r, p.extension, json_read_string);
  }
  return {};
}

// One member of the object form, once the tag is known: a member of the
// variant is read (once), any other key skipped.
ReadResult object_member(JsonReader& r, std::size_t variant, std::string_view key, IdParts& p) {
  const VariantMembers& v = VARIANTS[variant];
  for (std::size_t i = 0; i < v.count; ++i) {
    const Member m = v.members[i];
    if (MEMBER_KEYS[static_cast<std::size_t>(m)] != key) continue;
    const std::uint32_t bit = 1u << static_cast<unsigned>(m);
    if (p.seen & bit) return std::unexpected(r.located(JsonError::duplicate_field(key)));
    p.seen |= bit;
    return read_member(r, m, p);
  }
  return r.skip_value();
}

FileSystemObjectId build(std::size_t variant, IdParts& p) {
  switch (variant) {
    case 0:
      return NtfsObject{p.record, p.sequence, std::move(p.stream)};
    case 1:
      return FatObject{p.entry_offset};
    case 2:
      return ExFatObject{p.entry_offset};
    case 3:
      return ExtObject{p.inode, p.generation};
    default:
      return CarvedObject{p.offset, std::move(p.type_id), std::move(p.extension)};
  }
}

struct Held {
  std::string key;
  std::string text;
  JsonPosition origin;
};

std::expected<FileSystemObjectId, JsonError> read_object_form(JsonReader& r) {
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  std::optional<std::size_t> tag;
  IdParts parts;
  // Members met before the tag are held whole until the object closes.
  std::vector<Held> held;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == TAG_KEY) {
      if (tag) return std::unexpected(r.located(JsonError::duplicate_field(TAG_KEY)));
      auto t = json_read_object_id_tag(r);
      if (!t) return std::unexpected(t.error());
      tag = *t;
      continue;
    }
    if (tag && held.empty()) {
      if (auto m = object_member(r, *tag, **key, parts); !m) return std::unexpected(m.error());
      continue;
    }
    Held h;
    h.key.assign(**key);
    auto origin = r.capture_value(h.text);
    if (!origin) return std::unexpected(origin.error());
    h.origin = *origin;
    held.push_back(std::move(h));
  }
  if (!tag) return std::unexpected(r.located(JsonError::missing_field(TAG_KEY)));
  for (const Held& h : held) {
    JsonReader sub(h.text, h.origin, r.depth() + 1, JsonReader::MAX_DEPTH);
    if (auto m = object_member(sub, *tag, h.key, parts); !m) return std::unexpected(m.error());
  }
  const VariantMembers& v = VARIANTS[*tag];
  for (std::size_t i = 0; i < v.count; ++i) {
    const Member m = v.members[i];
    if (m == Member::Stream) continue;  // absent gives none
    if (!(parts.seen & (1u << static_cast<unsigned>(m)))) {
      return std::unexpected(
          r.located(JsonError::missing_field(MEMBER_KEYS[static_cast<std::size_t>(m)])));
    }
  }
  return build(*tag, parts);
}

std::expected<FileSystemObjectId, JsonError> read_array_form(JsonReader& r) {
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  bool first = true;
  auto more = r.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(r.located(JsonError::missing_field(TAG_KEY)));
  auto tag = json_read_object_id_tag(r);
  if (!tag) return std::unexpected(tag.error());
  const VariantMembers& v = VARIANTS[*tag];
  const std::string expected =
      fmt::format("`{}` object id with {} elements", OBJECT_ID_TAGS[*tag], v.count + 1);
  IdParts parts;
  for (std::size_t i = 0; i < v.count; ++i) {
    more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.located(JsonError::invalid_length(i + 1, expected)));
    if (auto m = read_member(r, v.members[i], parts); !m) return std::unexpected(m.error());
  }
  std::uint64_t count = v.count + 1;
  for (;;) {
    more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
    ++count;
  }
  if (count != v.count + 1)
    return std::unexpected(r.located(JsonError::invalid_length(count, expected)));
  return build(*tag, parts);
}

}  // namespace

std::expected<FileSystemObjectId, JsonError> read_file_system_object_id(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t == JsonToken::Object) return read_object_form(r);
  if (*t == JsonToken::Array) return read_array_form(r);
  return std::unexpected(r.type_error("a file-system object id"));
}

void write_json(JsonOut& o, const FileSystemObjectId& id) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NtfsObject>) {
          o.raw("{\"filesystem\":\"ntfs\",\"record\":").u64(v.record);
          o.raw(",\"sequence\":").u64(v.sequence).raw(",\"stream\":").opt_string(v.stream);
        } else if constexpr (std::is_same_v<T, FatObject>) {
          o.raw("{\"filesystem\":\"fat\",\"entry_offset\":").u64(v.entry_offset);
        } else if constexpr (std::is_same_v<T, ExFatObject>) {
          o.raw("{\"filesystem\":\"ex-fat\",\"entry_offset\":").u64(v.entry_offset);
        } else if constexpr (std::is_same_v<T, ExtObject>) {
          o.raw("{\"filesystem\":\"ext\",\"inode\":").u64(v.inode);
          o.raw(",\"generation\":").u64(v.generation);
        } else {
          o.raw("{\"filesystem\":\"carved\",\"offset\":").u64(v.offset);
          o.raw(",\"type_id\":").string(v.type_id).raw(",\"extension\":").string(v.extension);
        }
      },
      id);
  o.raw("}");
}

std::expected<void, CacheStreamError> write_file_system_object_id(const FileSystemObjectId& id,
                                                                  CacheValueWriter& w) {
  JsonOut o(w);
  write_json(o, id);
  return o.status();
}

bool file_system_object_id_eq(const FileSystemObjectId& a, const FileSystemObjectId& b) {
  return a == b;
}

std::size_t hash_file_system_object_id(const FileSystemObjectId& id) {
  auto mix = [](std::size_t h, std::size_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  };
  std::size_t h = id.index();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NtfsObject>) {
          h = mix(h, v.record);
          h = mix(h, v.sequence);
          h = mix(h, v.stream ? 1 + std::hash<std::string>{}(*v.stream) : 0);
        } else if constexpr (std::is_same_v<T, FatObject> || std::is_same_v<T, ExFatObject>) {
          h = mix(h, v.entry_offset);
        } else if constexpr (std::is_same_v<T, ExtObject>) {
          h = mix(h, v.inode);
          h = mix(h, v.generation);
        } else {
          h = mix(h, v.offset);
          h = mix(h, std::hash<std::string>{}(v.type_id));
          h = mix(h, std::hash<std::string>{}(v.extension));
        }
      },
      id);
  return h;
}

bool cache_object_key_eq(const CacheObjectKey& a, const CacheObjectKey& b) { return a == b; }

}  // namespace kld::engine
