# Source, identity, descriptor, scan-state, journal and cached-entry records,
# the descriptor checks they run on reading, and the cache predicates.
set(_records2_dir ${CMAKE_CURRENT_LIST_DIR})
kld_library(kld_engine_records2
  SOURCES
    ${_records2_dir}/canonical_path.cpp
    ${_records2_dir}/descriptor_error.cpp
    ${_records2_dir}/source_identity.cpp
    ${_records2_dir}/image_descriptor.cpp
    ${_records2_dir}/descriptor_validation.cpp
    ${_records2_dir}/virtual_partition.cpp
    ${_records2_dir}/source_spec.cpp
    ${_records2_dir}/source_checks.cpp
    ${_records2_dir}/checkpoint.cpp
    ${_records2_dir}/scan_state.cpp
    ${_records2_dir}/live_scan_state.cpp
    ${_records2_dir}/journal_evidence.cpp
    ${_records2_dir}/photo_metadata.cpp
    ${_records2_dir}/cached_entry.cpp
    ${_records2_dir}/cache_predicates.cpp
  DEPS kld_engine_records zephrin_image zephrin_device zephrin_volume kld_base fmt::fmt)
kld_test(kld_engine_records2_test
  SOURCES
    ${_records2_dir}/canonical_path_test.cpp
    ${_records2_dir}/source_identity_test.cpp
    ${_records2_dir}/image_descriptor_test.cpp
    ${_records2_dir}/virtual_partition_test.cpp
    ${_records2_dir}/source_spec_test.cpp
    ${_records2_dir}/scan_state_test.cpp
    ${_records2_dir}/cached_entry_test.cpp
  DEPS kld_engine_records2)
target_compile_definitions(kld_engine_records2_test PRIVATE
  KLD_RECORDS_ORACLE="${_records2_dir}/json_oracle.py")
# Benchmark driver of bench/records2_document.sh.
add_executable(kld-records2-bench ${_records2_dir}/records2_bench.cpp)
kld_apply_options(kld-records2-bench)
target_link_libraries(kld-records2-bench PRIVATE kld_engine_records2 kld_engine_cache)
