// What the output steps need to know of the scanned source: its SourceSpec
// and the check that keeps an output path off the source's own backing
// files. The check is handed in by whoever opened the source, so this folder
// does not decide how each kind of source names its files.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "engine/source_records/source_spec.h"

namespace kld::engine {

// Nothing, or the refusal of an output path that is, or names the same file
// as, a backing file of the source.
using OutputAliasCheck =
    std::function<std::expected<void, std::string>(const SourceSpec&, const std::string& output)>;

struct OutputSource {
  std::shared_ptr<const SourceSpec> spec;
  OutputAliasCheck check_output_aliasing;

  // The aliasing check of one path; a source without a spec or a check is
  // refused rather than trusted.
  std::expected<void, std::string> aliasing(const std::string& output) const {
    if (!spec || !check_output_aliasing)
      return std::unexpected(std::string("Output aliasing cannot be checked"));
    return check_output_aliasing(*spec, output);
  }
};

}  // namespace kld::engine
