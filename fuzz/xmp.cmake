zelvo_fuzz(fuzz_xmp xmp_fuzz.cpp zelvo_eps)
