# The Results page in the real window: a quick scan of the results volume
# started from the Scan page, then the tree, the list, the checked sums in the
# recovery footer, the grid's thumbnails and both views' last rows held
# against the volume's fls listing (needs a display).
add_test(NAME ui-e2e-results
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${ui_path}"
          KLD_E2E_BIN=$<TARGET_FILE:keldara-e2e> KLD_FIXTURES=${PROJECT_BINARY_DIR}/fixtures
          bash ${PROJECT_SOURCE_DIR}/tests/tools/isolated_run.sh node tests/window/results.e2e.mjs
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui-e2e-results PROPERTIES LABELS ui TIMEOUT 900 FIXTURES_REQUIRED results)
