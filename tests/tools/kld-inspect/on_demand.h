// Shared libraries the driver opens the first time one of their functions
// runs, rather than at every start. A library linked the usual way is loaded
// and relocated before main, whichever command runs; a command that never
// calls it paid for it all the same. The forwarding definitions below take
// the place of the library's own at link time, so the linker (--as-needed)
// leaves the library out, and the first call opens the library by the
// soname the link would have recorded (tests/tools/CMakeLists.txt) and
// binds the function of that name and type.
//
// The release driver is linked fully static (cmake/Keldara.cmake) and still
// opens libzip this way: glibc loads it, with its own shared C library
// beside the driver's, when that library is the one the driver was linked
// against, as a build on this machine is. Nothing allocated on one side is
// freed on the other: libzip is handed the bytes to read without their
// ownership, and frees what it allocates itself.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kld::inspect {

// The library of that soname, found as the loader would; the driver stops
// when it is missing.
inline void* open_on_demand(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "kld-inspect: cannot load %s: %s\n", soname, ::dlerror());
    std::abort();
  }
  return h;
}

template <typename Fn>
Fn* bind_on_demand(void* library, const char* name) {
  void* f = ::dlsym(library, name);
  if (f == nullptr) {
    std::fprintf(stderr, "kld-inspect: no %s in an on-demand library\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn*>(f);
}

}  // namespace kld::inspect

// Defines `name` (declared by the library's header) to forward to the
// library's own; `library()` returns its handle.
#define KLD_FORWARD_ON_DEMAND(library, name, ret, params, args)                                 \
  extern "C" ret name params {                                                                  \
    static auto* const fn = ::kld::inspect::bind_on_demand<decltype(::name)>(library(), #name); \
    return fn args;                                                                             \
  }
