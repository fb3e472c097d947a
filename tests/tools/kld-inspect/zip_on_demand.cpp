// libzip, which only the office commands use, opened on their first call
// (on_demand.h); it also spared every other command loading libbz2.
#include <zip.h>

#include "tests/tools/kld-inspect/on_demand.h"

namespace {
// Each forwarder below is given this function as its way to the library, so they share one handle.
void* libzip() {
  // A function-local static is initialised on the first call, once even when several threads
  // arrive together. The library is therefore not opened at program start, and later calls reuse
  // the stored handle.
  static void* const handle = kld::inspect::open_on_demand(KLD_LIBZIP_SONAME);
  return handle;
}
}  // namespace

// In each entry the last group must name the parameters of the group before it, in the same order.
// The parentheses keep the commas of a list inside one macro argument; without them a
// three-parameter list would be split into three.
KLD_FORWARD_ON_DEMAND(libzip, zip_discard, void, (zip_t * a), (a))
KLD_FORWARD_ON_DEMAND(libzip, zip_error_fini, void, (zip_error_t * a), (a))
KLD_FORWARD_ON_DEMAND(libzip, zip_error_init, void, (zip_error_t * a), (a))
KLD_FORWARD_ON_DEMAND(libzip, zip_error_strerror, const char*, (zip_error_t * a), (a))
KLD_FORWARD_ON_DEMAND(libzip, zip_fclose, int, (zip_file_t * a), (a))
KLD_FORWARD_ON_DEMAND(libzip, zip_file_strerror, const char*, (zip_file_t * a), (a))
KLD_FORWARD_ON_DEMAND(libzip, zip_fopen_index, zip_file_t*,
                      (zip_t * a, zip_uint64_t b, zip_flags_t c), (a, b, c))
KLD_FORWARD_ON_DEMAND(libzip, zip_fread, zip_int64_t, (zip_file_t * a, void* b, zip_uint64_t c),
                      (a, b, c))
KLD_FORWARD_ON_DEMAND(libzip, zip_get_name, const char*, (zip_t * a, zip_uint64_t b, zip_flags_t c),
                      (a, b, c))
KLD_FORWARD_ON_DEMAND(libzip, zip_get_num_entries, zip_int64_t, (zip_t * a, zip_flags_t b), (a, b))
KLD_FORWARD_ON_DEMAND(libzip, zip_open_from_source, zip_t*,
                      (zip_source_t * a, int b, zip_error_t* c), (a, b, c))
KLD_FORWARD_ON_DEMAND(libzip, zip_source_buffer_create, zip_source_t*,
                      (const void* a, zip_uint64_t b, int c, zip_error_t* d), (a, b, c, d))
KLD_FORWARD_ON_DEMAND(libzip, zip_source_free, void, (zip_source_t * a), (a))
KLD_FORWARD_ON_DEMAND(libzip, zip_stat_index, int,
                      (zip_t * a, zip_uint64_t b, zip_flags_t c, zip_stat_t* d), (a, b, c, d))
KLD_FORWARD_ON_DEMAND(libzip, zip_stat_init, void, (zip_stat_t * a), (a))
KLD_FORWARD_ON_DEMAND(libzip, zip_strerror, const char*, (zip_t * a), (a))
