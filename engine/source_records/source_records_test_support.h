// Helpers of the source and descriptor record tests (and of the cache tests
// built on those records): sha256sum as the independent digest, and valid
// descriptors of every kind to mutate.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/json/json_test_support.h"
#include "engine/source_records/descriptor_validation.h"
#include "engine/source_records/source_spec.h"
#include "engine/source_records/virtual_partition.h"

namespace kld::engine::testing {

// "ok", or the message of the descriptor error.
template <class T>
std::string msg(const std::expected<T, DescriptorError>& r) {
  // Folds success and failure into one string, so a test needs a single comparison. The value is
  // never touched, so T may be void.
  return r ? "ok" : r.error().message();
}

// "0,0,...": n zeros as the elements of a JSON array.
inline std::string zeros(int n) {
  // The comma goes before each element but the first: zeros(3) gives 0,0,0 and zeros(0) gives an
  // empty text. The brackets are left to the caller.
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ",0" : "0");
  return out;
}

// sha256sum's answer for the bytes (the 64 hex digits). A sha256sum that
// cannot run or fails fails the test.
inline std::string sha256sum_of(const std::string& bytes) {
  // mkstemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/kld-source-records-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed for sha256sum's input";
    return "mkstemp failed";
  }
  ::close(fd);
  {
    // The inner block closes the stream, which flushes the bytes before sha256sum opens the file.
    std::ofstream f(path, std::ios::binary);
    f << bytes;
  }
  std::string out;
  // Stays at -1 if popen fails, so that case ends in the same check as a bad exit status.
  int status = -1;
  if (FILE* p = ::popen((std::string("sha256sum '") + path + "'").c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    status = ::pclose(p);
  }
  ::unlink(path);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "sha256sum failed (status " << status << ")";
  }
  // The output is the digest, spaces and the file name; the cut at the first space keeps the
  // digest.
  return out.substr(0, out.find(' '));
}

// Byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15 and so on up to 218. All 32 bytes
// differ, so a swapped or shifted byte shows up in a comparison.
inline Digest32 digest_of(std::uint8_t seed) {
  Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i * 7);
  return d;
}

// Keeps the rule that a last digest exists only above 1 MiB. It takes the next seed, so the two
// digests differ; neither is computed from any data.
inline SourceFingerprint fingerprint_of(std::uint64_t size, std::uint8_t seed) {
  SourceFingerprint f;
  f.size = size;
  f.first_mib_sha256 = digest_of(seed);
  if (size > MIB) f.last_mib_sha256 = digest_of(static_cast<std::uint8_t>(seed + 1));
  return f;
}

// The fixed first byte, 42 in decimal, keeps the id from being all zero even when last is 0.
inline FileId file_id_of(std::uint8_t last) {
  FileId id{};
  id[0] = 0x2A;
  id[15] = last;
  return id;
}

// id_byte sets both the file id and the sampled digest, so records that must count as different
// files need different values. Serial and disks match those of parent_of, which places file and
// directory on one volume.
inline BackingIdentity backing_of(const std::string& name, std::uint64_t bytes,
                                  std::uint8_t id_byte) {
  BackingIdentity b;
  b.stamp.basename = name;
  b.stamp.bytes = bytes;
  b.stamp.creation_time = 133'000'000'000'000'000;
  b.stamp.last_write_time = 133'000'000'100'000'000;
  b.stamp.file = FileIdentity{0x1122334455667788, file_id_of(id_byte)};
  b.stamp.disks = {3, 7};
  b.sampled_sha256 = digest_of(id_byte);
  return b;
}

inline const std::string VOLUME_TEXT = "Volume{0a1b2c3d-0000-4111-8222-123456789abc}";

// The id ending in 0xF0 keeps the directory apart from the files, whose builders here use small
// numbers.
inline ParentVolume parent_of(const std::string& directory) {
  ParentVolume p;
  p.directory_guid = VOLUME_TEXT + directory;
  p.volume_guid = VOLUME_TEXT;
  p.identity = FileIdentity{0x1122334455667788, file_id_of(0xF0)};
  p.disks = {3, 7};
  return p;
}

// 10 MiB behind 32 KiB chunks.
inline EwfDescriptor valid_ewf() {
  // The basename and the parent directory repeat the two parts of path; a test that changes one of
  // them makes the descriptor disagree with itself.
  EwfDescriptor d;
  d.path = "/srv/images/disk.E01";
  d.backing = backing_of("disk.E01", 5'000'000, 1);
  d.parent_volume = parent_of("/srv/images");
  d.variant = "E01 (EnCase/FTK)";
  d.chunk_size = 32'768;
  d.logical_fingerprint = fingerprint_of(10 * MIB, 10);
  d.mapping_sha256 = digest_of(20);
  return d;
}

