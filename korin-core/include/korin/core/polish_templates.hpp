// The fixed polish templates: a style of clean-up and the system prompt that asks for it.
#pragma once

#include <array>
#include <string_view>

namespace korin {

struct PolishTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view system_prompt;  // empty for "no-polish"
  std::array<std::string_view, 3> best_for;
};

extern const std::array<PolishTemplate, 7> POLISH_TEMPLATES;

inline constexpr std::string_view kNoPolishTemplateId = "no-polish";
inline constexpr std::string_view kDefaultTemplateId = "casual";

// The row whose id equals `id` byte for byte; nullptr when there is none.
const PolishTemplate* template_by_id(std::string_view id);
// The `casual` row, which callers use when a lookup finds nothing.
const PolishTemplate& default_template();
// The row of `id`, else the `casual` row.
const PolishTemplate& template_or_default(std::string_view id);

}  // namespace korin
