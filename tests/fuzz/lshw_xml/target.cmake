vemo_fuzz_target(lshw_xml LIBS VEMO)
