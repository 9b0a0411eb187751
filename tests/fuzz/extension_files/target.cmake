vemo_fuzz_target(extension_files LIBS VEMO)
