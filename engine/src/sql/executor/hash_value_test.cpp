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

// Values whose hashed bytes are long, on either side of 128 bytes (a 126-byte text hashes
// exactly 128 bytes with its kind and end bytes).
TEST(HashValue, GoldenKeysForLongValues) {
    Value::Blob blob;
    for (int i = 0; i < 300; ++i) blob.push_back(static_cast<uint8_t>(i * 7));
    Value::Vector vec;
    for (int i = 0; i < 64; ++i) vec.push_back(static_cast<float>(i) * 0.25f - 3.0f);
    const struct {
        Value v;
        uint64_t key;
    } cases[] = {
        {Value::text(std::string(300, 'x')), 0xecabf13afc53091aULL},
        {Value::text(std::string(126, 'y')), 0x1e9a6c559bcc3a36ULL},
        {Value::text(std::string(127, 'y')), 0xb60995df262d6aa7ULL},
        {Value::blob(blob), 0x14c1b62a91215a38ULL},
        {Value::vector(vec), 0x3ef9b8f2d4cb2b1dULL},
    };
    for (const auto& c : cases) EXPECT_EQ(hash_value(c.v), c.key) << value_kind_name(c.v.kind());
}

}  // namespace
}  // namespace quorvel
