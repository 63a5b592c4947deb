# Writes a program's manual page and bash completion from its own --help (every command's) and
# the README's settings table, so the three never drift apart. Run with cmake -P and:
#   PROGRAM      the built executable          NAME, SECTION, TITLE   the page's name and place
#   README       README.md                     HEADING   the README heading whose first table
#                                                        lists the program's settings
#   VERSION, DATE                              SEE_ALSO  "other(8)" entries, ';'-separated
#   MAN, COMPLETION                            the files to write
cmake_minimum_required(VERSION 3.25)

# CMake lists split at ';', which help texts contain: it stands in for ';' until the page is written.
string(ASCII 31 SEMI)

# Text for roff: backslashes and hyphens escaped, `code` in bold, a leading '.' or "'" guarded.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "–" "\\(en" text "${text}")
  string(REPLACE "—" "\\(em" text "${text}")
  string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# An option's or positional's name column as roff: names bold, the value's type in italics.
function(roff_term out term)
  string(REGEX MATCH "^([^ ]+) ?(.*)$" _ "${term}")
  roff(names "${CMAKE_MATCH_1}")
  roff(rest "${CMAKE_MATCH_2}")
  string(REPLACE "," ", " names "${names}")
  if(rest)
    set(rest " \\fI${rest}\\fR")
  endif()
  set(${out} "\\fB${names}\\fR${rest}" PARENT_SCOPE)
endfunction()

macro(add_entry entry_term entry_text)
  if(section STREQUAL "Options")
    list(APPEND options "${entry_term}${SEP}${entry_text}")
  elseif(section STREQUAL "Positionals")
    list(APPEND positionals "${entry_term}${SEP}${entry_text}")
  elseif(section STREQUAL "Subcommands")
    list(APPEND commands "${entry_term}${SEP}${entry_text}")
  endif()
  set(term "")
endmacro()

