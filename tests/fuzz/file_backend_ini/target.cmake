vemo_fuzz_target(file_backend_ini LIBS VEMO)
