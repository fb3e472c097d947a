# The shell in the real window: probes and sources as kld-inspect answers
# them, the maximise button, and the two closings. It starts a display of its
# own (Xvfb) with a window manager (openbox), since maximising is the window
# manager's work; the machine's sources are part of what it compares, so no
# test attaches loop devices meanwhile.
add_test(NAME ui-e2e-shell
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${ui_path}"
          KLD_E2E_BIN=$<TARGET_FILE:keldara-e2e> KLD_INSPECT=$<TARGET_FILE:kld-inspect>
          KLD_FIXTURES=${PROJECT_BINARY_DIR}/fixtures
          bash ${PROJECT_SOURCE_DIR}/tests/tools/isolated_run.sh node tests/window/shell.e2e.mjs
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui-e2e-shell PROPERTIES LABELS ui TIMEOUT 600 FIXTURES_REQUIRED fat
  RESOURCE_LOCK loop-devices)

# The Scan page in the real window: an image opened through "Open image" and
# the scripted picker, a quick scan to its end with the driver's count, the
# E01 and the Split RAW set, and a deep scan's moving progress (needs a
# display).
add_test(NAME ui-e2e-scan
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${ui_path}"
          KLD_E2E_BIN=$<TARGET_FILE:keldara-e2e> KLD_INSPECT=$<TARGET_FILE:kld-inspect>
          KLD_FIXTURES=${PROJECT_BINARY_DIR}/fixtures
          bash ${PROJECT_SOURCE_DIR}/tests/tools/isolated_run.sh node tests/window/scan.e2e.mjs
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui-e2e-scan PROPERTIES LABELS ui TIMEOUT 600 FIXTURES_REQUIRED "fat;ewf;split")
