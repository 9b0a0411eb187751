vemo_fuzz_target(repository_url LIBS VEMO)
