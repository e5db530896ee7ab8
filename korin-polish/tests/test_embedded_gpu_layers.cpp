// The GPU-layer override read from KORIN_EMBEDDED_N_GPU_LAYERS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "korin/core/log.hpp"
#include "korin/polish/embedded_gpu_layers.hpp"
#include "korin/testing/capture_stdout.hpp"

namespace korin::polish {
namespace {

// Standard output written while `body` runs, with warnings switched on.
template <typename F>
std::string captured_stdout(F&& body) {
  // Filter changes happen inside the capture, and the closing "off" keeps later tests quiet again.
  return testing_support::capture_stdout([&] {
    log::set_filter("warn");
    body();
    log::set_filter("off");
  });
}

struct Case {
  std::optional<std::string> raw;
  std::int32_t expected;
  bool warns;
};

TEST(EmbeddedGpuLayers, ValueTable) {
  const std::vector<Case> cases = {
      {std::nullopt, 0, false},
      {"12", 12, false},
      {" -1\t", -1, false},
      {"+7", 7, false},
      {"\u00a099\u3000", 99, false},
      {"2147483647", std::numeric_limits<std::int32_t>::max(), false},
      {"-2147483648", std::numeric_limits<std::int32_t>::min(), false},
      {"\xff", 0, false},  // not UTF-8: ignored without a word
      {"", 0, true},
      {"   ", 0, true},
      {"2147483648", 0, true},
      {"1.5", 0, true},
      {"+-3", 0, true},
      {"auto", 0, true},
  };
  for (const auto& c : cases) {
    std::int32_t got = 0;
    // The view points into `c.raw`, which outlives the call.
    std::string out = captured_stdout(
        [&] { got = embedded_gpu_layers_from_value(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt); });
    EXPECT_EQ(got, c.expected) << c.raw.value_or("(unset)");
    EXPECT_EQ(!out.empty(), c.warns) << c.raw.value_or("(unset)") << ": " << out;
  }
}

TEST(EmbeddedGpuLayers, WarningNamesTheVariableAndItsUntrimmedText) {
  ::setenv("KORIN_EMBEDDED_N_GPU_LAYERS", " lots ", 1);
  std::string out = captured_stdout([] { EXPECT_EQ(embedded_gpu_layers_from_env(), 0); });
  ::unsetenv("KORIN_EMBEDDED_N_GPU_LAYERS");
  // Only the end is compared, because the line's beginning is not fixed here. Both blanks around
  // "lots" must survive, hence the space before the line break.
  EXPECT_TRUE(
      out.ends_with(" WARN polish::embedded: invalid embedded GPU layer override; using CPU-only "
                    "env=KORIN_EMBEDDED_N_GPU_LAYERS value= lots \n"))
      << out;
  // With the variable removed again, the result is the plain default.
  EXPECT_EQ(embedded_gpu_layers_from_env(), 0);
}

}  // namespace
}  // namespace korin::polish
