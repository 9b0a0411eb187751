vemo_fuzz_target(rsync_delta LIBS VEMO)
