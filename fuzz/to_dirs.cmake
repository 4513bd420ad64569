zelvo_fuzz(fuzz_to_dirs to_dirs_fuzz.cpp zelvo_actions)
