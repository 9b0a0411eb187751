vemo_fuzz_target(dhcpd_conf LIBS VEMO)
