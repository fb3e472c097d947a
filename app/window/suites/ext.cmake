# The EXT review in the real window.
# "Read metadata", a live file's admission and 4 KiB preview, a reference
# session saved and reopened, one stream recovered to the fake topology's
# second disk, and the storage health of this machine's disk (needs a
# display). The disks the Scan page lists are the machine's own: no test
# attaches loop devices meanwhile.
add_test(NAME ui-e2e-ext
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${ui_path}"
          KLD_E2E_BIN=$<TARGET_FILE:keldara-e2e> KLD_FIXTURES=${PROJECT_BINARY_DIR}/fixtures
          bash ${PROJECT_SOURCE_DIR}/tests/tools/isolated_run.sh node tests/window/ext.e2e.mjs
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui-e2e-ext PROPERTIES LABELS ui TIMEOUT 600 FIXTURES_REQUIRED ext
  RESOURCE_LOCK loop-devices)
