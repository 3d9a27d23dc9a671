/*
 * Tests column name matching, lookup, set and resolve on Row, plus its typed getters. Most checks
 * are table-driven, and each failure message names the failing input. make_row builds a fixture
 * with a plain column, a qualified column, two columns sharing the suffix "x", and a JSON text
 * column.
 */
#include "traits/row.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ColumnNames, Matching) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    // Each case is run in both argument orders below, so the table also proves that matching is
    // symmetric.
    const Case cases[] = {
        {"id", "ID", true},
        {"t.id", "id", true},
        {"id", "T.Id", true},
        {"t.id", "u.id", false},
        {"t.id", "t.id", true},
        {"s.t.c", "c", true},
        {"s.t.c", "t.c", false},
        {"ab", "abc", false},
        {"id", "d", false},
        {"t.", "", true},
        {"\xC3\xA9", "\xC3\x89", false},  // only ASCII letters fold
    };
    // A failing pair is reported in the order it was tried.
    for (const Case& c : cases) {
        EXPECT_EQ(column_name_matches(c.a, c.b), c.match) << c.a << " / " << c.b;
        EXPECT_EQ(column_name_matches(c.b, c.a), c.match) << c.b << " / " << c.a;
    }
}

// "a.x" comes before "b.x" so that a bare "x" shows the first-loose-match rule.
Row make_row() {
    return Row({"id", "t.name", "a.x", "b.x", "doc"},
               {Value::integer(1), Value::text("n"), Value::integer(10), Value::integer(20),
                Value::text(R"({"a":1,"list":[10,20],"o":{"z":1,"b":2}})")});
}

