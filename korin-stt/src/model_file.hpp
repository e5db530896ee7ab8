// A structural check of a ggml Whisper model file before whisper.cpp reads it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace korin::stt {

// whisper.cpp accepts a file that ends early: a header without tensors loads as an "empty"
// model and a cut tensor loads short, and either aborts the process at the first pass.
// This walks the header, the mel filters, the vocabulary and every tensor record and
// checks that the file holds all of them, each tensor once. Gives the reason on failure.
std::expected<void, std::string> check_model_file(const std::filesystem::path& path);

}  // namespace korin::stt
