/*
 * Tests the record reader on a sample record type that mixes nested records in a list, an optional
 * byte, a tagged enum with unit and payload variants, and defaulted trailing fields. Texts go
 * through read_record<Sample>, which reaches the read_json overloads below and from them
 * read_struct and read_variant. The write functions produce the object form with a JsonWriter, so
 * that the fuzz test can check that a record read back equals the one written. The tests cover
 * equal results from the object and array forms, exact refusal texts with their positions, the
 * nesting limit, and random and mutated input.
 */
#include "traits/record_reader.h"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "traits/json.h"

namespace quorvel {
namespace {

// A record shaped like the stored ones: nested records in a list, an optional value, an enum
// with unit and payload variants, defaults for trailing fields.
struct Part {
    std::string name;
    uint32_t size = 0;
    bool spare = false;  // may be absent
    bool operator==(const Part&) const = default;
};

struct Shape {
    // The position in kShapes that read_variant stores; cells carries meaning only when this is 2,
    // the one variant with a payload.
    size_t which = 0;  // Point, Line or Grid
    uint64_t cells = 0;
    bool operator==(const Shape&) const = default;
};

struct Sample {
    std::string title;
    uint64_t id = 0;
    std::vector<Part> parts;
    std::optional<uint8_t> level;
    Shape shape;
    int64_t delta = 0;
    double score = 0;
    bool active = false;  // may be absent
    bool operator==(const Sample&) const = default;
};

// Only spare is optional, so a Part in array form needs two or three elements: ["a",1] reads with
// spare left false.
Status read_json(RecordReader& r, Part& p) {
    static constexpr RecordField kFields[] = {
        record_field<&Part::name>("name"),
        record_field<&Part::size>("size"),
        record_field_or_default<&Part::spare>("spare"),
    };
    return r.read_struct("Part", kFields, &p);
}

// The order is part of the format, because Shape::which stores a position in this table and
// write() indexes it by which. Point and Line are unit variants; Grid carries a u64.
constexpr RecordVariant kShapes[] = {{"Point", true}, {"Line", true}, {"Grid", false}};

Status read_json(RecordReader& r, Shape& s) {
    // The payload lambda runs only for Grid, so the reset is what leaves cells at 0 for Point and
    // Line and lets == compare read shapes with written ones.
    s = Shape{};
    return r.read_variant("Shape", kShapes, s.which, [&](size_t) { return r.read(s.cells); });
}

// level is declared with record_field, so an object must carry the key even though null reads as
// none. Only active may be left off, so the array form takes 7 or 8 elements.
Status read_json(RecordReader& r, Sample& s) {
    static constexpr RecordField kFields[] = {
        record_field<&Sample::title>("title"),   record_field<&Sample::id>("id"),
        record_field<&Sample::parts>("parts"),   record_field<&Sample::level>("level"),
        record_field<&Sample::shape>("shape"),   record_field<&Sample::delta>("delta"),
        record_field<&Sample::score>("score"),   record_field_or_default<&Sample::active>("active"),
    };
    return r.read_struct("Sample", kFields, &s);
}

// Unit variants are written as a bare name and Grid as a single-key object, the two forms the
// reader's begin_variant accepts.
void write(JsonWriter& w, const Shape& s) {
    if (s.which != 2) {
        w.string(kShapes[s.which].name);
        return;
    }
    w.begin_object();
    w.key("Grid");
    w.unsigned_integer(s.cells);
    w.end_object();
}

// Every key is written, including the defaulted spare and active, so a written text always
// exercises the object form with all fields present.
std::string write(const Sample& s) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("title");
    w.string(s.title);
    w.key("id");
    w.unsigned_integer(s.id);
    w.key("parts");
    w.begin_array();
    for (const Part& p : s.parts) {
        w.begin_object();
        w.key("name");
        w.string(p.name);
        w.key("size");
        w.unsigned_integer(p.size);
        w.key("spare");
        w.boolean(p.spare);
        w.end_object();
    }
    w.end_array();
    w.key("level");
    if (s.level) {
        w.unsigned_integer(*s.level);
    } else {
        w.null();
    }
    w.key("shape");
    write(w, s.shape);
    w.key("delta");
    w.integer(s.delta);
    w.key("score");
    w.f64(s.score);
    w.key("active");
    w.boolean(s.active);
    w.end_object();
    return out;
}

// kBase leaves out both defaulted keys and is 104 bytes long, so text appended to it starts at
// column 105 in the refusal cases.
const char kBase[] =
    R"({"title":"t","id":7,"parts":[{"name":"a","size":1}],"level":null,"shape":"Point","delta":-3,"score":1.5})";

TEST(RecordReaderTest, ReadsObjectAndArrayFormsAlike) {
    // The fields not set here stay at their defaults: level none, shape Point (which 0), active
    // false. Each form below must yield exactly these.
    Sample want;
    want.title = "t";
    want.id = 7;
    want.parts = {Part{"a", 1, false}};
    want.delta = -3;
    want.score = 1.5;
    const char* same[] = {
        kBase,
        // Keys in another order, white space everywhere, unknown keys with nested values skipped.
        " {\n\t\"score\" : 1.5 , \"x\":{\"title\":[1,{\"id\":2}]}, \"delta\":-3,\"shape\":\"Point\",\"level\":null,"
        "\"parts\":[{\"size\":1,\"name\":\"a\",\"spare\":false}],\"id\":7,\"title\":\"t\",\"y\":null } \r\n",
        // Array form, the optional trailing field left off; nested records in either form.
        R"(["t",7,[["a",1]],null,"Point",-3,1.5])",
        R"(["t",7,[["a",1,false]],null,"Point",-3,1.5,false])",
        R"(["t",7,[{"name":"a","size":1}],null,{"Point":null},-3,1.5])",
    };
    for (const char* text : same) {
        Result<Sample> got = read_record<Sample>(text);
        ASSERT_TRUE(got.ok()) << text << "\n" << got.error().message();
        EXPECT_EQ(*got, want) << text;
    }

    // Edge values: UINT64_MAX and INT64_MIN at the ends of their ranges, 255 as the largest u8,
    // and Grid with payload 0, which differs from Point only by which being 2.
    Result<Sample> full = read_record<Sample>(
        R"({"title":"\u00e9\n\"","id":18446744073709551615,"parts":[],"level":255,"shape":{"Grid":0},)"
        R"("delta":-9223372036854775808,"score":-0,"active":true})");
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_EQ(full->title, "\u00e9\n\"");
    EXPECT_EQ(full->id, UINT64_MAX);
    EXPECT_EQ(full->level, 255);
    EXPECT_EQ(full->shape, (Shape{2, 0}));
    EXPECT_EQ(full->delta, INT64_MIN);
    EXPECT_TRUE(full->active);
}

