vemo_fuzz_target(changelog_file LIBS VEMO)
