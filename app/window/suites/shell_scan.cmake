# The shell in the real window: probes and sources as kld-inspect answers
# them, the maximise button, and the two closings (needs a display). Off
# until the program answers close_when_idle; its maximise check also needs a
# window manager, which xvfb-run alone does not start.
add_test(NAME ui-e2e-shell
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${ui_path}"
          KLD_E2E_BIN=$<TARGET_FILE:keldara-e2e> KLD_INSPECT=$<TARGET_FILE:kld-inspect>
          KLD_FIXTURES=${PROJECT_BINARY_DIR}/fixtures
          bash ${PROJECT_SOURCE_DIR}/tests/tools/isolated_run.sh node tests/window/shell.e2e.mjs
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui-e2e-shell PROPERTIES LABELS ui TIMEOUT 600 FIXTURES_REQUIRED fat DISABLED TRUE)

# The Scan page in the real window: an image opened through "Open image" and
# the scripted picker, a quick scan to its end with the driver's row count,
# the E01 and the Split RAW set (needs a display). Off until it has run once
# on a window that embeds this page.
add_test(NAME ui-e2e-scan
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${ui_path}"
          KLD_E2E_BIN=$<TARGET_FILE:keldara-e2e> KLD_INSPECT=$<TARGET_FILE:kld-inspect>
          KLD_FIXTURES=${PROJECT_BINARY_DIR}/fixtures
          bash ${PROJECT_SOURCE_DIR}/tests/tools/isolated_run.sh node tests/window/scan.e2e.mjs
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui-e2e-scan PROPERTIES LABELS ui TIMEOUT 600 FIXTURES_REQUIRED "fat;ewf;split" DISABLED TRUE)