// Every refusal names what was wrong and where (1-based line, column of the last byte read).
TEST(RecordReaderTest, RefusalsCarryTheirTextAndPosition) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"title":"t","title":"u"})", "duplicate field `title` at line 1 column 20"},
        {"{\"title\":\"t\",\n\"id\":1}", "missing field `parts` at line 2 column 7"},
        {R"({"title":"t","id":1,"parts":[{"name":"a","name":"b","size":1}]})",
         "duplicate field `name` at line 1 column 47"},
        {R"(["t",7,[],null,"Point",-3])", "invalid length 6, expected struct Sample with 8 elements at line 1 column 26"},
        {R"(["t",7,[],null,"Point",-3,1,true,1])",
         "invalid length 9, expected struct Sample with 8 elements at line 1 column 35"},
        {R"(["t",7,[["a"]],null,"Point",-3,1])", "invalid length 1, expected struct Part with 3 elements at line 1 column 13"},
        {R"({"title":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"title":"t","id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
        {R"({"title":"t","id":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 21"},
        {R"({"title":"t","id":1e2})", "invalid type: floating point `1e2`, expected u64 at line 1 column 21"},
        {R"({"title":"t","id":18446744073709551616})",
         "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 38"},
        {R"(["t",1,[["a",4294967296]],null,"Point",0,0])",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
        {R"(["t",1,[],256,"Point",0,0])", "invalid value: integer `256`, expected u8 at line 1 column 13"},
        {R"(["t",1,[],null,"Point",9223372036854775808,0])",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 42"},
        {R"(["t",1,[],null,"Point",0,0,null])", "invalid type: null, expected a boolean at line 1 column 31"},
        {R"(["t",1,{},null,"Point",0,0])", "invalid type: map, expected a sequence at line 1 column 8"},
        {R"("t")", "invalid type: string \"t\", expected struct Sample at line 1 column 3"},
        {R"(["t",1,[],null,"point",0,0])",
         "unknown variant `point`, expected one of `Point`, `Line` or `Grid` at line 1 column 22"},
        {R"(["t",1,[],null,"Grid",0,0])",
         "invalid type: unit variant, expected variant Shape::Grid with a value at line 1 column 21"},
        {R"(["t",1,[],null,{"Point":1},0,0])", "invalid type: integer `1`, expected unit variant at line 1 column 25"},
        {R"(["t",1,[],null,{"Point":null,"Line":null},0,0])",
         "invalid length 2, expected map with a single key at line 1 column 41"},
        {R"(["t",1,[],null,{"Grid":-1},0,0])", "invalid value: integer `-1`, expected u64 at line 1 column 25"},
        {R"(["t",1,[],null,[],0,0])", "invalid type: sequence, expected enum Shape at line 1 column 16"},
        {std::string(kBase) + " x", "syntax error while parsing value - invalid literal; last read: '1.5} x'; expected end of input at line 1 column 106"},
        {std::string(kBase) + "{}", "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 105"},
        {"{\"title\":\"a\xff\"}", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"a\xff' at line 1 column 12"},
        {"{\"title\":\"\xed\xa0\x80\"}",  // an encoded surrogate
         "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xed\xa0' at line 1 column 12"},
        {R"({"title":"\ud800"})",
         "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"' at line 1 column 17"},
        {"\xef\xbb\xbf" + std::string(kBase), "expected value at line 1 column 1"},
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        {R"({"title":"t","id":1e999})", "number overflow parsing '1e999' at line 1 column 23"},
    };
    // Every refusal must have the Serialization kind and exactly the expected text.
    for (const auto& c : cases) {
        Result<Sample> got = read_record<Sample>(c.text);
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_EQ(got.error().kind(), EngineError::Kind::Serialization);
        EXPECT_EQ(got.error().text(), c.message) << c.text;
    }
}

TEST(RecordReaderTest, NestingOf128LevelsIsRefusedAndSkippedValuesMayNestBelowIt) {
    // The object adds one level and the unknown key's value adds levels-1 brackets. nested(127)
    // reaches depth 127, which is allowed. nested(128) reaches 128, and its 127th bracket sits at
    // byte 5+127=132, the column in the refusal.
    auto nested = [](int levels) {
        // An unknown key whose value nests; the record itself is one more level.
        return std::string(R"({"x":)") + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
               R"(,"title":"t","id":1,"parts":[],"level":null,"shape":"Line","delta":0,"score":0})";
    };
    Result<Sample> deep_ok = read_record<Sample>(nested(127));
    ASSERT_TRUE(deep_ok.ok()) << deep_ok.error().message();
    // which being 1 (Line) shows that the fields after the skipped deep value were still read.
    EXPECT_EQ(deep_ok->shape.which, 1u);
    Result<Sample> too_deep = read_record<Sample>(nested(128));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 132");
    // A hostile depth is refused long before it could matter.
    EXPECT_FALSE(read_record<Sample>(std::string(1000000, '[')).ok());
}

size_t fuzz_iterations() {
    const char* env = std::getenv("QUORVEL_FUZZ_ITERATIONS");
    // Without the environment variable, 20000 iterations run.
    return env ? std::strtoull(env, nullptr, 10) : 20000;
}

Sample random_sample(std::mt19937_64& rng) {
    auto text = [&] {
        // The pieces include a quote, a backslash, a newline, a control byte and one-, two- and
        // four-byte UTF-8 sequences, so escaping on write and decoding on read are both exercised.
        // Each text has up to four pieces.
        static const char* pieces[] = {"a", "Z", "\"", "\\", "\n", "\x01", "\u00e9", "\u03a3", "\U0001F600", " "};
        std::string s;
        for (size_t n = rng() % 5; n > 0; --n) s += pieces[rng() % 10];
        return s;
    };
    Sample s;
    s.title = text();
    // Shifting by 0 to 63 bits spreads ids over all magnitudes, from 0 up to full 64-bit values.
    s.id = rng() >> (rng() % 64);
    for (size_t n = rng() % 4; n > 0; --n) s.parts.push_back(Part{text(), static_cast<uint32_t>(rng()), rng() % 2 == 0});
    if (rng() % 2) s.level = static_cast<uint8_t>(rng());
    s.shape.which = rng() % 3;
    // cells is set only for Grid, matching the reader, which leaves it 0 for unit variants;
    // otherwise the round trip would not compare equal.
    if (s.shape.which == 2) s.shape.cells = rng();
    s.delta = static_cast<int64_t>(rng());
    // An int32 divided by 64 is exact in a double, so the score survives the round trip bit for
    // bit.
    s.score = static_cast<double>(static_cast<int32_t>(rng())) / 64.0;
    s.active = rng() % 2 == 0;
    return s;
}

std::string mutate(std::string s, std::mt19937_64& rng) {
    static const char* tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "-1", "1e5", "\"title\"", "\xff",
                                   "\xc3", "\\u", "0", " ", "true", "\"id\"", "18446744073709551616"};
    // One to four edits, each of five kinds: overwrite a byte, insert a token, erase up to 8
    // bytes, truncate at `at`, or copy a substring of up to 15 bytes to `at`. When s is empty,
    // `at` is 0.
    for (size_t edits = 1 + rng() % 4; edits > 0; --edits) {
        const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 5) {
            case 0: if (at < s.size()) s[at] = static_cast<char>(rng()); break;
            case 1: s.insert(at, tokens[rng() % (sizeof(tokens) / sizeof(tokens[0]))]); break;
            case 2: if (at < s.size()) s.erase(at, 1 + rng() % 8); break;
            case 3: s.resize(at); break;
            default: {  // repeat a piece, as a key given twice would
                const size_t from = rng() % (s.size() + 1);
                s.insert(at, s.substr(from, rng() % 16));
            }
        }
    }
    return s;
}

