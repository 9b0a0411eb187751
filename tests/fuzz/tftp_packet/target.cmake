vemo_fuzz_target(tftp_packet LIBS tftpsrv)
