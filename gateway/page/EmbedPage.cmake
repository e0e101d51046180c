# Writes OUTPUT, a C++ source defining FindPageAsset over the files in FILES (a list of paths), served at /NAME,
# and those in API_FILES, served at /api/NAME, each file's bytes as a char array. Run with cmake -P.
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)

# The body's type, and for text its encoding: the page's files are UTF-8.
function(content_type file result)
  get_filename_component(extension ${file} LAST_EXT)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(extension STREQUAL ".json")
    set(type "application/json")
  else()
    message(FATAL_ERROR "no content type for ${file}")
  endif()
  set(${result} "${type}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES API_FILES)
  get_filename_component(name ${file} NAME)
  if(file IN_LIST API_FILES)
    set(name "api/${name}")
  endif()
  content_type(${file} type)
  file(READ ${file} bytes HEX)
  string(LENGTH "${bytes}" length)
  math(EXPR size "${length} / 2")
  if(size EQUAL 0)
    message(FATAL_ERROR "${file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  # One source line per line of the file, so that the generated source stays readable in a diff or a debugger.
  string(REPLACE "'\\x0a'," "'\\x0a',\n    " bytes "${bytes}")
  string(APPEND arrays "const char kFile${index}[] = {\n    ${bytes}};\n")
  string(APPEND entries "    {\"/${name}\", \"${type}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUTPUT}.new "// Generated from the page's files by EmbedPage.cmake; do not edit.
#include \"page_assets.h\"

namespace quelt::gateway {
namespace {

${arrays}
const PageAsset kAssets[] = {
${entries}};

}  // namespace

const PageAsset *FindPageAsset(std::string_view path)
{
    if (path == \"/\")
        path = \"/index.html\";
    for (const PageAsset &asset : kAssets)
        if (asset.path == path)
            return &asset;
    return nullptr;
}

}  // namespace quelt::gateway
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
