/*
 * Finds the image descriptor that a SourceSpec carries and sends it to the matching open, verify
 * or disk lookup code. The public functions differ in the accessors they use and in the action
 * they pass: opening and verifying go through the session accessors, while the disk lookups use
 * the plain descriptor accessors. An accessor error counts as an answer and ends the search, so a
 * bad descriptor is reported instead of being passed over for a later kind. Split RAW has its own
 * calls, chosen at compile time, because its backing is a set rather than a single image.
 */
#include "engine/sources/image_source_checks.h"

#include "engine/source_records/source_checks.h"
#include "engine/sources/image_session.h"
#include "engine/sources/split_session.h"

namespace kld::engine {

namespace {

using zephrin::block::SharedSource;

template <class D>
using Accessed = std::expected<std::shared_ptr<const D>, DescriptorError>;

// Steps on the first kind present: `act` gets the descriptor.
template <class R, class Act>
std::optional<R> first_kind(const SourceSpec& s, bool split_first, bool sessions, Act&& act) {
  std::optional<R> out;
  // Gives true once out is set, by the action or by an error, so the || chain below stops there.
  // Both accessors come in as arguments, but the descriptor one has already run by then; with
  // sessions set its result is ignored and the session accessor decides.
  auto ask = [&](auto accessed, auto session) -> bool {
    if (sessions) {
      auto d = session(s);
      if (!d)
        out = R(std::unexpected(d.error()));
      else if (*d)
        out = act(**d);
    } else {
      if (!accessed)
        out = R(std::unexpected(accessed.error().message()));
      else if (*accessed)
        out = act(**accessed);
    }
    return out.has_value();
  };
  if (ask(ewf_descriptor_of_spec(s), ewf_session_descriptor) ||
      ask(vmdk_descriptor_of_spec(s), vmdk_session_descriptor) ||
      ask(vhdx_descriptor_of_spec(s), vhdx_session_descriptor))
    return out;
  // The position of Split RAW matters for a spec that carries both it and VHD: the one asked first
  // supplies the answer.
  if (split_first && ask(split_descriptor_of_spec(s), split_session_descriptor)) return out;
  if (ask(vhd_descriptor_of_spec(s), vhd_session_descriptor)) return out;
  // The return value can be dropped because this is the last kind and out is returned either way.
  if (!split_first) ask(split_descriptor_of_spec(s), split_session_descriptor);
  return out;
}

template <class D>
SourceResult<std::optional<DiskSet>> disks_of(const D& d, const CancelHook* cancel,
                                              const DiskTopology& topology) {
  // The branch has to be resolved at compile time: first_kind instantiates the action for every
  // descriptor type, and the two verify calls return different types.
  if constexpr (std::is_same_v<D, SplitDescriptor>) {
    auto set = reverify_split_backing(d, cancel, topology);
    if (!set) return std::unexpected(set.error());
    return std::optional<DiskSet>(set->disks);
  } else {
    auto b = verify_image_backing(d, cancel, topology);
    if (!b) return std::unexpected(b.error());
    return std::optional<DiskSet>(b->stamp.disks);
  }
}

template <class D>
SourceResult<std::optional<DiskSet>> one_kind_disks(const Accessed<D>& d,
                                                    const DiskTopology& topology) {
  if (!d) return std::unexpected(d.error().message());
  // An empty optional means that the spec has no descriptor of this kind. A descriptor whose
  // backing lies on no disk gives a present but empty DiskSet instead.
  if (!*d) return std::optional<DiskSet>{};
  return disks_of(**d, nullptr, topology);
}

}  // namespace

std::optional<SourceResult<SharedSource>> open_image_kind(const SourceSpec& s,
                                                          const CancelHook* cancel,
                                                          const DiskTopology& topology) {
  using R = SourceResult<SharedSource>;
  // Asks Split RAW last and uses the session accessors, so a kind whose reconnect flag is clear
  // answers with its error text before any file is opened.
  return first_kind<R>(s, false, true, [&](const auto& d) -> R {
    using D = std::decay_t<decltype(d)>;
    if constexpr (std::is_same_v<D, SplitDescriptor>) {
      auto session = open_split_raw_source(d, cancel, topology);
      if (!session) return std::unexpected(session.error());
      return SharedSource(std::move(*session));
    } else {
      auto session = open_image_session(d, cancel, topology);
      if (!session) return std::unexpected(session.error());
      return SharedSource(std::move(*session));
    }
  });
}

std::optional<SourceResult<void>> verify_image_kind(const SourceSpec& s, const CancelHook* cancel,
                                                    const DiskTopology& topology) {
  using R = SourceResult<void>;
  return first_kind<R>(s, false, true, [&](const auto& d) -> R {
    using D = std::decay_t<decltype(d)>;
    if constexpr (std::is_same_v<D, SplitDescriptor>) {
      auto set = reverify_split_backing(d, cancel, topology);
      if (!set) return std::unexpected(set.error());
    } else {
      // The result lives only to the end of this branch, so whatever it holds is released before
      // the function returns.
      auto b = verify_image_backing(d, cancel, topology);
      if (!b) return std::unexpected(b.error());
    }
    return {};
  });
}

SourceResult<std::optional<DiskSet>> ewf_backing_disks(const SourceSpec& s,
                                                       const DiskTopology& topology) {
  return one_kind_disks<EwfDescriptor>(ewf_descriptor_of_spec(s), topology);
}
SourceResult<std::optional<DiskSet>> vmdk_backing_disks(const SourceSpec& s,
                                                        const DiskTopology& topology) {
  return one_kind_disks<VmdkDescriptor>(vmdk_descriptor_of_spec(s), topology);
}
SourceResult<std::optional<DiskSet>> vhdx_backing_disks(const SourceSpec& s,
                                                        const DiskTopology& topology) {
  return one_kind_disks<VhdxDescriptor>(vhdx_descriptor_of_spec(s), topology);
}
SourceResult<std::optional<DiskSet>> vhd_backing_disks(const SourceSpec& s,
                                                       const DiskTopology& topology) {
  return one_kind_disks<VhdDescriptor>(vhd_descriptor_of_spec(s), topology);
}
SourceResult<std::optional<DiskSet>> split_backing_disks(const SourceSpec& s,
                                                         const DiskTopology& topology) {
  return one_kind_disks<SplitDescriptor>(split_descriptor_of_spec(s), topology);
}

SourceResult<std::optional<DiskSet>> image_backing_disks(const SourceSpec& s, bool split_first,
                                                         const CancelHook* cancel,
                                                         const DiskTopology& topology) {
  using R = SourceResult<std::optional<DiskSet>>;
  auto out = first_kind<R>(s, split_first, false,
                           [&](const auto& d) -> R { return disks_of(d, cancel, topology); });
  // Turns "no kind answered" into a success without disks, so callers see an error only when a
  // descriptor or its backing failed.
  if (!out) return std::optional<DiskSet>{};
  return std::move(*out);
}

}  // namespace kld::engine
