vemo_fuzz_target(zsync_control LIBS zsyncer)
