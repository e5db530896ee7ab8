// A structural check of a ggml Whisper model file before whisper.cpp reads it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "korin/core/error.hpp"

namespace korin::stt {

// whisper.cpp trusts the file: a header value it cannot use ends the process (an assertion,
// a division by zero, an allocation of gigabytes), and a file that ends early loads as an
// "empty" or short model that aborts at the first pass. This checks every header field
// against what whisper.cpp can load, then walks the mel filters, the vocabulary and every
// tensor record: each tensor the header implies is there once, with the type and shape the
// loader will create for it, and nothing else follows. Gives the reason on failure.
Status check_model_file(const std::filesystem::path& path);

// The same check over a file's bytes already in memory.
Status check_model_bytes(std::span<const std::byte> bytes);

}  // namespace korin::stt
