vemo_fuzz_target(lz4_frame LIBS vemocommon)
