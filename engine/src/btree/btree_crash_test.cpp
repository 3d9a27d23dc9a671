// B-tree inserts outside a transaction, with the writer killed at random moments: every insert
// that returned must be there after a reopen, with its whole payload, and the tree whole.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "pager/storage_flavour.h"
#include "platform/crash_harness.h"

namespace quorvel {
namespace {

using btree_test::Bytes;
using testing::StorageFlavour;

// Payloads of up to a third of a page and past the local limit: inserts split pages and start
// overflow chains often, so kills land inside multi-page writes. The page cipher seals 4096-byte
// pages only.
constexpr uint16_t kPageSize = 4096;

Bytes row_payload(uint64_t row_id) {
    Bytes b = btree_test::payload(static_cast<size_t>((row_id * 131) % 1500 + 1), static_cast<uint32_t>(row_id));
    // Half of each payload repeats, so the compressed flavour has something to compress.
    for (size_t i = b.size() / 2; i < b.size(); ++i) b[i] = static_cast<uint8_t>(row_id);
    return b;
}

// The row id of the n-th insert: scattered (an odd multiplier permutes the 32-bit numbers), so
// inserts land inside full leaves and split them in two, not only append.
uint64_t row_of(uint32_t n) { return static_cast<uint32_t>(n * 2654435761u); }

Result<Pager> open_tree_db(const std::string& path, const StorageFlavour& f) {
    return testing::open_flavoured(path, kPageSize, 8, f);
}

[[noreturn]] void insert_rows(const std::string& path, const StorageFlavour& f, uint32_t root,
                              const platform::Acknowledge& ack) {
    auto opened = open_tree_db(path, f);
    if (!opened.ok()) ::_exit(2);
    Pager p = std::move(opened).value();
    p.set_auto_checkpoint_frames(40);  // checkpoints every few inserts, so kills land in them too
    auto rows = btree_scan(p, root);
    if (!rows.ok()) ::_exit(3);
    for (uint32_t n = static_cast<uint32_t>(rows->size()) + 1;; ++n) {
        if (p.in_transaction() || !btree_insert(p, root, row_of(n), row_payload(row_of(n))).ok()) ::_exit(3);
        ack(n);
    }
}

// The reopened tree must hold the rows of the first n inserts, each with its payload; returns n.
uint32_t verify_rows(const std::string& path, const StorageFlavour& f, uint32_t root) {
    auto opened = open_tree_db(path, f);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return 0;
    auto rows = btree_scan(*opened, root);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (!rows.ok()) return 0;
    const uint32_t n = static_cast<uint32_t>(rows->size());
    std::vector<uint64_t> want;
    for (uint32_t i = 1; i <= n; ++i) want.push_back(row_of(i));
    std::sort(want.begin(), want.end());
    for (uint32_t i = 0; i < n; ++i) {
        const LeafCell& row = (*rows)[i];
        EXPECT_EQ(row.row_id, want[i]) << "the tree lost or gained a row";
        EXPECT_TRUE(row.payload == row_payload(row.row_id)) << "row " << row.row_id;
        if (::testing::Test::HasFailure()) break;
    }
    return n;
}

class BTreeCrash : public ::testing::TestWithParam<StorageFlavour> {};

TEST_P(BTreeCrash, KilledInsertsOutsideATransactionLoseNoAcknowledgedRow) {
    const StorageFlavour& f = GetParam();
    btree_test::TempDir dir;
    const std::string path = dir.file("rows.quorv");
    ASSERT_TRUE(testing::create_flavoured_database(path, kPageSize, f));
    uint32_t root = 0;
    {
        auto p = open_tree_db(path, f);
        ASSERT_TRUE(p.ok()) << p.error().message();
        root = btree_test::new_tree(*p);
    }

    const int rounds = platform::crash_rounds(40);
    const int with_progress = platform::run_kill_rounds(
        rounds, 20261212, 40000, [&](const platform::Acknowledge& ack) { insert_rows(path, f, root, ack); },
        [&](uint32_t acked) {
            const uint32_t found = verify_rows(path, f, root);
            // Every acknowledged insert is there; the one in flight may or may not be.
            EXPECT_GE(found, acked);
            EXPECT_LE(found, acked + 1);
            return found;
        });
    EXPECT_GT(with_progress, rounds / 4) << "the writer rarely got going; the test proves little";
}

INSTANTIATE_TEST_SUITE_P(Flavours, BTreeCrash, ::testing::ValuesIn(testing::kStorageFlavours),
                         [](const ::testing::TestParamInfo<StorageFlavour>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorvel
