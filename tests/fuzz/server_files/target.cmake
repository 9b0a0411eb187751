vemo_fuzz_target(server_files LIBS VEMO)
