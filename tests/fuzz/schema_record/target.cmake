vemo_fuzz_target(schema_record LIBS VEMO)
