#include "sql/executor/join.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sql/parser/column_def.h"

namespace quorvel {
namespace {

std::string show(const std::vector<Row>& rows) {
    std::string s;
    for (const Row& r : rows) s += debug_values(r.values) + "\n";
    return s;
}

Value random_key(std::mt19937_64& rng) {
    switch (rng() % 6) {
        case 0: return Value::null();
        case 1: return Value::real(static_cast<double>(rng() % 4));
        case 2: return rng() % 2 ? Value::real(-0.0) : rng() % 2 ? Value::real(std::nan("")) : Value::vector({std::nanf(""), 1.0f});
        case 3: return Value::text(std::string(1, static_cast<char>('0' + rng() % 4)));
        default: return Value::integer(static_cast<int64_t>(rng() % 4));
    }
}

// The plain nested loop under `=` (the derived-rows join's test), in the order the joins promise:
// Null and NaN meet nothing, -0.0 meets 0.0, Integer never meets Real.
std::vector<Row> nested_loop(const JoinSides& s, const std::vector<Row>& left, const std::vector<Row>& right,
                             bool integers_only) {
    auto matches = [&](const Value& a, const Value& b) {
        if (integers_only) return a.is_integer() && b.is_integer() && a.integer_value() == b.integer_value();
        return !a.is_null() && !b.is_null() && a.partial_eq(b);
    };
    auto join = [&](const Row* l, const Row* r) {
        std::vector<Value> v = l ? l->values : std::vector<Value>(s.left_width);
        std::vector<Value> rv = r ? r->values : std::vector<Value>(s.right_width);
        v.insert(v.end(), rv.begin(), rv.end());
        return Row(s.columns, std::move(v));
    };
    std::vector<Row> out;
    std::vector<bool> matched(right.size(), false);
    for (const Row& l : left) {
        bool any = false;
        for (size_t r = 0; r < right.size(); ++r) {
            if (!matches(l.values[*s.left_key], right[r].values[*s.right_key])) continue;
            any = matched[r] = true;
            out.push_back(join(&l, &right[r]));
        }
        if (!any && (s.type == JoinType::Left || s.type == JoinType::Full)) out.push_back(join(&l, nullptr));
    }
    if (s.type == JoinType::Right || s.type == JoinType::Full)
        for (size_t r = 0; r < right.size(); ++r)
            if (!matched[r]) out.push_back(join(nullptr, &right[r]));
    return out;
}

TEST(Join, EveryMethodAgreesWithNestedLoopOnRandomTables) {
    std::mt19937_64 rng(11);
    ColumnList lcols = make_column_list({"id", "k"}), rcols = make_column_list({"k", "id"});
    for (int round = 0; round < 300; ++round) {
        std::vector<Row> left, right;
        size_t nl = rng() % 8, nr = rng() % 8;
        // Some rounds start both sides with Integer keys, so the Integer join is chosen.
        bool int_first = round % 2 == 0;
        for (size_t i = 0; i < nl; ++i) {
            Value k = (int_first && i == 0) ? Value::integer(1) : random_key(rng);
            left.emplace_back(lcols, std::vector<Value>{Value::integer(static_cast<int64_t>(i)), k});
        }
        for (size_t i = 0; i < nr; ++i) {
            Value k = (int_first && i == 0) ? Value::integer(1) : random_key(rng);
            right.emplace_back(rcols, std::vector<Value>{k, Value::integer(static_cast<int64_t>(100 + i))});
        }
        for (JoinType type : {JoinType::Inner, JoinType::Left, JoinType::Right, JoinType::Full}) {
            JoinSides s;
            s.type = type;
            s.left_key = 1;
            s.right_key = 0;
            s.left_width = 2;
            s.right_width = 2;
            s.columns = joined_column_names("a", *lcols, "b", *rcols);
            EXPECT_EQ(show(value_hash_join(s, left, right)), show(nested_loop(s, left, right, false)))
                << "value join, round " << round << " type " << static_cast<int>(type);
            if (type == JoinType::Inner || type == JoinType::Left) {
                EXPECT_EQ(show(integer_hash_join(s, left, right)), show(nested_loop(s, left, right, true)))
                    << "integer join, round " << round;
            }
            bool int_method = integer_join_applies(s, left, right);
            EXPECT_EQ(show(hash_join(s, left, right)), show(nested_loop(s, left, right, int_method)));
        }
    }
}

// Every row with an Integer key is found under it, in row order, however keys collide in the
// table, whether one row holds the key or several; rows whose key is anything else (or missing)
// are never found. The same through a JoinIndex fed the keys one row at a time, whose rows
// without an Integer key may come first, in the middle, or never.
TEST(Join, IntegerKeyIndexFindsEachKeysRowsInOrder) {
    std::mt19937_64 rng(3);
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{40}, size_t{3000}}) {
        std::vector<Row> rows;
        for (size_t i = 0; i < n; ++i) {
            Value key = n != 40 && rng() % 4 == 0 ? random_key(rng)
                                                  : Value::integer(static_cast<int64_t>(rng() % (n / 2 + 1)) * 1024 - 7);
            if (n == 7 && i == 0) key = Value::text("1");
            rows.emplace_back(std::vector<std::string>{"k"}, i % 50 == 49 ? std::vector<Value>{} : std::vector<Value>{key});
        }
        const IntegerKeyIndex direct(rows, 0);
        JoinIndex fed;
        for (const Row& r : rows) fed.add(r.values.empty() ? nullptr : &r.values[0]);
        fed.finish();
        const auto find_both = [&](int64_t k) {
            const std::span<const uint32_t> a = direct.find(k);
            const Value key = Value::integer(k);
            const std::span<const uint32_t> b = fed.find(&key, true);
            EXPECT_EQ(std::vector<uint32_t>(a.begin(), a.end()), std::vector<uint32_t>(b.begin(), b.end()))
                << "n " << n << " key " << k;
            return a;
        };
        std::vector<int64_t> probes = {INT64_MIN, INT64_MAX, -7, 0, 1};
        for (const Row& r : rows)
            if (!r.values.empty() && r.values[0].is_integer()) probes.push_back(r.values[0].integer_value());
        for (int64_t k : probes) {
            std::vector<uint32_t> want;
            for (size_t i = 0; i < rows.size(); ++i)
                if (!rows[i].values.empty() && rows[i].values[0].is_integer() && rows[i].values[0].integer_value() == k)
                    want.push_back(static_cast<uint32_t>(i));
            std::span<const uint32_t> got = find_both(k);
            ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()), want) << "n " << n << " key " << k;
        }
    }
}

