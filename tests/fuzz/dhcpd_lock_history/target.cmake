vemo_fuzz_target(dhcpd_lock_history LIBS VEMO)
