/*
 * Checks the stages that turn a SELECT's rows into its answer, each fed hand-made rows instead of
 * a table. FinalPass takes rows one at a time through offer, applies DISTINCT, OFFSET and LIMIT in
 * that single pass, and hands back the kept rows from take. sort_rows_by_column, cut_item_call and
 * finish_select_rows are checked alone, the last for aggregates, groups, HAVING, ORDER BY and
 * projection. StreamedStages is fed the same rows one by one and must give what finish_select_rows
 * gives over them all, or hand the rows back to be gathered. Rows are compared as rendered text,
 * so a value's kind counts as well as its number.
 */
#include "sql/executor/select_stages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "sql/executor/condition_eval.h"

namespace quorvel {
namespace {

// Quiet NaN shared by the tests, which expect every NaN row to stay apart under DISTINCT but NaN
// and -NaN keys to fall into one group.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds one row per value list, all over a single ColumnList made once from the names; each value
// list is moved into its row.
std::vector<Row> rows_of(std::vector<std::string> names, std::vector<std::vector<Value>> values) {
    ColumnList cols = make_column_list(std::move(names));
    std::vector<Row> out;
    for (auto& v : values) out.emplace_back(cols, std::move(v));
    return out;
}

// Renders rows as "(name=value, ...)" strings joined with no separator. debug_value_ref keeps the
// kind in the text, so Integer(1) and Real(1.0) never compare equal here. The at() lookup throws
// if a row holds more values than column names.
std::string show(const std::vector<Row>& rows) {
    std::string s;
    for (const Row& r : rows) {
        s += "(";
        for (size_t i = 0; i < r.values.size(); ++i) {
            if (i) s += ", ";
            s += r.column_names().at(i) + "=" + debug_value_ref(r.values[i]);
        }
        s += ")";
    }
    return s;
}

// Runs finish_select_rows over the given rows with the statement and the optional HAVING
// condition. The third field gets the fixed names t_a and t_b, the fourth gets nullptr, and the
// rest keep their defaults. The test rows carry their own column lists, which are what show
// prints.
Result<std::vector<Row>> run(const stmt::Select& s, std::vector<Row> rows, const ResolvedCondition* having = nullptr) {
    SelectStagesInput in{s, having, make_column_list({"t_a", "t_b"}), nullptr};
    return finish_select_rows(in, std::move(rows));
}

TEST(FinalPass, DistinctOffsetAndLimitInOnePass) {
    struct Case {
        const char* name;
        bool distinct;
        std::optional<uint64_t> offset, limit;
        std::vector<int64_t> input;
        std::vector<int64_t> expected;
    };
    // Worked case "distinct offset limit": from 5,5,6,6,7,8 the first 5 is new and is used up by
    // OFFSET 1. The second 5 is a repeat and is dropped without counting. 6 and 7 are new and fill
    // LIMIT 2, so the answer is 6,7 and 8 is never taken.
    const std::vector<Case> cases = {
        {"limit 0 gives none", false, std::nullopt, 0, {1, 2, 3}, {}},
        {"limit 1 offset 1 picks the second", false, 1, 1, {1, 2, 3}, {2}},
        {"offset beyond the rows", false, 9, std::nullopt, {1, 2, 3}, {}},
        {"distinct drops repeats of kept rows", true, std::nullopt, std::nullopt, {1, 1, 2, 1}, {1, 2}},
        // A repeat of a skipped row is dropped too, and not counted towards OFFSET.
        {"distinct offset drops repeats of skipped rows", true, 1, std::nullopt, {1, 1, 2}, {2}},
        {"distinct offset limit", true, 1, 2, {5, 5, 6, 6, 7, 8}, {6, 7}},
        {"empty input", true, 1, 1, {}, {}},
    };
    for (const Case& c : cases) {
        // A fresh FinalPass for each case, so the kept rows and seen values of one case never
        // reach the next.
        FinalPass pass(c.distinct, c.offset, c.limit);
        ColumnList cols = make_column_list({"x"});
        // Each offer must succeed; a failed ASSERT here leaves the whole test, not just this case.
        for (int64_t v : c.input) ASSERT_TRUE(pass.offer(Row(cols, {Value::integer(v)})).ok());
        // take returns the kept rows in the order they were offered.
        std::vector<Row> out = pass.take();
        std::vector<int64_t> got;
        for (const Row& r : out) got.push_back(r.values[0].integer_value());
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(FinalPass, DistinctComparesByKindAndNumericEquality) {
    FinalPass pass(true, std::nullopt, std::nullopt);
    ColumnList cols = make_column_list({"x"});
    // Vector([0.0]) and Vector([-0.0]) also count as one row, and Text "1" stays apart from
    // Integer 1; each kept row appears in the order of its first arrival.
    for (Value v : {Value::integer(1), Value::real(1.0), Value::real(0.0), Value::real(-0.0), Value::real(kNaN),
                    Value::real(kNaN), Value::null(), Value::null(), Value::vector({0.0f}),
                    Value::vector({-0.0f}), Value::text("1")})
        ASSERT_TRUE(pass.offer(Row(cols, {v})).ok());
    // 1 and 1.0 stay apart, -0.0 equals 0.0, every NaN is kept, Nulls are equal.
    EXPECT_EQ(show(pass.take()),
              "(x=Integer(1))(x=Real(1.0))(x=Real(0.0))(x=Real(NaN))(x=Real(NaN))(x=Null)(x=Vector([0.0]))"
              "(x=Text(\"1\"))");
}

TEST(SortRows, MixedNumbersAndNullInBothDirections) {
    auto rows = rows_of({"k", "tag"}, {{Value::integer(2), Value::text("a")},
                                       {Value::real(1.5), Value::text("b")},
                                       {Value::null(), Value::text("c")},
                                       {Value::integer(1), Value::text("d")}});
    // Ascending puts Null first and orders Integers and Reals together by number: Null, 1, 1.5, 2.
    auto asc = rows;
    sort_rows_by_column(asc, "k", true);
    EXPECT_EQ(show(asc), "(k=Null, tag=Text(\"c\"))(k=Integer(1), tag=Text(\"d\"))(k=Real(1.5), tag=Text(\"b\"))"
                         "(k=Integer(2), tag=Text(\"a\"))");
    auto desc = rows;
    // The key "K" finds column k, so the column lookup ignores case; descending puts Null last.
    sort_rows_by_column(desc, "K", false);
    EXPECT_EQ(show(desc), "(k=Integer(2), tag=Text(\"a\"))(k=Real(1.5), tag=Text(\"b\"))"
                          "(k=Integer(1), tag=Text(\"d\"))(k=Null, tag=Text(\"c\"))");
    auto unknown = rows;
    // A key naming no column leaves the rows in their input order.
    sort_rows_by_column(unknown, "nope", true);
    EXPECT_EQ(show(unknown), show(rows));
}

TEST(SortRows, TiesKeepInputOrderAscendingAndDescending) {
    // 1 and 1.0 compare equal; so do a missing key and Null.
    auto rows = rows_of({"k", "i"}, {{Value::integer(1), Value::integer(0)},
                                     {Value::integer(0), Value::integer(1)},
                                     {Value::real(1.0), Value::integer(2)},
                                     {Value::integer(0), Value::integer(3)},
                                     {Value::integer(1), Value::integer(4)}});
    for (bool asc : {true, false}) {
        auto sorted = rows;
        sort_rows_by_column(sorted, "k", asc);
        std::vector<int64_t> order;
        for (const Row& r : sorted) order.push_back(r.values[1].integer_value());
        // Ascending gives the 0 keys in input order (rows 1, 3), then 1, 1.0, 1 (rows 0, 2, 4).
        // Descending also keeps ties in input order instead of reversing them, giving 0, 2, 4 and
        // then 1, 3.
        const std::vector<int64_t> expected_asc{1, 3, 0, 2, 4}, expected_desc{0, 2, 4, 1, 3};
        EXPECT_EQ(order, asc ? expected_asc : expected_desc);
    }
}

TEST(SortRows, TenThousandKeysOfEveryKindKeepEveryRow) {
    // Fixed seed, so the 10000 keys are the same on every run.
    std::mt19937_64 rng(7);
    ColumnList cols = make_column_list({"k", "id"});
    std::vector<Row> rows;
    for (int64_t i = 0; i < 10000; ++i) {
        Value k;
        // Seven kinds of key. Case 0 leaves k default-constructed; the others give Integers from
        // -25 to 24, Reals in steps of a third, NaN of either sign, short Texts, one-byte Blobs
        // and Vectors of up to three floats.
        switch (rng() % 7) {
            case 0: break;
            case 1: k = Value::integer(static_cast<int64_t>(rng() % 50) - 25); break;
            case 2: k = Value::real(static_cast<double>(rng() % 50) / 3.0 - 8.0); break;
            case 3: k = Value::real(rng() % 2 ? kNaN : -kNaN); break;
            case 4: k = Value::text(std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 5))); break;
            case 5: k = Value::blob({static_cast<uint8_t>(rng())}); break;
            default: k = Value::vector(std::vector<float>(rng() % 4, 1.0f)); break;
        }
        rows.emplace_back(cols, std::vector<Value>{std::move(k), Value::integer(i)});
    }
    // Over every kind at once, only the row count and that each id comes out exactly once are
    // checked, in both directions.
    for (bool asc : {true, false}) {
        auto sorted = rows;
        sort_rows_by_column(sorted, "k", asc);
        ASSERT_EQ(sorted.size(), rows.size());
        std::vector<bool> seen(rows.size(), false);
        for (const Row& r : sorted) seen.at(static_cast<size_t>(r.values[1].integer_value())) = true;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
    }

    // Keys of comparable kinds alone come out in order, ties in input order.
    std::vector<Row> numbers;
    // Integers, Reals and Nulls are taken out from the other kinds, keeping their input order.
    for (const Row& r : rows)
        if (r.values[0].is_integer() || r.values[0].is_real() || r.values[0].is_null()) numbers.push_back(r);
    sort_rows_by_column(numbers, "k", true);
    for (size_t i = 1; i < numbers.size(); ++i) {
        // A compare_values result below zero means the earlier row sorts first. At a tie the ids,
        // which equal the input positions, must rise, so the sort is stable.
        auto c = compare_values(numbers[i - 1].values[0], numbers[i].values[0]);
        ASSERT_TRUE(c < 0 || (c == 0 && numbers[i - 1].values[1].integer_value() < numbers[i].values[1].integer_value()))
            << i;
    }
}

TEST(SelectStages, AggregatesOverNothingAndOverMixedKinds) {
    stmt::Select s;
    s.columns = {"COUNT(*)", "COUNT(x)", "SUM(x)", "AVG(x)", "MIN(x)", "MAX(x) AS top", "name"};
    s.limit = 0;  // an aggregate answer ignores LIMIT, OFFSET and ORDER BY
    s.offset = 5;
    s.order_by = OrderByClause{"x", true};
    // No rows still give one answer row: the counts are 0, every other aggregate is Null, and the
    // plain column name is Null.
    auto empty = run(s, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(show(*empty), "(COUNT(*)=Integer(0), COUNT(x)=Integer(0), SUM(x)=Null, AVG(x)=Null, MIN(x)=Null, "
                            "top=Null, name=Null)");
    // MIN and MAX compare numbers across kinds and keep the chosen value's kind.
    auto mixed = run(s, rows_of({"x", "name"}, {{Value::integer(100), Value::text("a")},
                                                 {Value::real(1.5), Value::text("b")},
                                                 {Value::null(), Value::text("c")}}));
    ASSERT_TRUE(mixed.ok());
    // Worked numbers: COUNT(x) skips the Null, giving 2; SUM is 100 + 1.5 = 101.5 as a Real; AVG
    // is 101.5 / 2 = 50.75. MAX picks Integer 100 and shows it under its alias top. The plain
    // column name comes out Null although every row has a name.
    EXPECT_EQ(show(*mixed), "(COUNT(*)=Integer(3), COUNT(x)=Integer(2), SUM(x)=Real(101.5), AVG(x)=Real(50.75), "
                            "MIN(x)=Real(1.5), top=Integer(100), name=Null)");
}

TEST(SelectStages, GroupKeysKeepFirstArrivalOrderAndSeparateKinds) {
    stmt::Select s;
    s.columns = {"k", "COUNT(*)"};
    s.group_by = std::vector<std::string>{"k"};
    // Worked groups: Integer 1 and Real 1.0 make separate groups, NaN and -NaN make one group, and
    // -0.0 and 0.0 make one group. Both Nulls form one group, and the second Integer 1 joins the
    // first.
    auto out = run(s, rows_of({"k"}, {{Value::integer(1)}, {Value::real(1.0)}, {Value::real(kNaN)},
                                      {Value::real(-0.0)}, {Value::null()}, {Value::real(0.0)},
                                      {Value::real(-kNaN)}, {Value::null()}, {Value::integer(1)}}));
    ASSERT_TRUE(out.ok());
    // The key is shown as its group's first row held it (-0.0, not 0.0).
    EXPECT_EQ(show(*out), "(k=Integer(1), COUNT(*)=Integer(2))(k=Real(1.0), COUNT(*)=Integer(1))"
                          "(k=Real(NaN), COUNT(*)=Integer(2))(k=Real(-0.0), COUNT(*)=Integer(2))"
                          "(k=Null, COUNT(*)=Integer(2))");

    // A GROUP BY column that no row has puts every row into one group, shown with its first row's
    // k.
    s.group_by = std::vector<std::string>{"missing"};
    auto one = run(s, rows_of({"k"}, {{Value::integer(1)}, {Value::integer(2)}}));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(show(*one), "(k=Integer(1), COUNT(*)=Integer(2))");
    // With no rows, that GROUP BY gives no row at all, unlike the aggregates without GROUP BY
    // above, which answer one row over nothing.
    EXPECT_TRUE(run(s, {})->empty());
}

TEST(SelectStages, HavingAndOrderByFindGroupColumnsByTextExpressionOrAlias) {
    auto data = rows_of({"dept"}, {{Value::text("a")}, {Value::text("b")}, {Value::text("b")},
                                   {Value::text("c")}, {Value::text("c")}, {Value::text("c")}});
    // HAVING names the count as the whole item text, as the item without its alias, or as the
    // alias alone; each form must find the same group column.
    for (const char* having_column : {"COUNT(*) AS n", "COUNT(*)", "n"}) {
        stmt::Select s;
        s.columns = {"dept", "COUNT(*) AS n"};
        s.group_by = std::vector<std::string>{"dept"};
        // Worked: the groups are a=1, b=2, c=3; HAVING n > 1 drops a, and ORDER BY n descending
        // puts c before b.
        s.order_by = OrderByClause{"n", false};
        ResolvedCondition having;
        having.add_leaf(WhereCondition{having_column, CompareOp::GreaterThan, Value::integer(1)});
        auto out = run(s, data, &having);
        ASSERT_TRUE(out.ok()) << having_column;
        EXPECT_EQ(show(*out), "(dept=Text(\"c\"), n=Integer(3))(dept=Text(\"b\"), n=Integer(2))") << having_column;
    }
}

TEST(SelectStages, ProjectionNamesAndPositions) {
    auto data = rows_of({"price", "name"}, {{Value::integer(3), Value::text("x")}, {Value::integer(1), Value::text("y")}});
    stmt::Select star;
    // No listed columns acts as SELECT *, keeping every column in row order.
    EXPECT_EQ(show(*run(star, data)), "(price=Integer(3), name=Text(\"x\"))(price=Integer(1), name=Text(\"y\"))");

    stmt::Select by_alias;
    by_alias.columns = {"price AS p", "UPPER(name)"};
    by_alias.order_by = OrderByClause{"p", true};  // the rows have no column p: order unchanged
    EXPECT_EQ(show(*run(by_alias, data)),
              "(p=Integer(3), UPPER(name)=Text(\"X\"))(p=Integer(1), UPPER(name)=Text(\"Y\"))");

    stmt::Select plain;
    // PRICE finds column price whatever the case and keeps its written name in the output; ORDER
    // BY price sorts on it, putting 1 before 3.
    plain.columns = {"name", "PRICE"};
    plain.order_by = OrderByClause{"price", true};
    EXPECT_EQ(show(*run(plain, data)), "(name=Text(\"y\"), PRICE=Integer(1))(name=Text(\"x\"), PRICE=Integer(3))");

    stmt::Select none;
    none.columns = {"name"};
    none.distinct = true;
    none.limit = 3;
    // DISTINCT with LIMIT over no rows gives no rows.
    EXPECT_TRUE(run(none, {})->empty());
}

// The stages fed row by row (as a join feeds them) answer as the stages over the gathered rows,
// for every shape of statement they stream: aggregates, groups, ORDER BY with and without LIMIT
// and OFFSET, DISTINCT under ORDER BY, and plain rows up to LIMIT; over sort keys of one kind
// with Nulls and ties, over Integers and Reals together (one order, also past 2^53, where a double
// no longer holds every Integer), and over keys of mixed kinds (where they hand the rows back to be
// gathered).
TEST(StreamedStages, AnswerAsTheGatheredStages) {
    // Rows shaped like a two-table join's output, under qualified names.
    const ColumnList cols = make_column_list({"a.id", "a.v", "b.w", "b.t"});
    // Kinds of a.v: 3 Reals and Null, 6 every number and Null, 7 Texts too.
    auto dataset = [&](uint64_t seed, int kinds) {
        // One generator per dataset, so each pair of seed and kinds yields the same 120 rows every
        // time.
        std::mt19937_64 rng(seed);
        std::vector<Row> rows;
        for (int64_t i = 0; i < 120; ++i) {
            Value v;
            uint64_t pick = rng() % static_cast<uint64_t>(kinds);
            // With six kinds, pick 5 (Text) becomes 6 (NaN), so those datasets hold only numbers
            // and Nulls. Kinds 7 reaches Text at 5 and NaN at 6. Kinds 3 gives only Nulls, halves
            // and signed zeros.
            if (kinds == 6 && pick == 5) pick = 6;
            switch (pick) {
                case 0: v = Value::null(); break;
                case 1: v = Value::real(static_cast<double>(rng() % 5) / 2); break;
                case 2: v = Value::real(rng() % 2 ? -0.0 : 0.0); break;
                case 3: v = Value::integer(static_cast<int64_t>(rng() % 3)); break;
                case 4:
                    // 2^53 + 1 lies between the doubles 2^53 and 2^53 + 2.
                    v = rng() % 2 ? Value::integer((int64_t{1} << 53) + static_cast<int64_t>(rng() % 3))
                                  : Value::real(9007199254740992.0 + 2.0 * static_cast<double>(rng() % 2));
                    break;
                case 5: v = Value::text(rng() % 2 ? "x" : "y"); break;
                default: v = Value::real(kNaN); break;
            }
            // b.w is Null one time in four, else a Real from 0 to 5; b.t is Null one time in five,
            // else one letter from p to r.
            Value w = rng() % 4 == 0 ? Value::null() : Value::real(static_cast<double>(rng() % 6));
            Value t = rng() % 5 == 0 ? Value::null() : Value::text(std::string(1, static_cast<char>('p' + rng() % 3)));
            rows.emplace_back(cols, std::vector<Value>{Value::integer(i), std::move(v), std::move(w), std::move(t)});
        }
        return rows;
    };
    const std::vector<std::vector<std::string>> item_lists = {
        {"a.v"}, {"a.id", "b.w"}, {}, {"b.t", "a.v AS x"}, {"COUNT(*)", "MAX(a.v)", "AVG(b.w)", "b.t"}};
    const std::vector<std::optional<OrderByClause>> orders = {
        std::nullopt, OrderByClause{"b.w", true}, OrderByClause{"b.w", false}, OrderByClause{"a.v", true},
        OrderByClause{"a.v", false}, OrderByClause{"b.t", true}};
    const std::vector<std::optional<uint64_t>> limits = {std::nullopt, 0, 1, 3, 50};
    const std::vector<std::optional<uint64_t>> offsets = {std::nullopt, 2, 1000};
    // One StatementMemory counts for every run below; the last check expects it back at zero.
    StatementMemory memory;
    size_t regathered = 0, numbers_regathered = 0;
    for (uint64_t seed : {1u, 2u}) {
        for (int kinds : {3, 6, 7}) {
            const std::vector<Row> rows = dataset(seed, kinds);
            for (const auto& items : item_lists) {
                for (int grouping = 0; grouping < 2; ++grouping) {
                    for (const auto& order : orders) {
                        for (bool distinct : {false, true}) {
                            for (const auto& limit : limits) {
                                for (const auto& offset : offsets) {
                                    stmt::Select s;
                                    s.columns = items;
                                    if (grouping) {
                                        // Grouping needs items, so grouping with the empty (star)
                                        // list is skipped.
                                        if (items.empty()) continue;
                                        s.group_by = std::vector<std::string>{"b.t"};
                                    }
                                    s.order_by = order;
                                    s.distinct = distinct;
                                    s.limit = limit;
                                    s.offset = offset;
                                    SelectStagesInput in{s, nullptr, cols, nullptr, false, &memory};
                                    // The reference answer: the stages over all rows gathered at
                                    // once.
                                    Result<std::vector<Row>> gathered = finish_select_rows(in, rows);
                                    std::optional<Result<std::vector<Row>>> streamed;
                                    // The first run streams with gather false. If finish hands the
                                    // rows back as an empty optional, the loop runs again with
                                    // gather true, which must answer.
                                    for (bool gather : {false, true}) {
                                        StreamedStages stages(in, gather);
                                        std::optional<EngineError> failed;
                                        for (size_t i = 0; i < rows.size(); ++i) {
                                            // Odd rows are passed as a temporary copy and even
                                            // rows by reference, so both ways of adding are used.
                                            // A false result stops the feeding early, and the
                                            // answer must still match the gathered one.
                                            Result<bool> more = i % 2 ? stages.add(Row(rows[i])) : stages.add(rows[i]);
                                            if (!more.ok()) failed = more.error();
                                            if (!more.ok() || !*more) break;
                                        }
                                        // An error while adding stands as the streamed result;
                                        // only whether each run failed is compared with the
                                        // gathered run.
                                        if (failed) {
                                            streamed.emplace(std::move(*failed));
                                            break;
                                        }
                                        Result<std::optional<std::vector<Row>>> out = stages.finish();
                                        if (!out.ok()) {
                                            streamed.emplace(out.error());
                                            break;
                                        }
                                        if (*out) {
                                            streamed.emplace(std::move(**out));
                                            break;
                                        }
                                        ASSERT_FALSE(gather) << "gathered stages always answer";
                                        ++regathered;
                                        if (kinds != 7) ++numbers_regathered;
                                    }
                                    ASSERT_TRUE(streamed);
                                    const std::string what = "items " + std::to_string(items.size()) + " group " +
                                                             std::to_string(grouping) + " order " +
                                                             (order ? order->column : "-") + " distinct " +
                                                             std::to_string(distinct) + " seed " + std::to_string(seed) +
                                                             " kinds " + std::to_string(kinds);
                                    // Both runs must fail or both succeed; on success, the
                                    // rendered rows must be equal, kinds included.
                                    ASSERT_EQ(gathered.ok(), streamed->ok()) << what;
                                    if (gathered.ok()) {
                                        EXPECT_EQ(show(*gathered), show(**streamed)) << what;
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // Keys of mixed kinds were met and handed back, numbers never; nothing stays counted once the
    // stages are gone.
    EXPECT_GT(regathered, 0u);
    // Datasets of only numbers and Nulls must never be handed back; only the datasets with Texts
    // may be.
    EXPECT_EQ(numbers_regathered, 0u);
    EXPECT_EQ(memory.held(), 0u);
}

TEST(CutItemCall, FirstOpenAndLastCloseParenthesis) {
    struct Case {
        std::string_view item;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // The name comes back in capitals and the argument trimmed of spaces, and an alias after the
    // last ')' is dropped. The argument runs from the first '(' to the last ')', so nested calls
    // stay whole. A ')' before any '(' gives no call.
    const std::vector<Case> cases = {
        {"count( x )", std::pair<std::string, std::string>{"COUNT", "x"}},
        {"SUM(ABS(x)) AS s", std::pair<std::string, std::string>{"SUM", "ABS(x)"}},
        {"price", std::nullopt},
        {")x(", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = cut_item_call(c.item);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.item;
        if (got) {
            EXPECT_EQ(got->name, c.expected->first) << c.item;
            EXPECT_EQ(got->argument, c.expected->second) << c.item;
        }
    }
}

}  // namespace
}  // namespace quorvel