TEST(Join, NamesAndKeysFoundByText) {
    ColumnList cols = joined_column_names("A", std::vector<std::string>{"id"}, "b", std::vector<std::string>{"aid", "y"});
    EXPECT_EQ(*cols, (std::vector<std::string>{"A.id", "b.aid", "b.y"}));

    std::vector<ColumnDef> defs{{"id", DataType::integer(), true, false}, {"Price", DataType::integer(), false, false}};
    EXPECT_EQ(column_index_ci(defs, "t.PRICE"), 1u);
    EXPECT_EQ(column_index_ci(defs, "price"), 1u);
    EXPECT_EQ(column_index_ci(defs, "a.b.id"), std::nullopt);  // looks for "b.id"
    EXPECT_EQ(column_index_ci(defs, "nope"), std::nullopt);

    // A key column absent from its table: the ON text is looked up by name in each row, so an
    // unknown name matches nothing and LEFT pads every row.
    ColumnList l = make_column_list({"id"}), r = make_column_list({"aid"});
    std::vector<Row> left{Row(l, {Value::integer(1)})}, right{Row(r, {Value::integer(1)})};
    JoinSides s;
    s.type = JoinType::Left;
    s.right_key = 0;
    s.left_col = "a.missing";
    s.left_width = 1;
    s.right_width = 1;
    s.columns = joined_column_names("a", *l, "b", *r);
    EXPECT_EQ(show(hash_join(s, left, right)), "[Integer(1), Null]\n");
}

}  // namespace
}  // namespace quorvel
