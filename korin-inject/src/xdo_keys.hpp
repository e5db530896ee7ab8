// Key and text synthesis through libxdo (XTest underneath) on the default display.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "facilities.hpp"

namespace korin::inject {

std::expected<std::unique_ptr<KeySynthesizer>, std::string> open_xdo_keys();

}  // namespace korin::inject
