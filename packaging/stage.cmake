# Stages the distribution's text files with Windows line ends and writes
# SHA256SUMS over every file of the stage, so that the sums describe the
# files exactly as the zip holds them.
#
#   cmake -DSTAGE=<folder> -DTEXTS=<file;file;...> -P stage.cmake
# The DLL is in the stage already.
foreach(text IN LISTS TEXTS)
  get_filename_component(name ${text} NAME)
  file(READ ${text} content)
  string(REPLACE "\r\n" "\n" content "${content}")
  string(REPLACE "\n" "\r\n" content "${content}")
  file(WRITE ${STAGE}/${name} "${content}")
endforeach()

file(GLOB files RELATIVE ${STAGE} ${STAGE}/*)
list(REMOVE_ITEM files SHA256SUMS)
list(SORT files)
set(sums "")
foreach(name IN LISTS files)
  file(SHA256 ${STAGE}/${name} sum)
  # The layout of sha256sum, which also reads it back: sum, two blanks, name.
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${STAGE}/SHA256SUMS "${sums}")
