// The page's files, compiled into the program from page/ as a GResource bundle.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::platform {

struct Asset {
    std::string bytes;
    std::string content_type;  // with "; charset=utf-8" for text types
};

// The file by its name inside page/ ("index.html", "js/app.js"); nothing for unknown names.
std::optional<Asset> page_asset(std::string_view name);

// Content type by file extension; "application/octet-stream" when unknown.
std::string content_type_for(std::string_view name);

}  // namespace zelvo::platform
