# RAW validation in the real window.

# A DNG and a copy cut short, on a FAT image the suite makes, validated by
# clicks with the decoder the build placed beside the program (needs a
# display).
kld_window_suite(ui-e2e-raw raw.e2e.mjs)
set_tests_properties(ui-e2e-raw PROPERTIES ENVIRONMENT "KLD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
