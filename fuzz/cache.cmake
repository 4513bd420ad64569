zelvo_fuzz(fuzz_cache cache_fuzz.cpp zelvo_store zelvo_search)
