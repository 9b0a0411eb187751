vemo_fuzz_target(tftp_names LIBS tftpsrv)
