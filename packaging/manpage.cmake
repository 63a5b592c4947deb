# Writes a program's manual page and its bash, zsh and fish completion from its own --help (every
# command's), the settings table of a markdown file and the page's own markdown file (its FILES,
# EXIT STATUS and EXAMPLES), so they never drift apart. Run with cmake -P and:
#   PROGRAM      the built executable          NAME, SECTION, TITLE   the page's name and place
#   README       the markdown file holding     HEADING   the heading whose first table lists
#                the settings table                      the program's settings
#   PAGE         docs/NAME.SECTION.md: each "## SECTION" of it becomes that section of the page
#   VERSION, DATE                              SEE_ALSO  "other(8)" entries, ';'-separated
#   MAN, COMPLETION, ZSH, FISH                 the files to write
#   FILE_VALUES  1: an option's value with no choices completes file names (else nothing)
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

# Parses `PROGRAM <path...> --help` into the caller's help_description, help_usage, help_examples
# and the lists help_options, help_positionals, help_commands of "term<SEP>description" entries.
# It reads either layout the programs print: CLI11's own (description, "Usage:", "Positionals:",
# "Subcommands:") and the agent's ("Usage:", description, "Arguments:", "Commands:", "Options:",
# "Example(s):", a footer), with descriptions wrapped onto lines of their own below a term.
string(ASCII 30 SEP)
function(parse_help)
  execute_process(COMMAND env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 COLUMNS=1000 "${PROGRAM}" ${ARGN} --help
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed (${rc})")
  endif()
  string(REPLACE ";" "${SEMI}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(description "")
  set(paragraph OFF)  # gathering the description, until the blank line or heading after it
  set(usage "")
  set(section "")
  set(term "")        # the entry being gathered, whose text may go on over several lines
  set(entry_text "")
  set(examples "")
  foreach(kind options positionals commands)
    set(${kind} "")
  endforeach()
  macro(close_entry)
    if(NOT term STREQUAL "")
      if(section STREQUAL "options")
        list(APPEND options "${term}${SEP}${entry_text}")
      elseif(section STREQUAL "positionals")
        list(APPEND positionals "${term}${SEP}${entry_text}")
      elseif(section STREQUAL "commands")
        list(APPEND commands "${term}${SEP}${entry_text}")
      endif()
    endif()
    set(term "")
    set(entry_text "")
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^Usage: [^ ]+ ?(.*)$")
      close_entry()
      set(usage "${CMAKE_MATCH_1}")
      set(section "")
      set(paragraph OFF)
    elseif(line MATCHES "^([A-Z][A-Za-z ]*):$")
      close_entry()
      set(paragraph OFF)
      set(heading "${CMAKE_MATCH_1}")
      if(heading MATCHES "^(Options|Flags)$")
        set(section options)
      elseif(heading MATCHES "^(Positionals|Arguments)$")
        set(section positionals)
      elseif(heading MATCHES "^(Subcommands|Commands)$")
        set(section commands)
      elseif(heading MATCHES "^Examples?$")
        set(section examples)
      else()
        set(section other)
      endif()
    elseif(line MATCHES "^ *$")
      close_entry()
      set(paragraph OFF)
    elseif(section STREQUAL "examples" AND line MATCHES "^ +([^ ].*)$")
      list(APPEND examples "${CMAKE_MATCH_1}")
    elseif(section AND NOT term STREQUAL "" AND line MATCHES "^   +([^ ].*)$")
      string(APPEND entry_text " ${CMAKE_MATCH_1}")  # the entry's text goes on
      string(STRIP "${entry_text}" entry_text)
    elseif(section AND line MATCHES "^  ([^ ]+( [^ ]+)*)(  +([^ ].*))?$")
      close_entry()
      set(term "${CMAKE_MATCH_1}")
      set(entry_text "${CMAKE_MATCH_4}")
      string(REPLACE ", " "," term "${term}")  # "-h, --help" and "-h,--help" alike
    elseif(line MATCHES "^[^ ]")
      # Text at the margin: the description's paragraph, else a footer, which ends any section.
      close_entry()
      set(section "")
      if(description STREQUAL "")
        set(description "${line}")
        set(paragraph ON)
      elseif(paragraph)
        string(APPEND description " ${line}")
      endif()
    endif()
  endforeach()
  close_entry()
  set(help_description "${description}" PARENT_SCOPE)
  set(help_usage "${usage}" PARENT_SCOPE)
  set(help_examples "${examples}" PARENT_SCOPE)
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

# The words a value may be, space-separated: CLI11's "{a,b,c}" in the term, or a list in the text
# such as "on, off or status" or "Group by day, tool, repo, model or branch (default: day)". A
# list needs a comma, so prose such as "SQLite file or postgresql:// URL" is no list.
function(choices_of out term text)
  set(choices "")
  set(word "[a-z][a-z0-9-]*")
  if(term MATCHES "{([^}]*)}")
    string(REPLACE "," " " choices "${CMAKE_MATCH_1}")
  elseif(text MATCHES "(^|[ :])((${word}, )+${word},? or ${word})([ .,)(]|$)")
    string(REGEX REPLACE ",? or " " " choices "${CMAKE_MATCH_2}")
    string(REPLACE ", " " " choices "${choices}")
  endif()
  set(${out} "${choices}" PARENT_SCOPE)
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
    list(GET pair 1 text)
    if(entry IN_LIST help_positionals)
      choices_of(choices "${term}" "${text}")
      string(APPEND words " ${choices}")
      continue()
    endif()
    string(REGEX MATCH "^[^ ]+" names "${term}")
    string(REPLACE "," " " names "${names}")
    string(APPEND words " ${names}")
    # A value's type follows the name in capitals (TEXT, INT:POSITIVE, FLOAT); notes such as
    # "Excludes: --json" are not values.
    if(entry IN_LIST help_options AND term MATCHES "^[^ ]+ [A-Z][A-Z:_]*([= ]|$)")
      string(REPLACE " " ";" names "${names}")
      list(APPEND takes ${names})
      choices_of(choices "${term}" "${text}")
      if(text MATCHES "YYYY-MM-DD|same forms" OR names MATCHES "^--(date|from|to)$")
        # A day: the words the commands take for one, never a file name.
        list(APPEND completion_dates ${names})
        set(completion_dates "${completion_dates}" PARENT_SCOPE)
      elseif(choices)
        foreach(name IN LISTS names)
          list(APPEND completion_values "${name}${SEP}${choices}")
        endforeach()
        set(completion_values "${completion_values}" PARENT_SCOPE)
      endif()
    endif()
  endforeach()
  string(STRIP "${words}" words)
  string(REGEX REPLACE " +" ";" words "${words}")
  list(REMOVE_DUPLICATES words)
  list(JOIN words " " words)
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

# The "## SECTION" parts of PAGE as roff, in their order: paragraphs, "- `term`: text" items as
# tagged paragraphs, other "- " items as bullets, fenced code as literal lines.
function(roff_page out)
  file(READ "${PAGE}" text)
  string(REPLACE ";" "${SEMI}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(page "")
  set(inside OFF)   # within a "## " section
  set(code OFF)     # within a fenced block
  set(item "")      # the item or paragraph being gathered
  set(kind "")      # tagged, bullet or text
  macro(flush)
    if(kind STREQUAL "tagged")
      string(REGEX MATCH "^`([^`]*)`:? *(.*)$" _ "${item}")
      roff(term "${CMAKE_MATCH_1}")
      roff(body "${CMAKE_MATCH_2}")
      string(APPEND page ".TP 7\n\\fB${term}\\fR\n${body}\n")
    elseif(kind STREQUAL "bullet")
      roff(body "${item}")
      string(APPEND page ".IP \\(bu 4\n${body}\n")
    elseif(kind STREQUAL "text")
      roff(body "${item}")
      string(APPEND page ".PP\n${body}\n")
    endif()
    set(item "")
    set(kind "")
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^## (.*)$" AND NOT code)
      flush()
      string(TOUPPER "${CMAKE_MATCH_1}" heading)
      string(APPEND page ".SH ${heading}\n")
      set(inside ON)
      continue()
    endif()
    if(NOT inside)
      continue()
    endif()
    if(line MATCHES "^```")
      flush()
      if(code)
        string(APPEND page ".fi\n.RE\n")
        set(code OFF)
      else()
        string(APPEND page ".PP\n.RS 4\n.nf\n")
        set(code ON)
      endif()
    elseif(code)
      string(REPLACE "\\" "\\e" line "${line}")
      string(REPLACE "-" "\\-" line "${line}")
      string(REGEX REPLACE "^([.'])" "\\\\&\\1" line "${line}")
      string(APPEND page "${line}\n")
    elseif(line MATCHES "^- (`[^`]*`:.*)$")
      set(next "${CMAKE_MATCH_1}")  # before flush(), whose own matching replaces it
      flush()
      set(kind tagged)
      set(item "${next}")
    elseif(line MATCHES "^- (.*)$")
      set(next "${CMAKE_MATCH_1}")
      flush()
      set(kind bullet)
      set(item "${next}")
    elseif(line MATCHES "^ *$")
      flush()
    elseif(line MATCHES "^ +(.*)$" AND kind)
      string(APPEND item " ${CMAKE_MATCH_1}")
    else()
      if(NOT kind)
        set(kind text)
        set(item "${line}")
      else()
        string(APPEND item " ${line}")
      endif()
    endif()
  endforeach()
  flush()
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
set(valued "")
set(completion_values "")
set(completion_dates "")
set(completion_paths "")
completion_words(words valued)
list(APPEND completion_paths "${SEP}${words}")
set(pending "")
foreach(entry IN LISTS help_commands)
  string(REGEX REPLACE "${SEP}.*" "" command "${entry}")
  list(APPEND pending "${command}")
endforeach()
list(JOIN pending " " top_commands)
while(pending)
  list(POP_FRONT pending path)
  string(REPLACE " " ";" args "${path}")
  parse_help(${args})
  roff(heading "${NAME} ${help_usage}")
  roff(text "${help_description}")
  set(entries ${help_positionals} ${help_options})
  roff_entries(entries "${entries}" nested)
  string(APPEND commands_page ".SS \"${heading}\"\n${text}\n${entries}")
  if(help_examples)
    string(APPEND commands_page ".PP\nExample:\n.RS 4\n.nf\n")
    foreach(example IN LISTS help_examples)
      string(REPLACE "\\" "\\e" example "${example}")
      string(REPLACE "-" "\\-" example "${example}")
      string(APPEND commands_page "${example}\n")
    endforeach()
    string(APPEND commands_page ".fi\n.RE\n")
  endif()
  completion_words(words valued)
  if(path STREQUAL "help")
    string(APPEND words " ${top_commands}")  # help takes a command's name
  endif()
  list(APPEND completion_paths "${path}${SEP}${words}")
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
roff_page(sections)
string(APPEND man "${sections}")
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

# The completions: the words after each command path, an option's choices, and for a day the
# words a day may be (today, yesterday and the last week's dates).
list(REMOVE_DUPLICATES completion_dates)
set(sh_words "")
set(fish_words "")
foreach(entry IN LISTS completion_paths)
  string(REPLACE "${SEP}" ";" pair "${entry}")
  list(GET pair 0 at)
  list(GET pair 1 words)
  string(APPEND sh_words "        \"${at}\") echo \"${words}\" ;;\n")
  string(APPEND fish_words "        case \"${at}\"\n            echo \"${words}\"\n")
endforeach()
set(sh_values "")
set(fish_values "")
foreach(entry IN LISTS completion_values)
  string(REPLACE "${SEP}" ";" pair "${entry}")
  list(GET pair 0 option)
  list(GET pair 1 choices)
  string(APPEND sh_values "        ${option}) echo \"${choices}\" ;;\n")
  string(APPEND fish_values "        case ${option}\n            echo \"${choices}\"\n")
endforeach()
if(completion_dates)
  list(JOIN completion_dates "|" sh_dates)
  list(JOIN completion_dates " " fish_dates)
  string(APPEND sh_values "        ${sh_dates}) _${ident}_dates ;;\n")
  string(APPEND fish_values "        case ${fish_dates}\n            __${ident}_dates\n")
endif()
string(REPLACE "${SEMI}" ";" sh_words "${sh_words}")
string(REPLACE "${SEMI}" ";" fish_words "${fish_words}")
string(REPLACE "${SEMI}" ";" sh_values "${sh_values}")
string(REPLACE "${SEMI}" ";" fish_values "${fish_values}")
list(JOIN valued " " valued)
set(sh_dates_function "_${ident}_dates() {
    local n
    echo today yesterday
    for n in 0 1 2 3 4 5 6; do date -d \"-$n day\" +%F; done
}
")
# A value with no choices: file names where the program takes files, else nothing.
if(FILE_VALUES)
  set(bash_free "compopt -o default 2>/dev/null; COMPREPLY=()")
  set(zsh_free "_files")
  set(fish_free "__fish_complete_path (commandline -ct)")
else()
  set(bash_free ":")
  set(zsh_free ":")
  set(fish_free "true")
endif()

file(WRITE "${COMPLETION}" "# bash completion for ${NAME}; written by the build from its --help.
_${ident}_words() {
    case \"$1\" in
${sh_words}    esac
}

_${ident}_values() {
    case \"$1\" in
${sh_values}    esac
}

${sh_dates_function}
_${ident}() {
    local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]} at=\"\" word i values
    COMPREPLY=()
    # An option's value: its choices or a day's words.
    case \" ${valued} \" in
        *\" $prev \"*)
            values=$(_${ident}_values \"$prev\")
            if [ -n \"$values\" ]; then
                mapfile -t COMPREPLY < <(compgen -W \"$values\" -- \"$cur\")
            else
                ${bash_free}
            fi
            return ;;
    esac
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=\${COMP_WORDS[i]}
        [[ $word == -* ]] && continue
        case \" $(_${ident}_words \"$at\") \" in *\" $word \"*) at=\${at:+$at }$word ;; esac
    done
    mapfile -t COMPREPLY < <(compgen -W \"$(_${ident}_words \"$at\")\" -- \"$cur\")
}
complete -F _${ident} ${NAME}
")

file(WRITE "${ZSH}" "#compdef ${NAME}
# zsh completion for ${NAME}; written by the build from its --help.
_${ident}_words() {
    case \"$1\" in
${sh_words}    esac
}

_${ident}_values() {
    case \"$1\" in
${sh_values}    esac
}

${sh_dates_function}
_${ident}() {
    # Not `path`: zsh ties it to PATH.
    local prev=\${words[CURRENT-1]} at=\"\" word i
    local -a reply
    case \" ${valued} \" in
        *\" $prev \"*)
            reply=(\${=\$(_${ident}_values \"$prev\")})
            if (( \${#reply} )); then compadd -a reply; else ${zsh_free}; fi
            return ;;
    esac
    for ((i = 2; i < CURRENT; i++)); do
        word=\${words[i]}
        [[ $word == -* ]] && continue
        case \" $(_${ident}_words \"$at\") \" in *\" $word \"*) at=\${at:+$at }$word ;; esac
    done
    reply=(\${=\$(_${ident}_words \"$at\")})
    compadd -a reply
}

_${ident} \"$@\"
")

file(WRITE "${FISH}" "# fish completion for ${NAME}; written by the build from its --help.
function __${ident}_words
    switch $argv[1]
${fish_words}    end
end

function __${ident}_values
    switch $argv[1]
${fish_values}    end
end

function __${ident}_dates
    echo today yesterday
    for n in 0 1 2 3 4 5 6
        date -d \"-$n day\" +%F
    end
end

function __${ident}_complete
    set -l tokens (commandline -opc)
    set -e tokens[1]
    if test (count $tokens) -gt 0; and contains -- $tokens[-1] ${valued}
        set -l values (string split ' ' -- (__${ident}_values $tokens[-1]))
        if test (count $values) -gt 0
            printf '%s\\n' $values
        else
            ${fish_free}
        end
        return
    end
    set -l at ''
    for word in $tokens
        string match -q -- '-*' $word; and continue
        if contains -- $word (string split ' ' -- (__${ident}_words \"$at\"))
            set at (string trim -- \"$at $word\")
        end
    end
    string split ' ' -- (__${ident}_words \"$at\")
end

complete -c ${NAME} -f -a '(__${ident}_complete)'
")
