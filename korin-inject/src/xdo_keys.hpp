// Key and text synthesis through libxdo (XTest underneath) on the default display.
#pragma once

#include <memory>

#include "facilities.hpp"

namespace korin::inject {

// `ledger`, when given, is told of each key event before it is sent.
Result<std::unique_ptr<KeySynthesizer>> open_xdo_keys(std::shared_ptr<KeyLedger> ledger = nullptr);

}  // namespace korin::inject
