# Shared build helpers: one static library and one test executable per module.

set(KLD_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast)

function(kld_apply_options target)
  target_compile_options(${target} PRIVATE ${KLD_WARNINGS})
  if(KLD_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

option(KLD_FUZZ "Build the libFuzzer targets (clang only)" OFF)
option(KLD_TSAN "Build with ThreadSanitizer" OFF)
if(KLD_TSAN AND (KLD_SANITIZE OR KLD_FUZZ))
  message(FATAL_ERROR "ThreadSanitizer does not combine with AddressSanitizer")
endif()
if(KLD_TSAN)
  # GCC's flow analysis loses track of std::optional members under
  # -fsanitize=thread and reports them as maybe uninitialized; the
  # AddressSanitizer tree builds the same code with the warning as an error.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=thread)
endif()
if(KLD_SANITIZE OR KLD_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KLD_FUZZ)
  # Libraries get coverage instrumentation; the fuzz executables add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# kld_library(NAME SOURCES a.cpp b.cpp DEPS lib1 lib2)
function(kld_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  kld_apply_options(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kld_test(NAME SOURCES a_test.cpp DEPS lib FIXTURES ntfs fat [LABELS label]
#          [RESOURCE_LOCK name])
# RESOURCE_LOCK keeps the test's cases from running beside each other (cases
# that hold a disk reservation for longer than one read, say).
# One label at most: gtest_discover_tests flattens list-valued properties.
# Fixture images built by tests/fixtures are found through KLD_FIXTURES; the
# test tools (kld-inspect) through KLD_INSPECT.
function(kld_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;FIXTURES;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kld_apply_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # gtest_discover_tests flattens list-valued properties, so the environment
  # travels as the test executor (`env VAR=... test`) and the fixture families
  # as one alias fixture that tests/fixtures attaches to each family's setup.
  # kld-inspect is named by its plain path: a generator expression would make
  # every test executable wait for it to build. Each run has its own per-user
  # folders (isolated_run.sh), so its disk reservations never meet those of a
  # Keldara running on the machine or of a test running beside it.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "bash;${PROJECT_SOURCE_DIR}/tests/tools/isolated_run.sh;env;KLD_FIXTURES=${PROJECT_BINARY_DIR}/fixtures;KLD_INSPECT=${PROJECT_BINARY_DIR}/tests/tools/kld-inspect;KLD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  set(props TIMEOUT 900)
  if(ARG_FIXTURES)
    foreach(family IN LISTS ARG_FIXTURES)
      set_property(GLOBAL APPEND PROPERTY KLD_FIXTURE_USERS_${family} ${name})
    endforeach()
    list(APPEND props FIXTURES_REQUIRED ${name}-fixtures)
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# Release trees link the third-party libraries that ship a static archive
# into the executables: each shared library costs the dynamic loader its
# symbol lookups at every start, and the test driver starts once per command.
# fmt, without an archive, is compiled header-only (root CMakeLists.txt).
# libzip, without one either, stays shared, and so do those that
# libzip loads anyway (libcrypto, zlib, libbz2): a second, static copy would
# only add lookups. The sanitizer and thread trees link as before.
#
# The test driver goes one step further (target property KLD_FULLY_STATIC):
# it is linked with -static, so no dynamic loader, libc.so or relocation runs
# before main. It opens libzip at run time (tests/tools/kld-inspect
# on_demand.h) and takes every other library from its archive; for it,
# kld_static_choice picks the archive of a shared-only library, or nothing
# where there is none.
if(KLD_SANITIZE OR KLD_TSAN OR KLD_FUZZ)
  set(kld_static_default OFF)
else()
  set(kld_static_default ON)
endif()
option(KLD_STATIC_DEPS "Link third-party libraries from their static archives where they exist"
       ${kld_static_default})
set(KLD_SHARED_ONLY_LIBS zip fmt crypto ssl z bz2)
# The C++ runtime too, for the test driver (tests/tools): the shared one costs
# every start its symbol binding, and what it still loads (libzip and its C
# libraries) needs no C++ runtime of its own. Not for executables that load
# a C++ library at run time, which would bring a second runtime.
set(KLD_STATIC_RUNTIME_LINK_OPTIONS)
if(KLD_STATIC_DEPS)
  set(KLD_STATIC_RUNTIME_LINK_OPTIONS -static-libstdc++ -static-libgcc)
endif()
set(KLD_SYSTEM_LIBS c m dl rt pthread stdc++ gcc_s)

# kld_static_choice(VAR SHARED ARCHIVE): a link item that is SHARED in an
# ordinary executable and ARCHIVE in one linked fully static; an empty
# ARCHIVE leaves the library out of that link.
function(kld_static_choice var shared archive)
  set(fully_static "$<BOOL:$<TARGET_PROPERTY:KLD_FULLY_STATIC>>")
  set(${var} "$<$<NOT:${fully_static}>:${shared}>$<${fully_static}:${archive}>" PARENT_SCOPE)
endfunction()

# kld_pkg_module(PREFIX MODULE): pkg_check_modules(PREFIX REQUIRED
# IMPORTED_TARGET MODULE); with KLD_STATIC_DEPS the imported target links the
# module's archive and the private libraries the archive needs, each from
# its own archive where there is one.
macro(kld_pkg_module prefix module)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  if(KLD_STATIC_DEPS)
    set(kld_libs)
    foreach(flag IN LISTS ${prefix}_STATIC_LDFLAGS)
      if(flag STREQUAL "-pthread")
        list(APPEND kld_libs Threads::Threads)
      elseif(flag MATCHES "^-l(.+)$")
        set(kld_name ${CMAKE_MATCH_1})
        if(kld_name IN_LIST KLD_SYSTEM_LIBS)
          list(APPEND kld_libs ${kld_name})
          continue()
        endif()
        if(NOT kld_name IN_LIST KLD_SHARED_ONLY_LIBS)
          find_library(KLD_ARCHIVE_${kld_name} NAMES lib${kld_name}.a
                       HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
        endif()
        if(KLD_ARCHIVE_${kld_name})
          list(APPEND kld_libs ${KLD_ARCHIVE_${kld_name}})
        else()
          find_library(KLD_SHARED_${kld_name} NAMES ${kld_name}
                       HINTS ${${prefix}_STATIC_LIBRARY_DIRS} REQUIRED)
          find_library(KLD_FULLY_STATIC_ARCHIVE_${kld_name} NAMES lib${kld_name}.a
                       HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
          set(kld_archive)
          if(KLD_FULLY_STATIC_ARCHIVE_${kld_name})
            set(kld_archive ${KLD_FULLY_STATIC_ARCHIVE_${kld_name}})
          endif()
          kld_static_choice(kld_item ${KLD_SHARED_${kld_name}} "${kld_archive}")
          list(APPEND kld_libs "${kld_item}")
        endif()
      endif()
    endforeach()
    # pkg-config names each library before those it needs, as archives require.
    list(REMOVE_DUPLICATES kld_libs)
    set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES ${kld_libs})
  endif()
endmacro()
