#include <ggml.h>
#include <gtest/gtest.h>

#include <string_view>

#include "korin/core/model_file.hpp"

namespace korin::stt {
namespace {

// The model file check sizes tensors from its own copy of ggml's type table; a row that
// differs from the ggml this engine is built with would pass files the loader misreads.
TEST(ModelTypes, TheCheckSizesEveryTypeAsGgmlDoes) {
  for (const GgmlTypeInfo& t : ggml_model_types()) {
    const auto type = static_cast<ggml_type>(t.id);
    EXPECT_EQ(std::string_view(ggml_type_name(type)), t.name) << t.id;
    EXPECT_EQ(ggml_blck_size(type), t.block) << t.name;
    EXPECT_EQ(ggml_type_size(type), t.block_bytes) << t.name;
  }
}

}  // namespace
}  // namespace korin::stt
