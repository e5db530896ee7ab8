// The Whisper models offered for download with a pinned SHA-256 digest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korin {

struct ModelInfo {
  std::string_view name;          // the id the user types, e.g. "base.en"
  std::string_view display_name;
  std::string_view file_name;     // "ggml-" + name + ".bin"
  std::string_view url;           // MODEL_BASE_URL + "/" + file_name
  std::string_view sha256;        // 64 lowercase hex characters
  std::string_view description;
  std::uint32_t size_mb;
  std::uint8_t tier;              // 1 smallest .. 3 largest
  bool multilingual;
};

// Pinned to one revision of the repository, so the bytes behind each digest cannot change.
inline constexpr std::string_view MODEL_BASE_URL =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1";

// The model used when none is named.
inline constexpr std::string_view kDefaultModel = "base.en";

// The six rows, smallest first.
std::span<const ModelInfo> model_catalog();

// Exact, byte-for-byte match on `name`; no case folding, no aliases.
std::optional<ModelInfo> model_by_name(std::string_view name);

// "ggml-{name}.bin".
std::string model_file_name(std::string_view name);

// A model name ends up in a file name and a URL, so only letters, digits, '.', '_' and '-'
// are accepted, and no leading '.' (which would allow "..", hidden files, or path tricks).
bool valid_model_name(std::string_view name);

}  // namespace korin
