// A structural check of a ggml Whisper model file before whisper.cpp reads it. It needs no
// part of whisper.cpp, so the client can tell a usable model file from a damaged one too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "korin/core/error.hpp"

namespace korin {

// whisper.cpp trusts the file: a header value it cannot use ends the process (an assertion,
// a division by zero, an allocation of gigabytes), and a file that ends early loads as an
// "empty" or short model that aborts at the first pass. This checks every header field
// against what whisper.cpp can load, then walks the mel filters, the vocabulary and every
// tensor record: each tensor the header implies is there once, with the type and shape the
// loader will create for it, and nothing else follows. Gives the reason on failure.
Status check_model_file(const std::filesystem::path& path);

// The same check over a file's bytes already in memory.
Status check_model_bytes(std::span<const std::byte> bytes);

// A ggml tensor type a Whisper model may hold: its number in the file, ggml's name for it,
// and how ggml sizes its rows (elements per block, bytes per block).
struct GgmlTypeInfo {
  std::int32_t id;
  std::string_view name;
  std::int64_t block;
  std::size_t block_bytes;
};

// Every type the check accepts. ggml's own table is the truth; the speech engine's tests hold
// this one against it.
std::span<const GgmlTypeInfo> ggml_model_types();

}  // namespace korin
