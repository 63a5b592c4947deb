# Writes a file into a C++ source as a raw string returned by FUNC (default page_html):
# cmake -DIN=page.html -DOUT=page.cpp [-DFUNC=name] -P embed.cmake
if(NOT FUNC)
  set(FUNC page_html)
endif()
file(READ ${IN} PAGE)
string(FIND "${PAGE}" ")KESTROVA_PAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's closing delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; edit that file.\n#include <string_view>\n\nnamespace kestrova::reporting::dashboard {\n\nstd::string_view ${FUNC}() {\n    static constexpr const char PAGE[] = R\"KESTROVA_PAGE(${PAGE})KESTROVA_PAGE\";\n    return {PAGE, sizeof PAGE - 1};\n}\n\n}  // namespace kestrova::reporting::dashboard\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
