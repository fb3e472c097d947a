// Output paths the user names for a file the program will create or read
// while it runs (an acquisition image, EXT recovery outputs, the RAW image an
// acquisition reads): the path must be canonical and every directory from "/"
// to the file's parent is opened and held, each the real child of the one
// above. The file itself is not looked at: whether it may exist is the
// caller's rule. The caller creates or opens it by name under the last held
// directory, and takes that directory's topology from the same handle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/sources/backing_error.h"
#include "engine/sources/held_path.h"

namespace kld::engine {

enum class OutputPathUse : std::uint8_t {
  ExtOutput,             // a file the EXT recovery writes: a name of at most 180 UTF-16 units
  AcquisitionImage,      // the image an acquisition creates: a name ending in ".kld.img"
  AcquisitionRawSource,  // an ordinary RAW image an acquisition reads: no name rule
};

inline constexpr std::size_t MAX_EXT_OUTPUT_NAME_UNITS = 180;

struct OutputPathPlan {
  std::vector<HeldDirectory> directories;  // "/" first, the parent last
  std::string parent_path;                 // the parent's final path
  std::string file_name;
};

BackingResult<OutputPathPlan> check_output_path(std::string_view path, OutputPathUse use,
                                                const CancelHook* cancel);

}  // namespace kld::engine
