# Copies each of FILES ('|'-separated) that exists into DST, only when changed.
file(MAKE_DIRECTORY ${DST})
string(REPLACE "|" ";" files "${FILES}")
foreach(f IN LISTS files)
  if(EXISTS ${f})
    get_filename_component(name ${f} NAME)
    file(COPY_FILE ${f} ${DST}/${name} ONLY_IF_DIFFERENT)
  endif()
endforeach()
