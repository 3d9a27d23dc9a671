#include "sql/executor/hash_value.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The keys are stored in index B-trees: any change here breaks existing files.
TEST(HashValue, GoldenKeysForEveryKind) {
    const struct {
        Value v;
        uint64_t key;
    } cases[] = {
        {Value::null(), 0x68a914128e01e473ULL},
        {Value::integer(5), 0x93df319a1a88eabfULL},
        {Value::integer(-1), 0x4b94278e5a638004ULL},
        {Value::real(5.0), 0xfc28cb8efe2ac3f8ULL},
        {Value::real(0.0), 0xc76aa09fbfb2ffdbULL},
        {Value::real(-0.0), 0x07e25d20e3a755dcULL},
        {Value::text("abc"), 0xcbbaee460cd62668ULL},
        {Value::text(""), 0x2949ea95f1d5658cULL},
        {Value::blob({1, 2, 3}), 0x6ef1c310645fc97dULL},
        {Value::vector({1.0f, -0.5f}), 0x671a729f757ed77fULL},
    };
    for (const auto& c : cases) EXPECT_EQ(hash_value(c.v), c.key) << debug_value_ref(c.v);
}

}  // namespace
}  // namespace quorvel
