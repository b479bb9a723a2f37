# Writes the bash, zsh and fish completion scripts of tarn-cli, as the
# program itself prints them. Run by `cmake -P` with PROGRAM and DIR.
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY "${DIR}")
foreach(shell_file IN ITEMS "bash=tarn-cli" "zsh=_tarn-cli" "fish=tarn-cli.fish")
  string(REPLACE "=" ";" pair "${shell_file}")
  list(GET pair 0 shell)
  list(GET pair 1 file)
  execute_process(COMMAND "${PROGRAM}" completion ${shell} OUTPUT_FILE "${DIR}/${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tarn-cli completion ${shell} failed: ${rc}")
  endif()
endforeach()
