zelvo_fuzz(fuzz_query query_fuzz.cpp zelvo_search)
