# The parser is one self-contained file of the app module; building it alone keeps the window
# toolkit out of this target.
add_executable(fuzz_shortcut shortcut_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/app/shortcut.cpp)
target_include_directories(fuzz_shortcut PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_options(fuzz_shortcut PRIVATE -fsanitize=fuzzer)
