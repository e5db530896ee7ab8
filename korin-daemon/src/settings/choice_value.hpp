// A named value of a setting with its help text: the settings define their vocabularies with
// it, and the command-line parser offers them as an option's choices.
#pragma once

#include <string_view>

namespace korin::daemon {

struct ChoiceValue {
  std::string_view name;
  std::string_view help;
};

}  // namespace korin::daemon
