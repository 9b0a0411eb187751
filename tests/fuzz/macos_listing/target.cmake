vemo_fuzz_target(macos_listing LIBS VEMO)
