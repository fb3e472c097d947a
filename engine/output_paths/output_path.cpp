/*
 * Turns a path into a plan for creating or opening a file: the canonical form, the rules for the
 * last name, then the held parent directories. The name is checked first, so a bad one is refused
 * before the directories are held. The handles move into the returned plan and belong to it.
 */
#include "engine/output_paths/output_path.h"

#include "base/ascii.h"

namespace kld::engine {

namespace {

using K = BackingError::Kind;

BackingResult<void> check_name_rule(const std::string& name, OutputPathUse use) {
  switch (use) {
    case OutputPathUse::ExtOutput:
      // A character above U+FFFF counts as two units.
      if (utf16_units(name) > MAX_EXT_OUTPUT_NAME_UNITS)
        return std::unexpected(BackingError(K::ExtNameTooLong));
      return {};
    case OutputPathUse::AcquisitionImage:
      if (!kld::base::ends_with_ignoring_ascii_case(name, ".kld.img"))
        return std::unexpected(BackingError(K::AcquisitionName));
      return {};
    case OutputPathUse::AcquisitionRawSource:
      return {};
  }
  // Reached only by a value outside the enumerators.
  return {};
}

}  // namespace

BackingResult<OutputPathPlan> check_output_path(std::string_view path, OutputPathUse use,
                                                const CancelHook* cancel) {
  if (auto c = check_cancel(cancel); !c) return std::unexpected(c.error());
  auto canonical = canonical_file_path(path);
  if (!canonical) return std::unexpected(canonical.error());
  // A copy, since `canonical` is still needed whole to hold the parents. back() needs at least one
  // component; "/" has already been refused above.
  std::string name = canonical->components.back();
  if (auto c = check_path_component(name); !c)
    return std::unexpected(BackingError::path_rule(c.error()));
  if (auto r = check_name_rule(name, use); !r) return std::unexpected(r.error());
  auto chain = hold_parent_directories(*canonical, cancel);
  if (!chain) return std::unexpected(chain.error());
  return OutputPathPlan{std::move(chain->directories), std::move(chain->parent_path),
                        std::move(name)};
}

}  // namespace kld::engine
