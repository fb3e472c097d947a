# The languages in the real window: Japanese chosen through the picker and
# kept across a restart with the same data folder, Thai and Hindi drawn in
# the title bar against their pictures (needs a display).
add_test(NAME ui-e2e-languages
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${ui_path}"
          KLD_E2E_BIN=$<TARGET_FILE:keldara-e2e>
          bash ${PROJECT_SOURCE_DIR}/tests/tools/isolated_run.sh node tests/window/languages.e2e.mjs
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui-e2e-languages PROPERTIES LABELS ui TIMEOUT 600)
