# The parser is one self-contained file of the app module; building it alone keeps the window
# toolkit out of this target.
add_library(zelvo_fuzz_shortcut_parser STATIC ${CMAKE_SOURCE_DIR}/src/app/shortcut.cpp)
target_include_directories(zelvo_fuzz_shortcut_parser PUBLIC ${CMAKE_SOURCE_DIR}/src)
zelvo_fuzz(fuzz_shortcut shortcut_fuzz.cpp zelvo_fuzz_shortcut_parser)
