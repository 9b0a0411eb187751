vemo_fuzz_target(backend_conf_update LIBS VEMO)
