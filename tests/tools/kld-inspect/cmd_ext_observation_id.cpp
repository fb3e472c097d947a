// kld-inspect ext-observation-id IMG [--partition N] INODE [PATH...]: the
// current observation identifier of one inode, bound to the view (base and
// geometry), the inode's slot bytes, its mapping and the given live paths:
// {"inode":..,"view_base":..,"observation_id":..,"layout":<the mapping>}.
#include <functional>

#include "base/decimal.h"
#include "engine/ext/inspection/ext_observation.h"
#include "engine/ext/volume/ext_admission.h"
#include "tests/tools/kld-inspect/ext_inspect.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {

namespace {

using namespace kld::engine::ext;

constexpr std::string_view USAGE =
    "usage: kld-inspect ext-observation-id IMG [--partition N] INODE [PATH...]";

// Once the partition option is taken out, rest holds the image, the inode and then any number of
// paths. The set built for the inode supplies the superblock, slot bytes and mapping that go into
// the digest, so all of them come from one observation.
int run(std::span<const std::string> args) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return fail(partition.error());
  if (rest.size() < 2) return fail(USAGE);
  const auto inode = kld::base::parse_u64_decimal(rest[1]);
  // EXT inode numbers start at 1, so 0 is refused here instead of being looked up.
  if (!inode || *inode == 0 || *inode > UINT32_MAX) return fail(USAGE);
  auto volume = open_ext_volume(rest[0], *partition);
  if (!volume) return fail(volume.error());
  const StopCheck stop = [] { return false; };
  auto set = build_ext_observations(*volume->source, volume->base,
                                    static_cast<std::uint32_t>(ExtObservationScope::InodeMapping),
                                    static_cast<std::uint32_t>(*inode), stop);
  if (!set) return fail(set.error().message());
  // The slot bytes and the mapping are dereferenced below, so both must be present before the
  // digest is asked for.
  if (!set->inode || !set->inode->raw || !set->mapping)
    return fail("the inode has no decoded slot to observe");
  // Everything after the inode is passed on as paths in the order given; with none the list is
  // empty.
  auto id = current_observation_digest(set->superblock, volume->base, set->inode->number,
                                       *set->inode->raw, &*set->mapping,
                                       std::vector<std::string>(rest.begin() + 2, rest.end()));
  if (!id) return fail(id.error().message());
  return print_json_line([&](JsonOut& o) {
    o.raw("{\"inode\":").u64(set->inode->number);
    o.raw(",\"view_base\":").string(set->view_base);
    o.raw(",\"observation_id\":").string(*id);
    // raw hands back the writer, which lets the key and its value be written in one expression.
    // The mapping printed is the same object that went into the digest.
    write_json(o.raw(",\"layout\":"), *set->mapping);
    o.raw("}");
  });
}

const Registrar reg{{"ext-observation-id", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
