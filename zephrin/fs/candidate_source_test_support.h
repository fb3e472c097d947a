// Tests pin a candidate source's own refusals and bytes on its unverified
// open, which product code reaches only through open_verified.
#pragma once

#include "zephrin/fs/interfaces.h"

namespace zephrin::fs {

struct CandidateSourceTestAccess {
  static FsResult<BoxedStream> open(const CandidateSource& source,
                                    const RecoveryCandidate& candidate) {
    return source.open(candidate);
  }
};

}  // namespace zephrin::fs
