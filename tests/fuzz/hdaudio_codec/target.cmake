vemo_fuzz_target(hdaudio_codec LIBS VEMO)
