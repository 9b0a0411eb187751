vemo_fuzz_target(value_codecs LIBS vemocommon)
