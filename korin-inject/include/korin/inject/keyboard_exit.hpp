// The keyboard given back when the process ends without unwinding: the daemon's exit, or a
// termination signal.
#pragma once

#include <chrono>

namespace korin::inject {

// No key of the injector's stays down, no modifier it pressed again for the user either, and
// every key it kept from repeating repeats again as the user had it. No key goes out after
// this. Waits at most `bound` (a server held by another client, typing that does not end):
// what is left then goes back at the next start of an injector on the display.
void give_keyboard_back_before_exit(std::chrono::milliseconds bound = std::chrono::milliseconds(500));

}  // namespace korin::inject
