# Recovery, preview and reconstruction in the real window.

# The preview fixture's image opened, scanned, previewed and recovered by
# clicks, onto a second disk of a fake topology and then beside the image
# (needs a display).
add_test(NAME ui-e2e-recover
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${ui_path}"
          KLD_E2E_BIN=$<TARGET_FILE:keldara-e2e> KLD_FIXTURES=${PROJECT_BINARY_DIR}/fixtures
          bash ${PROJECT_SOURCE_DIR}/tests/tools/isolated_run.sh node tests/window/recover.e2e.mjs
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui-e2e-recover PROPERTIES LABELS ui TIMEOUT 600 FIXTURES_REQUIRED preview)

# The reconstruction review of the split picture of the reconstruction
# fixture, by clicks, and its release when closed (needs a display).
add_test(NAME ui-e2e-reconstruct
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${ui_path}"
          KLD_E2E_BIN=$<TARGET_FILE:keldara-e2e> KLD_FIXTURES=${PROJECT_BINARY_DIR}/fixtures
          bash ${PROJECT_SOURCE_DIR}/tests/tools/isolated_run.sh node tests/window/reconstruct.e2e.mjs
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui-e2e-reconstruct PROPERTIES LABELS ui TIMEOUT 600 FIXTURES_REQUIRED reconstruct)
