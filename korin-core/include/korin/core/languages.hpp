// English names of the languages a transcript can be in, by two-letter code.
#pragma once

#include <optional>
#include <string_view>

namespace korin {

// "en", "EN", " en-US ", "en_GB" give "English"; only the part before the first "-" or "_"
// counts. Unknown codes, "auto" and anything not two letters give none.
std::optional<std::string_view> language_name(std::string_view code);

}  // namespace korin
