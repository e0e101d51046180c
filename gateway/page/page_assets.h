// The built-in page's files and the API's OpenRPC document (/api/openrpc.json), compiled into the gateway so that
// it serves them without reading the disk.
#pragma once

#include <string_view>

namespace quelt::gateway {

struct PageAsset {
    std::string_view path;  // as requested, "/index.html"
    std::string_view contentType;
    std::string_view body;
};

// The file served at a request path, or null for a path the page has no file for; "/" is "/index.html".
const PageAsset *FindPageAsset(std::string_view path);

}  // namespace quelt::gateway