# Parses `PROGRAM <path...> --help` into the caller's help_description, help_usage and the lists
# help_options, help_positionals, help_commands of "term<SEP>description" entries.
string(ASCII 30 SEP)
function(parse_help)
  execute_process(COMMAND env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 "${PROGRAM}" ${ARGN} --help
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed (${rc})")
  endif()
  string(REPLACE ";" "${SEMI}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(description "")
  set(usage "")
  set(section "")
  set(term "")
  foreach(kind options positionals commands)
    set(${kind} "")
  endforeach()
  foreach(line IN LISTS lines)
    if(description STREQUAL "")
      set(description "${line}")
    elseif(line MATCHES "^Usage: [^ ]+ ?(.*)$")
      set(usage "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^(Options|Positionals|Subcommands):$")
      set(section "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+( [^ ]+)*)  +([^ ].*)$")
      add_entry("${CMAKE_MATCH_1}" "${CMAKE_MATCH_3}")
    elseif(term AND line MATCHES "^ +([^ ].*)$")
      add_entry("${term}" "${CMAKE_MATCH_1}")  # a long term's description, on the line below it
    elseif(line MATCHES "^  ([^ ]+( [^ ]+)*)$")
      set(term "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(help_description "${description}" PARENT_SCOPE)
  set(help_usage "${usage}" PARENT_SCOPE)
  set(help_options "${options}" PARENT_SCOPE)
  set(help_positionals "${positionals}" PARENT_SCOPE)
  set(help_commands "${commands}" PARENT_SCOPE)
endfunction()

# Entries as .TP paragraphs; the help option is left out below the top level.
function(roff_entries out entries)
  set(page "")
  foreach(entry IN LISTS entries)
    string(REPLACE "${SEP}" ";" pair "${entry}")
    list(GET pair 0 term)
    list(GET pair 1 text)
    if(term STREQUAL "-h,--help" AND ARGN)
      continue()
    endif()
    roff_term(term "${term}")
    roff(text "${text}")
    string(APPEND page ".TP\n${term}\n${text}\n")
  endforeach()
  set(${out} "${page}" PARENT_SCOPE)
endfunction()

# What completes after a command path: its commands, options and a positional's choices; the
# options that take a value go to `out_valued`, and the choices of those that name them to
# completion_values.
function(completion_words out out_valued)
  set(words "")
  set(takes "${${out_valued}}")
  foreach(entry IN LISTS help_commands help_options help_positionals)
    string(REPLACE "${SEP}" ";" pair "${entry}")
    list(GET pair 0 term)
    if(entry IN_LIST help_positionals)
      if(term MATCHES "{([^}]*)}")
        string(REPLACE "," " " choices "${CMAKE_MATCH_1}")
        string(APPEND words " ${choices}")
      endif()
      continue()
    endif()
    string(REGEX MATCH "^[^ ]+" names "${term}")
    string(REPLACE "," " " names "${names}")
    string(APPEND words " ${names}")
    # A value's type follows the name in capitals (TEXT, INT:POSITIVE, FLOAT); notes such as
    # "Excludes: --json" are not values.
    if(entry IN_LIST help_options AND term MATCHES "^[^ ]+ [A-Z]+([:= ]|$)")
      string(REPLACE " " ";" names "${names}")
      list(APPEND takes ${names})
      if(term MATCHES "{([^}]*)}")
        string(REPLACE "," " " choices "${CMAKE_MATCH_1}")
        foreach(name IN LISTS names)
          string(APPEND completion_values "        ${name}) echo \"${choices}\" ;;\n")
        endforeach()
        set(completion_values "${completion_values}" PARENT_SCOPE)
      endif()
    endif()
  endforeach()
  string(STRIP "${words}" words)
  list(REMOVE_DUPLICATES takes)
  set(${out} "${words}" PARENT_SCOPE)
  set(${out_valued} "${takes}" PARENT_SCOPE)
endfunction()

# The first markdown table after HEADING, one .TP paragraph per row: the first cell is the term,
# a default (second cell) follows the meaning (last cell).
function(roff_settings out)
  file(READ "${README}" text)
  string(REPLACE ";" "${SEMI}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(found OFF)
  set(page "")
  set(rows 0)
  foreach(line IN LISTS lines)
    if(NOT found)
      if(line STREQUAL HEADING)
        set(found ON)
      endif()
      continue()
    endif()
    if(NOT line MATCHES "^\\|")
      if(rows GREATER 0)
        break()
      endif()
      continue()
    endif()
    math(EXPR rows "${rows} + 1")
    if(rows LESS_EQUAL 2)
      continue()  # the header row and the rule under it
    endif()
    string(REGEX REPLACE "^\\| *(.*[^ ]) *\\|$" "\\1" line "${line}")
    string(REGEX REPLACE " *\\| *" ";" cells "${line}")
    list(GET cells 0 term)
    list(GET cells 1 default)
    list(GET cells -1 meaning)
    roff(term "${term}")
    roff(default "${default}")
    roff(meaning "${meaning}")
    string(APPEND page ".TP\n${term}\n${meaning}.\nDefault: ${default}.\n")
  endforeach()
  if(rows LESS 3)
    message(FATAL_ERROR "no settings table under \"${HEADING}\" in ${README}")
  endif()
  set(${out} "${page}" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" upper)
string(MAKE_C_IDENTIFIER "${NAME}" ident)
parse_help()
string(REGEX REPLACE "^[^:]*: " "" summary "${help_description}")
roff(summary "${summary}")
roff(description "${help_description}")
roff(usage "${help_usage}")
roff_entries(options "${help_options}")
set(man ".TH ${upper} ${SECTION} ${DATE} \"${NAME} ${VERSION}\" \"${TITLE}\"\n")
string(APPEND man ".ad l\n.nh\n")
string(APPEND man ".SH NAME\n${NAME} \\- ${summary}\n")
string(APPEND man ".SH SYNOPSIS\n.B ${NAME}\n${usage}\n")
string(APPEND man ".SH DESCRIPTION\n${description}\n")
string(APPEND man ".SH OPTIONS\n${options}")

# Every command, depth first, as a subsection of its own.
set(commands_page "")
set(completion_cases "")
set(valued "")
set(completion_values "")
completion_words(words valued)
string(APPEND completion_cases "        \"\") echo \"${words}\" ;;\n")
set(pending "")
foreach(entry IN LISTS help_commands)
  string(REGEX REPLACE "${SEP}.*" "" command "${entry}")
  list(APPEND pending "${command}")
endforeach()
while(pending)
  list(POP_FRONT pending path)
  string(REPLACE " " ";" args "${path}")
  parse_help(${args})
  roff(heading "${NAME} ${help_usage}")
  roff(text "${help_description}")
  set(entries ${help_positionals} ${help_options})
  roff_entries(entries "${entries}" nested)
  string(APPEND commands_page ".SS \"${heading}\"\n${text}\n${entries}")
  completion_words(words valued)
  string(APPEND completion_cases "        \"${path}\") echo \"${words}\" ;;\n")
  set(children "")
  foreach(entry IN LISTS help_commands)
    string(REGEX REPLACE "${SEP}.*" "" command "${entry}")
    list(APPEND children "${path} ${command}")
  endforeach()
  list(PREPEND pending ${children})
endwhile()
if(commands_page)
  string(APPEND man ".SH COMMANDS\n${commands_page}")
endif()

roff_settings(settings)
string(APPEND man ".SH ENVIRONMENT\n${settings}")
if(SEE_ALSO)
  set(refs "")
  foreach(ref IN LISTS SEE_ALSO)
    string(REGEX REPLACE "^(.*)\\((.*)\\)$" "\\\\fB\\1\\\\fR(\\2)" ref "${ref}")
    list(APPEND refs "${ref}")
  endforeach()
  list(JOIN refs ",\n" refs)
  string(REPLACE "-" "\\-" refs "${refs}")
  string(APPEND man ".SH SEE ALSO\n${refs}\n")
endif()
string(REPLACE "${SEMI}" ";" man "${man}")
file(WRITE "${MAN}" "${man}")

list(JOIN valued " " valued)
string(REPLACE "${SEMI}" ";" completion_cases "${completion_cases}")
string(REPLACE "${SEMI}" ";" completion_values "${completion_values}")
file(WRITE "${COMPLETION}" "# bash completion for ${NAME}; written by the build from its --help.
_${ident}_words() {
    case \"$1\" in
${completion_cases}    esac
}

_${ident}_values() {
    case \"$1\" in
${completion_values}    esac
}

_${ident}() {
    local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]} path=\"\" word i
    COMPREPLY=()
    # An option's value: its choices, else files by the default completion.
    case \" ${valued} \" in
        *\" $prev \"*)
            mapfile -t COMPREPLY < <(compgen -W \"$(_${ident}_values \"$prev\")\" -- \"$cur\")
            return ;;
    esac
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=\${COMP_WORDS[i]}
        [[ $word == -* ]] && continue
        case \" $(_${ident}_words \"$path\") \" in *\" $word \"*) path=\${path:+$path }$word ;; esac
    done
    mapfile -t COMPREPLY < <(compgen -W \"$(_${ident}_words \"$path\")\" -- \"$cur\")
}
complete -o default -F _${ident} ${NAME}
")