// Random records read back as written; mutated and random texts never crash (the sanitizers
// watch), and whatever is accepted reads the same after being written again.
TEST(RecordReaderFuzzTest, RandomAndMutatedRecords) {
    // The fixed seed makes every run see the same records and mutations, so a failure can be
    // reproduced.
    std::mt19937_64 rng(20261212);
    const size_t n = fuzz_iterations();
    size_t accepted_mutants = 0;
    for (size_t i = 0; i < n; ++i) {
        const Sample s = random_sample(rng);
        const std::string text = write(s);
        Result<Sample> back = read_record<Sample>(text);
        ASSERT_TRUE(back.ok()) << text << "\n" << back.error().message();
        ASSERT_EQ(*back, s) << text;

        const std::string mutant = mutate(text, rng);
        Result<Sample> m = read_record<Sample>(mutant);
        // A mutant that is accepted must be written and read again to an equal record, so the
        // reader produces only records the writer can represent.
        if (m.ok()) {
            ++accepted_mutants;
            Result<Sample> again = read_record<Sample>(write(*m));
            ASSERT_TRUE(again.ok()) << mutant;
            ASSERT_EQ(*again, *m) << mutant;
        } else {
            // A refused mutant must still carry the position suffix that every refusal text ends
            // with.
            ASSERT_NE(m.error().text().find(" at line "), std::string::npos) << m.error().text();
        }

        // Up to 63 bytes drawn from a 21-character alphabet of JSON punctuation, literal letters
        // and one invalid byte. The result is ignored; reading it only has to return.
        std::string noise(rng() % 64, '\0');
        for (char& c : noise) c = "{}[],:\"0-1e.tnulrs\\ \xff"[rng() % 21];
        (void)read_record<Sample>(noise).ok();
    }
    // The mutations are meant to hit both sides.
    EXPECT_GT(accepted_mutants, 0u);
}

}  // namespace
}  // namespace quorvel
