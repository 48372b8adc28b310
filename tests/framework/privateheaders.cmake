# Compiles, in the include context of an agent subsystem (ek_disk's include
# folders, the framework's public ones among them), a file that includes one
# of the framework's internal headers: each must fail to be found.  A public
# header compiled the same way must succeed, so that the failures are the
# missing headers and nothing else.
#   cmake -DCXX=... -DDIRS=a;b;... -DHEADERS=x.h;y.h -DPUBLIC=hx2process.h -DWORK=dir -P privateheaders.cmake
set(flags -std=c++17 -fPIC -fsyntax-only)
foreach(dir ${DIRS})
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})

function(try_header header result_var output_var)
  string(MAKE_C_IDENTIFIER ${header} id)
  set(file ${WORK}/${id}.cpp)
  file(WRITE ${file} "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} ${flags} ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result_var} ${rc} PARENT_SCOPE)
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

try_header(${PUBLIC} rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the public header ${PUBLIC} does not compile in a subsystem's context:\n${out}")
endif()
set(failed 0)
foreach(header ${HEADERS})
  try_header(${header} rc out)
  if(rc EQUAL 0 OR NOT out MATCHES "${header}: No such file or directory")
    message(SEND_ERROR "internal header ${header} is includable from src/:\n${out}")
    set(failed 1)
  else()
    string(REGEX MATCH "[^\n]*No such file or directory" line "${out}")
    message(STATUS "refused: ${line}")
  endif()
endforeach()
