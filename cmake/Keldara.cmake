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

# kld_test(NAME SOURCES a_test.cpp DEPS lib FIXTURES ntfs fat)
# Fixture images built by tests/fixtures are found through KLD_FIXTURES; the
# test tools (kld-inspect) through KLD_INSPECT.
function(kld_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;FIXTURES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kld_apply_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # gtest_discover_tests flattens list-valued properties, so the environment
  # travels as the test executor (`env VAR=... test`) and the fixture families
  # as one alias fixture that tests/fixtures attaches to each family's setup.
  # kld-inspect is named by its plain path: a generator expression would make
  # every test executable wait for it to build.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;KLD_FIXTURES=${PROJECT_BINARY_DIR}/fixtures;KLD_INSPECT=${PROJECT_BINARY_DIR}/tests/tools/kld-inspect;KLD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  set(props TIMEOUT 900)
  if(ARG_FIXTURES)
    foreach(family IN LISTS ARG_FIXTURES)
      set_property(GLOBAL APPEND PROPERTY KLD_FIXTURE_USERS_${family} ${name})
    endforeach()
    list(APPEND props FIXTURES_REQUIRED ${name}-fixtures)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
