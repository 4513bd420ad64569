# Writes the GResource description of the page's files (run at every build, so that files added
# to page/ need no CMake edit). A page/ without index.html fails the build.
# -DPAGE_DIR=... -DOUT=...
set(dir "${PAGE_DIR}")
if(NOT EXISTS "${dir}/index.html")
  message(FATAL_ERROR "${dir}/index.html is missing: the program has no page to show")
endif()
file(GLOB_RECURSE files RELATIVE "${dir}" LIST_DIRECTORIES false "${dir}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/net/kavrel/zelvo/page\">\n")
foreach(f IN LISTS files)
  # Hidden files and editor leftovers stay out of the program, and so does package.json: it only
  # tells Node (the tests of the page's pure pieces) that the files are ES modules, which Node 18
  # does not guess.
  if(f MATCHES "(^|/)\\." OR f MATCHES "~$" OR f STREQUAL "package.json")
    continue()
  endif()
  string(REPLACE "&" "&amp;" e "${f}")
  string(REPLACE "<" "&lt;" e "${e}")
  set(xml "${xml}    <file alias=\"${e}\">${dir}/${e}</file>\n")
endforeach()
set(xml "${xml}  </gresource>\n</gresources>\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL xml)
  file(WRITE "${OUT}" "${xml}")
endif()
