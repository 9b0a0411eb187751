vemo_fuzz_target(backend_filter LIBS VEMO)
