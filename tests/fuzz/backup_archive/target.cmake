vemo_fuzz_target(backup_archive LIBS VEMO)