inline VhdDescriptor valid_vhd() {
  VhdDescriptor d;
  d.path = "/srv/images/disk.vhd";
  d.backing = backing_of("disk.vhd", 10 * MIB + 512, 2);
  // The extra 512 bytes above are the footer that a fixed VHD keeps behind its data, so the
  // logical size is 10 MiB.
  d.parent_volume = parent_of("/srv/images");
  d.variant = "fixed";
  d.logical_fingerprint = fingerprint_of(10 * MIB, 11);
  d.mapping_sha256 = digest_of(21);
  return d;
}

inline VhdxDescriptor valid_vhdx() {
  VhdxDescriptor d;
  d.path = "/srv/images/disk.vhdx";
  d.backing = backing_of("disk.vhdx", 8 * MIB, 3);
  d.parent_volume = parent_of("/srv/images");
  d.variant = "dynamic";
  // Two blocks of 32 MiB make up the 64 MiB disk, while the dynamic file itself takes only 8 MiB.
  d.block_size = 32 * static_cast<std::uint32_t>(MIB);
  d.logical_sector_size = 512;
  d.physical_sector_size = 4096;
  d.logical_fingerprint = fingerprint_of(64 * MIB, 12);
  d.mapping_sha256 = digest_of(22);
  return d;
}

inline VmdkDescriptor valid_vmdk() {
  VmdkDescriptor d;
  d.path = "/srv/images/disk.vmdk";
  d.backing = backing_of("disk.vmdk", 1'048'576, 4);
  d.parent_volume = parent_of("/srv/images");
  d.variant = "monolithicSparse";
  // 64 KiB grains, so the 1 GiB disk has 16384 of them.
  d.grain_size = 65'536;
  d.logical_fingerprint = fingerprint_of(1024 * MIB, 13);
  d.mapping_sha256 = digest_of(23);
  return d;
}

// Three segments of 4096, 4096 and 1024 bytes.
inline SplitDescriptor valid_split() {
  SplitDescriptor d;
  d.first = "/srv/images/disk.img.001";
  d.expected_count = 3;
  d.logical_size = 9216;
  d.backing = {backing_of("disk.img.001", 4096, 5), backing_of("disk.img.002", 4096, 6),
               backing_of("disk.img.003", 1024, 7)};
  // Only the third segment lies on disk 9, so physical_disks must be the union {3, 7, 9} and not
  // the set of any one segment.
  d.backing[2].stamp.disks = {9};
  d.logical_fingerprint = fingerprint_of(9216, 14);
  d.physical_disks = {3, 7, 9};
  return d;
}

// A FAT32 view of 8 MiB at 1 MiB in a 16 MiB parent, read from its own boot
// sector.
inline VirtualDescriptor valid_virtual() {
  VirtualDescriptor d;
  d.parent_path = "/srv/images/lost.img";
  d.backing = RawUsnIdentity{0x99, file_id_of(8), 133'000'000'000'000'000, 133'000'000'200'000'000};
  d.disks = {3};
  d.parent_fingerprint = fingerprint_of(16 * MIB, 15);
  d.view_fingerprint = fingerprint_of(8 * MIB, 16);
  // The view runs from 1 MiB to 9 MiB, inside the parent. Its boot offset equals its start, so
  // both digests below describe the same sector and must be equal.
  d.view.start = MIB;
  d.view.length = 8 * MIB;
  d.view.parent_length = 16 * MIB;
  d.view.geometry = BlockGeometryRecord{512, 4096, std::nullopt};
  d.view.filesystem = FileSystemKind::Fat32;
  d.view.boot_offset = MIB;
  d.view.primary_digest = digest_of(30);
  d.view.boot_digest = digest_of(30);
  return d;
}

// The SourceSpec a virtual partition source carries.
inline SourceSpec spec_for(const VirtualDescriptor& d) {
  // Mixes two levels: len is the length of the parent, while the fingerprint is that of the view.
  // modified repeats the last-write time set in valid_virtual as a fixed number and does not
  // follow a changed d. The descriptor is copied, so later changes to d do not reach the spec.
  SourceSpec s;
  s.path = d.parent_path;
  s.image = true;
  s.volume = true;
  s.len = d.view.parent_length;
  s.modified = 133'000'000'200'000'000;
  s.disks = d.disks;
  s.fingerprint = d.view_fingerprint;
  s.virtual_partition = std::make_shared<const VirtualDescriptor>(d);
  return s;
}

// A SourceSpec an image descriptor with these facts agrees with.
inline SourceSpec image_spec(const std::string& path, std::uint64_t len, const DiskSet& disks,
                             const SourceFingerprint& fp) {
  // len is the logical size of the image, for example 9216 for valid_split, and not the size of a
  // backing file.
  SourceSpec s;
  s.path = path;
  s.image = true;
  s.len = len;
  s.disks = disks;
  s.fingerprint = fp;
  return s;
}

}  // namespace kld::engine::testing