TEST(Row, GetFindsTheFirstMatchingColumn) {
    Row row = make_row();
    struct Case {
        const char* name;
        const Value* want;
    };
    // "u.name" fails because neither "u.name" nor "t.name" equals the other's suffix; "x" resolves
    // to "a.x" at index 2, and "b.x" finds its exact match at 3.
    const Case cases[] = {
        {"ID", &row.values[0]}, {"t.id", &row.values[0]}, {"name", &row.values[1]},
        {"u.name", nullptr},    {"x", &row.values[2]},    {"b.x", &row.values[3]},
        {"missing", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(row.get(c.name), c.want) << c.name;

    // Two names but one value: "b" matches the name yet has no value, so get returns nullptr.
    Row short_row({"a", "b"}, {Value::integer(1)});
    EXPECT_EQ(short_row.get("b"), nullptr);
}

// A row joined from derived rows holds the left side's plain "k" before the joined table's
// "jb.k": the qualified name must reach the joined column, the plain one the left column.
TEST(Row, AnExactNameWinsOverAnEarlierLooseMatch) {
    Row row({"k", "v", "jb.k", "jb.v"}, {Value::integer(1), Value::integer(10), Value::null(), Value::null()});
    EXPECT_EQ(row.find_column("jb.k"), 2);
    EXPECT_EQ(row.find_column("JB.V"), 3);
    EXPECT_EQ(row.find_column("k"), 0);
    // "c.k" matches no name exactly; its suffix "k" equals the plain "k" at 0, which comes before
    // "jb.k".
    EXPECT_EQ(row.find_column("c.k"), 0);  // no exact name: the first loose match
    // The suffix "x" of "jb.x" equals neither "k" nor "v", and no name is exactly "jb.x".
    EXPECT_EQ(row.find_column("jb.x"), -1);
}

TEST(Row, SetCopiesASharedColumnList) {
    // Both rows point at one list, so the test can check that set never changes it in place.
    ColumnList shared = make_column_list({"a", "b"});
    Row r1(shared, {Value::integer(1), Value::integer(2)});
    Row r2(shared, {Value::integer(3), Value::integer(4)});

    r1.set("B", Value::text("x"));
    EXPECT_EQ(r1.values[1].text_value(), "x");
    // Pointer equality shows that replacing a value made no copy of the names.
    EXPECT_EQ(r1.columns.get(), shared.get()) << "replacing a value leaves the names alone";

    r1.set("c", Value::integer(5));
    EXPECT_EQ(r1.column_names(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(r1.values.size(), 3u);
    // Appending "c" gave r1 a new list, while r2 and the original list still hold two names.
    EXPECT_EQ(r2.column_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*shared, (std::vector<std::string>{"a", "b"}));

    // A row with names and no values: set must pad with Null up to the named position.
    Row short_row({"a", "b"}, {});
    short_row.set("b", Value::integer(7));
    ASSERT_EQ(short_row.values.size(), 2u);
    EXPECT_TRUE(short_row.values[0].is_null());
    EXPECT_EQ(short_row.values[1].integer_value(), 7);
}

// Renders a result with debug_value_ref, or "none" when resolve found nothing.
std::string resolved(const Row& row, std::string_view name) {
    auto v = row.resolve(name);
    return v ? debug_value_ref(*v) : "none";
}

TEST(Row, ResolveColumnsAndJsonPaths) {
    Row row = make_row();
    struct Case {
        const char* name;
        const char* want;
    };
    // The "$" case expects the keys of "o" as "b" then "z", the reverse of the input text. "id.a"
    // and JSON_EXTRACT(id, ...) fail because id is an Integer. "JSON_EXTRACT(doc)" has no comma or
    // dot, so neither form applies.
    const Case cases[] = {
        {"id", "Integer(1)"},
        {"JSON_EXTRACT(doc, '$.a')", "Integer(1)"},
        {"  json_extract( doc ,  \"$.list.1\" )  ", "Integer(20)"},
        {"JSON_EXTRACT(doc, '$.missing')", "none"},
        {"JSON_EXTRACT(doc, '$')", "Text(\"{\\\"a\\\":1,\\\"list\\\":[10,20],\\\"o\\\":{\\\"b\\\":2,\\\"z\\\":1}}\")"},
        {"doc.a", "Integer(1)"},
        {"doc.o.b", "Integer(2)"},
        {"doc.list.0", "Integer(10)"},
        {"doc.nope", "none"},
        {"id.a", "none"},          // not a Text
        {"JSON_EXTRACT(id, '$.a')", "none"},
        {"JSON_EXTRACT(doc)", "none"},  // no ',' and no '.'
        {"nothing", "none"},
        {"t.name", "Text(\"n\")"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolved(row, c.name), c.want) << c.name;

    // A column that matches the whole name wins over a JSON path.
    Row dotted({"doc", "doc.a"}, {Value::text(R"({"a":1})"), Value::integer(99)});
    // The exact column "doc.a" is found before the path "a" is ever read from "doc".
    EXPECT_EQ(resolved(dotted, "doc.a"), "Integer(99)");

    Row not_text({"doc"}, {Value::integer(5)});
    // A non-Text column is never parsed as JSON by either form.
    EXPECT_EQ(resolved(not_text, "JSON_EXTRACT(doc, '$.a')"), "none");
    EXPECT_EQ(resolved(not_text, "doc.a"), "none");

    // With no column x the JSON_EXTRACT form falls through to the dotted form, which splits
    // at the first '.'.
    Row odd({"JSON_EXTRACT(x, '$"}, {Value::text(R"x({"a')":5})x")});
    // get finds no column, and JSON_EXTRACT finds no column x. The dotted form then splits at the
    // first '.', reading column "JSON_EXTRACT(x, '$" with path "a')", which is a key in its JSON
    // text and yields 5.
    EXPECT_EQ(resolved(odd, "JSON_EXTRACT(x, '$.a')"), "Integer(5)");
}

TEST(Row, TypedGetters) {
    // Value() is Null, so "z" exercises the type mismatch of get_integer and the empty result of
    // get_optional_text.
    Row row({"n", "s", "z"}, {Value::integer(7), Value::text("hi"), Value()});
    EXPECT_EQ(*row.get_integer("N"), 7);
    // As these expectations show, message() carries the "Database corrupted: " prefix and text()
    // does not.
    EXPECT_EQ(row.get_integer("s").error().message(), "Database corrupted: Type mismatch: expected Integer");
    EXPECT_EQ(row.get_integer("z").error().text(), "Type mismatch: expected Integer");
    EXPECT_EQ(row.get_integer("Missing").error().message(), "Database corrupted: Column 'Missing' not found in row");

    EXPECT_EQ(*row.get_text("s"), "hi");
    EXPECT_EQ(row.get_text("n").error().text(), "Type mismatch: expected Text");
    EXPECT_EQ(row.get_text("q").error().text(), "Column 'q' not found in row");

    // Null is not an error here: the result is ok and holds no text.
    auto none = row.get_optional_text("z");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(**row.get_optional_text("s"), "hi");
    EXPECT_EQ(row.get_optional_text("n").error().text(), "Type mismatch: expected Text");
    EXPECT_EQ(row.get_optional_text("q").error().text(), "Column 'q' not found in row");
}

}  // namespace
}  // namespace quorvel
