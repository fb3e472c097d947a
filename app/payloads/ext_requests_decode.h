// Decoders of the EXT review's request arguments: the row a request names,
// a preview range and a whole-stream recovery, each in its object or
// positional form, read as they stream in. They give the records their
// shape only; the values are checked by the EXT request checks before
// anything is read.
#pragma once

#include <string_view>

#include "app/payloads/argument_records.h"
#include "engine/ext/review/ext_requests.h"

namespace kld::app {

// `at` is where the argument's text began in the command's arguments.
ArgResult<engine::ext::ExtPreviewSelection> decode_ext_preview_selection(
    std::string_view json, engine::JsonPosition at = {});
ArgResult<engine::ext::ExtPreviewRequest> decode_ext_preview_request(std::string_view json,
                                                                     engine::JsonPosition at = {});
ArgResult<engine::ext::ExtRecoverRequest> decode_ext_recover_request(std::string_view json,
                                                                     engine::JsonPosition at = {});

// The same from a reader standing before the argument's value.
ArgResult<engine::ext::ExtPreviewSelection> decode_ext_preview_selection(engine::JsonReader& r);
ArgResult<engine::ext::ExtPreviewRequest> decode_ext_preview_request(engine::JsonReader& r);
ArgResult<engine::ext::ExtRecoverRequest> decode_ext_recover_request(engine::JsonReader& r);

}  // namespace kld::app
