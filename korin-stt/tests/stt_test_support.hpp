// Helpers shared by the engine tests: a scratch directory, captured log output, audio.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../tests/fixtures/whisper_model.hpp"
#include "korin/core/log.hpp"

namespace korin::stt::test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korin-stt-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Standard output (where the log goes) while alive; `text()` ends the capture.
class LogCapture {
 public:
  explicit LogCapture(const char* filter = "debug") {
    log::set_filter(filter);
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!done_) text();
  }
  std::string text() {
    done_ = true;
    std::string out = ::testing::internal::GetCapturedStdout();
    log::set_filter("off");
    return out;
  }

 private:
  bool done_ = false;
};

// Speech-like but meaningless: two tones and a slow swell, well inside [-1, 1].
inline std::vector<float> test_audio(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.7 * t)) +
                                0.05 * std::sin(2 * M_PI * 1800 * t));
  }
  return out;
}

inline std::filesystem::path small_model() {
  return korin::testing::synthetic_whisper_model(korin::testing::SyntheticModel::Small);
}

}  // namespace korin::stt::test
