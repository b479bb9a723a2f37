# Writes the man page of a program from its own help at build time, with
# help2man. Run by `cmake -P` with:
#   HELP2MAN   the help2man program
#   PROGRAM    the program whose --help is read
#   NAME       the one-line description of the NAME section
#   VERSION    the version shown (the program is not asked for it)
#   COMMANDS   "auto": every command that the program's help lists under
#              "Available Commands:" (but help and completion) gets its
#              --help in a COMMANDS section; empty: no such section
#   INCLUDE    a help2man include file with further sections (may be empty)
#   OUTPUT     the page to write
cmake_minimum_required(VERSION 3.25)

get_filename_component(program_name "${PROGRAM}" NAME)
set(include_file "${OUTPUT}.h2m")
set(text "")
if(INCLUDE)
  file(READ "${INCLUDE}" text)
endif()
if(COMMANDS STREQUAL "auto")
  execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE root RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program_name} --help failed: ${rc}")
  endif()
  string(REGEX MATCH "Available Commands:\n(  [^\n]*\n)+" listed "${root}")
  string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "${listed}")
  set(commands "")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    if(NOT name MATCHES "^(help|completion)$")
      list(APPEND commands "${name}")
    endif()
  endforeach()
  # The commands come first among the sections the include file adds.
  set(sections "[COMMANDS]\n")
  foreach(command IN LISTS commands)
    execute_process(COMMAND "${PROGRAM}" ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${program_name} ${command} --help failed: ${rc}")
    endif()
    # Literal text: backslashes as \e, and no line may start a request.
    string(REPLACE "\\" "\\e" help "${help}")
    string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "\n${help}")
    string(APPEND sections ".SS \"${program_name} ${command}\"\n.nf${help}.fi\n")
  endforeach()
  set(text "${sections}${text}")
endif()
# The settings' variables, written by the program from its option table.
if(text MATCHES "@SETTINGS_ENVIRONMENT@")
  execute_process(COMMAND "${PROGRAM}" __environment OUTPUT_VARIABLE settings RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program_name} __environment failed: ${rc}")
  endif()
  string(REPLACE "@SETTINGS_ENVIRONMENT@\n" "${settings}" text "${text}")
endif()
file(WRITE "${include_file}" "${text}")

execute_process(
  COMMAND "${HELP2MAN}" --no-info --no-discard-stderr "--name=${NAME}" "--version-string=${VERSION}"
          "--include=${include_file}" "--output=${OUTPUT}" "${PROGRAM}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${program_name}: ${rc}")
endif()

# help2man sets an indented block of the help (a usage form, an example
# file) as one filled paragraph: keep the lines of every such block of two
# lines or more as they are.
file(READ "${OUTPUT}" page)
string(REGEX REPLACE "\n\\.IP\n([^.\n][^\n]*\n[^.\n][^\n]*\n([^.\n][^\n]*\n)*)" "\n.IP\n.nf\n\\1.fi\n" page
                     "${page}")
file(WRITE "${OUTPUT}" "${page}")
