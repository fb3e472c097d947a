# Sessions and the storage tools in the real window.

# A session saved into a cache folder on a second disk (fake topology),
# listed as current, then opened by a second program process with the same
# per-user folders (needs a display).
add_test(NAME ui-e2e-sessions
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${ui_path}"
          KLD_E2E_BIN=$<TARGET_FILE:keldara-e2e> KLD_FIXTURES=${PROJECT_BINARY_DIR}/fixtures
          bash ${PROJECT_SOURCE_DIR}/tests/tools/isolated_run.sh node tests/window/sessions.e2e.mjs
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui-e2e-sessions PROPERTIES LABELS ui TIMEOUT 900 FIXTURES_REQUIRED fat)

# Imaging a RAW image onto a second disk (fake topology) to its end and
# opening the image; the lost-partition search on the wiped disk of the
# lostparts fixture against layout.txt and mmls, and a quick scan of the
# volume it opens against fls (needs a display).
add_test(NAME ui-e2e-tools
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${ui_path}"
          KLD_E2E_BIN=$<TARGET_FILE:keldara-e2e> KLD_FIXTURES=${PROJECT_BINARY_DIR}/fixtures
          bash ${PROJECT_SOURCE_DIR}/tests/tools/isolated_run.sh node tests/window/tools.e2e.mjs
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui-e2e-tools PROPERTIES LABELS ui TIMEOUT 900 FIXTURES_REQUIRED lostparts)
