# The languages in the real window: Japanese chosen through the picker and
# kept across a restart with the same data folder, Thai and Hindi drawn in
# the title bar against their pictures, and the tools' dialogs, the Results
# page, the recovery report, the photo viewer and the EXT review walked in
# Japanese and German without a clipped text, the last two without English
# text outside the user's data (needs a display).
kld_window_suite(ui-e2e-languages languages.e2e.mjs)

# The built page carries vi in its start-up set and the other 14 tables as
# chunks named by language id.
add_test(NAME ui-locales-build
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${ui_path}" node scripts/check-locales-build.mjs ${ui_dist}
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui-locales-build PROPERTIES LABELS ui)
