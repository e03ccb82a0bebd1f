// Content types of served files.
#pragma once

#include <string_view>

namespace revazov {

// The type for a file name by its extension (case-insensitive); empty when
// the extension has no entry.
std::string_view typeByExtension(std::string_view name);

// The type detected from the first 512 bytes of content. Binary content no
// rule recognises, archives among it, is "application/octet-stream".
std::string_view detectContentType(std::string_view content);

}  // namespace revazov
