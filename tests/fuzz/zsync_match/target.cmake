vemo_fuzz_target(zsync_match LIBS zsyncer)
