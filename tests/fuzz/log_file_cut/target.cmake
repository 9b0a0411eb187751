vemo_fuzz_target(log_file_cut LIBS VEMO)
