// Key and text synthesis through libxdo (XTest underneath) on the default display.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "facilities.hpp"

namespace korin::inject {

// `ledger`, when given, is told of each key event before it is sent.
std::expected<std::unique_ptr<KeySynthesizer>, std::string> open_xdo_keys(std::shared_ptr<KeyLedger> ledger = nullptr);

}  // namespace korin::inject
