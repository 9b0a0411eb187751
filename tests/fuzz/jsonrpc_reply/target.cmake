vemo_fuzz_target(jsonrpc_reply LIBS vemocommon)
