zelvo_fuzz(fuzz_dos_eps dos_eps_fuzz.cpp zelvo_eps)
