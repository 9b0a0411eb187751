vemo_fuzz_target(windows_output LIBS VEMO)
