/*
 * Holds the fixed list of models on offer and the rules for their names. Lookups by name go
 * through the list, while model_file_name and valid_model_name work on the text alone and so also
 * serve names that are not in it.
 */
#include "korin/core/model_catalogue.hpp"

#include <algorithm>
#include <array>

namespace korin {

namespace {

// The path names one fixed revision, so the files keep matching the digests below. Moving to
// another revision means checking every digest again. Adjacent literals are joined at compile
// time.
#define KORIN_MODEL_URL(file) "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/" file

// Names must be unique, as model_by_name returns the first match. The file name in each row equals
// model_file_name of its name, and the last flag is true for the multilingual rows.
constexpr std::array<ModelInfo, 6> kCatalog{{
    {"base.en", "Base (English)", "ggml-base.en.bin", KORIN_MODEL_URL("ggml-base.en.bin"),
     "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002",
     "Fast, low-RAM, fine for clear English dictation. Korin's default.", 74, 1, false},
    {"base", "Base (multilingual)", "ggml-base.bin", KORIN_MODEL_URL("ggml-base.bin"),
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe",
     "Same size as base.en; switch on for non-English audio or translation.", 74, 1, true},
    {"small.en", "Small (English)", "ggml-small.en.bin", KORIN_MODEL_URL("ggml-small.en.bin"),
     "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d",
     "Better English accuracy than base. Real-time on Apple Silicon.", 244, 2, false},
    {"small", "Small (multilingual)", "ggml-small.bin", KORIN_MODEL_URL("ggml-small.bin"),
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b",
     "Best mid-tier pick when you regularly dictate in non-English languages.", 244, 2, true},
    {"medium.en", "Medium (English)", "ggml-medium.en.bin", KORIN_MODEL_URL("ggml-medium.en.bin"),
     "cc37e93478338ec7700281a7ac30a10128929eb8f427dda2e865faa8f6da4356",
     "Slowest curated English model; best accuracy for accents and noise.", 769, 3, false},
    {"medium", "Medium (multilingual)", "ggml-medium.bin", KORIN_MODEL_URL("ggml-medium.bin"),
     "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208",
     "Highest-accuracy multilingual option. Needs ~1 GB free + a recent CPU/GPU.", 769, 3, true},
}};

#undef KORIN_MODEL_URL

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const ModelInfo> model_catalog() { return kCatalog; }

std::optional<ModelInfo> model_by_name(std::string_view name) {
  auto it = std::ranges::find(kCatalog, name, &ModelInfo::name);
  if (it == kCatalog.end()) return std::nullopt;
  return *it;
}

// Puts the name in as it stands: "base.en" gives "ggml-base.en.bin". valid_model_name is the
// separate check on its characters.
std::string model_file_name(std::string_view name) {
  std::string out = "ggml-";
  out += name;
  out += ".bin";
  return out;
}

bool valid_model_name(std::string_view name) {
  // Refusing a leading dot rules out "..", which the character set alone would let through.
  if (name.empty() || name.front() == '.') return false;
  // Without '/' in the set a name cannot span directories: "large-v3" passes, "a/b" does not.
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace korin
