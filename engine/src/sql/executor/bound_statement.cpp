/*
 * Binds JSON parameter arrays to the ? markers of SQL text. read_bound_values turns the array into
 * Values through FastParameterReader, or else through the JSON document reader guided by a
 * raw-text scan of which numbers were written as integers. BoundStatementCache keys entries by the
 * text plus one letter per value's kind and sign. On a miss it puts a distinct literal in place of
 * each marker, parses once and records which value slot each literal landed in, so later calls
 * clone the parsed statement and move the real values into those slots. When the literals cannot
 * each be found exactly once, the entry keeps tokens and every bind substitutes value tokens and
 * parses again.
 */
#include "sql/executor/bound_statement.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"
#include "traits/json.h"
#include "traits/number_format.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// Markers are numbered from 1 in the message: index 0 is parameter 1.
EngineError unsupported_parameter(size_t index) {
    return EngineError::sql_syntax(fmt::format("Unsupported value for parameter {}", index + 1));
}

EngineError not_an_array() { return EngineError::sql_syntax("Bound parameters must be a JSON array"); }

// ---- reading the parameter array ----

// For each element of the top-level array: whether it is a number written without fraction or
// exponent. The reader turns an integer beyond 64 bits into a float, and only the text tells.
std::vector<bool> integer_form_elements(std::string_view text) {
    // Example: [1, 2.0, "x", 1e3] gives true, false, false, false. Strings are stepped over along
    // with their escapes, nested arrays and objects only change the depth, and a new element
    // starts after a comma at depth 1.
    std::vector<bool> out;
    size_t depth = 0;
    bool in_string = false, escaped = false, started = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        // Only the first significant character of a top-level element starts it; the outer '['
        // itself is seen at depth 0.
        const bool element_start = depth == 1 && !started && c != ' ' && c != '\t' && c != '\n' && c != '\r' &&
                                   c != ',' && c != ']';
        if (element_start) {
            started = true;
            if (c == '-' || (c >= '0' && c <= '9')) {
                bool integer = true;
                size_t j = i;
                // Scans the characters a JSON number can use. Any '.', 'e' or 'E' makes the number
                // non-integer, and i resumes after the run.
                for (; j < text.size() && std::string_view("0123456789+-.eE").find(text[j]) != std::string_view::npos; ++j)
                    if (text[j] == '.' || text[j] == 'e' || text[j] == 'E') integer = false;
                out.push_back(integer);
                i = j - 1;
                continue;
            }
            // Strings, literals, arrays and objects are never integer form; their characters are
            // then handled by the depth and string tracking below.
            out.push_back(false);
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') ++depth;
        else if ((c == ']' || c == '}') && depth > 0) --depth;
        else if (c == ',' && depth == 1) started = false;
    }
    return out;
}

// integer_form refuses a float that was written as an integer, one too large for 64 bits, instead
// of binding a rounded Real.
Result<Value> parameter_value(const nlohmann::json& v, size_t index, bool integer_form) {
    if (v.is_null()) return Value();
    // Booleans bind as the integers 1 and 0.
    if (v.is_boolean()) return Value::integer(v.get<bool>() ? 1 : 0);
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        // Unsigned values above INT64_MAX have no Integer form and are refused.
        if (u > static_cast<uint64_t>(INT64_MAX)) return unsupported_parameter(index);
        return Value::integer(static_cast<int64_t>(u));
    }
    if (v.is_number_integer()) return Value::integer(v.get<int64_t>());
    if (v.is_number_float()) {
        if (integer_form) return unsupported_parameter(index);
        return Value::real(v.get<double>());
    }
    if (v.is_string()) return Value::text(v.get<std::string>());
    // A non-empty array of numbers becomes a Vector through the {"Vector": [...]} form that
    // Value::deserialize reads; an empty or mixed array is refused.
    if (v.is_array()) {
        if (v.empty()) return unsupported_parameter(index);
        for (const auto& e : v)
            if (!e.is_number()) return unsupported_parameter(index);
        Result<Value> vector = Value::deserialize(nlohmann::json{{"Vector", v}});
        if (!vector.ok()) return unsupported_parameter(index);
        return vector;
    }
    // Anything else, objects included, goes to Value::deserialize, and its own error is replaced
    // by the parameter message.
    Result<Value> value = Value::deserialize(v);
    if (!value.ok()) return unsupported_parameter(index);
    return value;
}

}  // namespace

Result<std::vector<Value>> read_bound_values_from_document(std::string_view params_json) {
    Result<nlohmann::json> parsed = parse_json(params_json);
    // A parse failure and a non-array document give the same error.
    if (!parsed.ok() || !parsed->is_array()) return not_an_array();
    const std::vector<bool> integer_form = integer_form_elements(params_json);
    std::vector<Value> values;
    values.reserve(parsed->size());
    for (size_t i = 0; i < parsed->size(); ++i) {
        // The index guard keeps a mismatch between the text scan and the parsed array from reading
        // past the flags.
        QV_ASSIGN_OR_RETURN(Value v, parameter_value((*parsed)[i], i, i < integer_form.size() && integer_form[i]));
        values.push_back(std::move(v));
    }
    return values;
}

namespace {

// The short road for the arrays bound calls pass nearly always: numbers, plain ASCII strings,
// null, true, false and arrays of numbers. It reads them with no document in between, and gives
// up (nothing) on anything else or anything unusual, which the general reader then answers.
class FastParameterReader {
public:
    explicit FastParameterReader(std::string_view text) : s_(text) {}

    // Any input it cannot take yields nullopt, never an error, including text after the closing
    // bracket; read_bound_values then gives the same text to the document reader.
    std::optional<std::vector<Value>> read() {
        std::vector<Value> out;
        skip_space();
        if (!eat('[')) return std::nullopt;
        skip_space();
        if (!eat(']')) {
            for (;;) {
                skip_space();
                std::optional<Value> v = element();
                if (!v) return std::nullopt;
                out.push_back(std::move(*v));
                skip_space();
                if (eat(',')) continue;
                if (eat(']')) break;
                // Anything but ',' or ']' after an element abandons the fast path; so does a
                // trailing comma, because the element after it fails to parse.
                return std::nullopt;
            }
        }
        skip_space();
        if (at_ != s_.size()) return std::nullopt;
        return out;
    }

private:
    struct Number {
        bool integer_form = false;
        int64_t integer = 0;
        double real = 0;
    };

    void skip_space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    bool eat(char c) {
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool eat_word(std::string_view w) {
        if (s_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    bool digit() const { return at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9'; }

    // A number in JSON's grammar whose value is exact as the document reader would give it: an
    // integer that fits 64 signed bits, or a finite double.
    std::optional<Number> number() {
        // A leading '0' is consumed alone, so in "01" the '1' stays unread and read's next check
        // gives up, matching JSON's ban on leading zeros.
        const size_t start = at_;
        const bool negative = eat('-');
        if (!digit()) return std::nullopt;
        uint64_t mantissa = 0;  // every digit read, the fraction's too
        const size_t digits_start = at_;
        if (s_[at_] == '0') ++at_;
        else
            at_ = read_decimal_digits(s_, at_, mantissa);
        // whole_digits counts the integer part's digits, including a lone leading '0'; scale
        // counts the fraction digits.
        const size_t whole_digits = at_ - digits_start;
        size_t scale = 0;
        Number n;
        n.integer_form = true;
        if (eat('.')) {
            n.integer_form = false;
            if (!digit()) return std::nullopt;
            const size_t fraction_start = at_;
            at_ = read_decimal_digits(s_, at_, mantissa);
            scale = at_ - fraction_start;
        }
        bool exponent = false;
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            n.integer_form = false;
            exponent = true;
            if (!eat('+')) eat('-');
            if (!digit()) return std::nullopt;
            while (digit()) ++at_;
        }
        const std::string_view text = s_.substr(start, at_ - start);
        if (n.integer_form && whole_digits <= 18) {
            // Eighteen digits or fewer: the digits read give the number, with no overflow.
            n.integer = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
            return n;
        }
        // With nineteen or more digits, from_chars parses the whole text, sign included, and
        // refuses values out of range. For example, 9223372036854775808 falls back to the document
        // reader.
        if (n.integer_form) {
            const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), n.integer);
            if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
            return n;
        }
        // The digits are read already; the text is read again only when it is long or has an
        // exponent.
        if (exponent || !exact_short_decimal(mantissa, whole_digits + scale, scale, negative, n.real))
            n.real = decimal_to_f64(text);
        // A non-finite result, such as one from 1e400, is left to the document reader.
        if (!std::isfinite(n.real)) return std::nullopt;
        return n;
    }

    // float_from_json_double, its common case (a double that is a float already) taken here.
    static float component(double d) {
        // The double-to-float round trip shows whether the value is already a float. NaN fails the
        // range check, and larger or inexact values go to float_from_json_double.
        if (std::fabs(d) <= FLT_MAX) {
            const float f = static_cast<float>(d);
            if (static_cast<double>(f) == d) return f;
        }
        return float_from_json_double(d);
    }

    std::optional<Value> element() {
        if (at_ >= s_.size()) return std::nullopt;
        const char c = s_[at_];
        if (c == '"') {
            // Only printable ASCII without backslashes is taken, so the bytes between the quotes
            // are the text itself; escapes, control bytes and non-ASCII bytes fall back.
            const size_t start = ++at_;
            while (at_ < s_.size() && s_[at_] != '"') {
                const auto b = static_cast<unsigned char>(s_[at_]);
                if (b < 0x20 || b >= 0x7F || b == '\\') return std::nullopt;
                ++at_;
            }
            if (!eat('"')) return std::nullopt;
            // at_ is past the closing quote, so the content length is at_ - 1 - start.
            return Value::text(std::string(s_.substr(start, at_ - 1 - start)));
        }
        if (c == '[') {
            ++at_;
            Value::Vector v;
            skip_space();
            if (at_ < s_.size() && s_[at_] == ']') return std::nullopt;  // refused by the general reader
            for (;;) {
                skip_space();
                std::optional<Number> n = number();
                if (!n) return std::nullopt;
                // Components written as integers are cast to float directly; the others go through
                // component.
                v.push_back(n->integer_form ? static_cast<float>(n->integer) : component(n->real));
                skip_space();
                if (eat(',')) continue;
                if (eat(']')) break;
                return std::nullopt;
            }
            return Value::vector(std::move(v));
        }
        // eat_word does not look past the word, so a stray character after it fails the ',' or ']'
        // check in read.
        if (c == 'n') return eat_word("null") ? std::optional<Value>(Value()) : std::nullopt;
        if (c == 't') return eat_word("true") ? std::optional<Value>(Value::integer(1)) : std::nullopt;
        if (c == 'f') return eat_word("false") ? std::optional<Value>(Value::integer(0)) : std::nullopt;
        std::optional<Number> n = number();
        if (!n) return std::nullopt;
        return n->integer_form ? Value::integer(n->integer) : Value::real(n->real);
    }

    std::string_view s_;
    size_t at_ = 0;
};

// ---- value slots of a parsed statement ----

// Where a literal value sits in a statement: a Value, or the query vector of a vector search.
using Slot = std::variant<Value*, std::vector<float>*>;

// Declared ahead because conditions hold subqueries, which are statements.
void collect_slots(Statement& statement, std::vector<Slot>& out);

void collect_slots(Condition& root, std::vector<Slot>& out) {
    // An explicit stack walks And/Or trees without recursion. Pushing right before left pops left
    // first, so slots come out left to right in the fixed order bind relies on when matching a
    // clone.
    std::vector<Condition*> stack{&root};
    while (!stack.empty()) {
        Condition* c = stack.back();
        stack.pop_back();
        if (auto* leaf = c->get_if<WhereCondition>()) {
            out.emplace_back(&leaf->value);
        } else if (auto* a = c->get_if<Condition::And>()) {
            stack.push_back(a->right.get());
            stack.push_back(a->left.get());
        } else if (auto* o = c->get_if<Condition::Or>()) {
            stack.push_back(o->right.get());
            stack.push_back(o->left.get());
        } else if (auto* in = c->get_if<Condition::InList>()) {
            for (Value& v : in->values) out.emplace_back(&v);
        } else if (auto* sub = c->get_if<Condition::InSubquery>()) {
            // Subqueries go through the statement overload.
            if (sub->subquery) collect_slots(*sub->subquery, out);
        } else if (auto* ex = c->get_if<Condition::Exists>()) {
            if (ex->subquery) collect_slots(*ex->subquery, out);
        }
    }
}

void collect_slots(std::optional<Condition>& c, std::vector<Slot>& out) {
    if (c) collect_slots(*c, out);
}

void collect_slots(ConflictAction& action, std::vector<Slot>& out) {
    // Each assignment's value is one slot, in assignment order.
    for (auto& assignment : action.assignments) out.emplace_back(&assignment.second);
}

// The value slots in one fixed order, so that a statement and its copy list the same places.
// Only the row statements and queries are walked; other kinds are never kept parsed.
void collect_slots(Statement& statement, std::vector<Slot>& out) {
    // The from-subquery comes first, then WHERE, then HAVING. A literal parsed into any other part
    // of a Select is in no slot, so its marker is never located and the statement is not kept.
    if (auto* s = statement.get_if<Statement::Select>()) {
        if (s->from_subquery && s->from_subquery->first) collect_slots(*s->from_subquery->first, out);
        collect_slots(s->where_clause, out);
        collect_slots(s->having, out);
    } else if (auto* v = statement.get_if<Statement::VectorSearch>()) {
        // The query vector is a float list, not a Value, hence the second Slot alternative.
        out.emplace_back(&v->query_vector);
        collect_slots(v->where_clause, out);
    } else if (auto* i = statement.get_if<Statement::Insert>()) {
        for (Value& x : i->values) out.emplace_back(&x);
        collect_slots(i->conflict_action, out);
    } else if (auto* m = statement.get_if<Statement::InsertMany>()) {
        for (auto& row : m->rows)
            for (Value& x : row) out.emplace_back(&x);
        collect_slots(m->conflict_action, out);
    } else if (auto* u = statement.get_if<Statement::Update>()) {
        for (auto& assignment : u->assignments) out.emplace_back(&assignment.second);
        collect_slots(u->where_clause, out);
    } else if (auto* d = statement.get_if<Statement::Delete>()) {
        collect_slots(d->where_clause, out);
    } else if (auto* w = statement.get_if<Statement::WithCte>()) {
        for (CteClause& cte : w->ctes)
            if (cte.query) collect_slots(*cte.query, out);
        if (w->main_query) collect_slots(*w->main_query, out);
    }
}

// These are the kinds collect_slots walks; a statement of any other kind keeps tokens.
bool keepable_kind(Statement::Kind kind) {
    switch (kind) {
        case Statement::Kind::Select:
        case Statement::Kind::VectorSearch:
        case Statement::Kind::Insert:
        case Statement::Kind::InsertMany:
        case Statement::Kind::Update:
        case Statement::Kind::Delete:
        case Statement::Kind::WithCte: return true;
        default: return false;
    }
}

// ---- stand-in values ----

// A value kind and sign per letter: the parser sees a literal of the same kind and sign as the
// value it stands for.
char kind_letter(const Value& v) {
    // The letter keys the cache together with the text, so one text bound with values of other
    // kinds or signs gets its own entry.
    switch (v.kind()) {
        case ValueKind::Null: return 'n';
        case ValueKind::Integer: return v.integer_value() < 0 ? 'j' : 'i';
        case ValueKind::Real: return std::signbit(v.real_value()) ? 's' : 'r';
        case ValueKind::Text: return 't';
        case ValueKind::Blob: return 'b';
        case ValueKind::Vector: return 'v';
    }
    // Reached only for a kind the switch does not list. 'b' has no literal in stand_in_token, so
    // such an entry keeps tokens.
    return 'b';
}

// Stand-ins are unlikely literals whose digits show in the statement's debug form, numbered by
// the marker they replace.
constexpr int64_t kIntegerBase = 8461507321946000000;
constexpr double kRealBase = 7340001234567.0;  // plus the marker number and 0.125, all exact
constexpr float kVectorBase = 7340001.5f;       // plus twice the marker number, exact
constexpr float kVectorTail = 0.25f;
constexpr std::string_view kTextPrefix = "qv.bound.param#";

// Blob, and any letter not listed, returns nullopt, which sends the whole statement down the token
// path. Null is its own literal.
std::optional<Token> stand_in_token(char letter, size_t j) {
    const auto n = static_cast<int64_t>(j);
    switch (letter) {
        case 'n': return Token(TokenKind::Null);
        case 'i': return Token::int_lit(kIntegerBase + n);
        case 'j': return Token::int_lit(-(kIntegerBase + n));
        case 'r': return Token::float_lit(kRealBase + static_cast<double>(n) + 0.125);
        case 's': return Token::float_lit(-(kRealBase + static_cast<double>(n) + 0.125));
        case 't': return Token::string_lit(fmt::format("{}{}#", kTextPrefix, j));
        // Two components, the second fixed at kVectorTail, so stand_in_of_vector can recognise the
        // literal.
        case 'v': return Token::vector_lit({kVectorBase + 2.0f * static_cast<float>(j), kVectorTail});
        default: return std::nullopt;
    }
}

// The digits of stand-in j that any form of the statement showing it would contain.
std::string stand_in_needle(char letter, size_t j) {
    // A negative integer or Real shows the same digits after a '-'. A Real's needle is its integer
    // part, kRealBase + j, because the fraction is always .125. A Vector's needle is kVectorBase +
    // 2j without its .5.
    switch (letter) {
        case 'i':
        case 'j': return std::to_string(kIntegerBase + static_cast<int64_t>(j));
        case 'r':
        case 's': return std::to_string(static_cast<int64_t>(kRealBase) + static_cast<int64_t>(j));
        case 't': return fmt::format("{}{}#", kTextPrefix, j);
        case 'v': return std::to_string(static_cast<int64_t>(kVectorBase) + 2 * static_cast<int64_t>(j));
        default: return {};
    }
}

constexpr size_t kNoStandIn = SIZE_MAX;

// Recovers j from the first component, then checks that it rebuilds exactly and that kinds[j] is
// 'v', so a rounded or coincidental vector is rejected.
size_t stand_in_of_vector(const std::vector<float>& v, const std::string& kinds) {
    if (v.size() != 2 || v[1] != kVectorTail) return kNoStandIn;
    const float k = (v[0] - kVectorBase) / 2.0f;
    // !(k >= 0) also rejects NaN.
    if (!(k >= 0) || k >= static_cast<float>(kinds.size()) || k != std::floor(k)) return kNoStandIn;
    const auto j = static_cast<size_t>(k);
    return kinds[j] == 'v' && v[0] == kVectorBase + 2.0f * static_cast<float>(j) ? j : kNoStandIn;
}

// The marker whose stand-in a slot holds, or kNoStandIn.
size_t stand_in_of(const Slot& slot, const std::string& kinds) {
    if (const auto* floats = std::get_if<std::vector<float>*>(&slot)) return stand_in_of_vector(**floats, kinds);
    const Value& v = *std::get<Value*>(slot);
    const size_t n = kinds.size();
    switch (v.kind()) {
        case ValueKind::Integer: {
            const int64_t x = v.integer_value();
            // Example: with three markers, kIntegerBase + 2 maps to marker 2 only if kinds[2] is
            // 'i'. The letter check stops a value of another kind from matching.
            if (x >= kIntegerBase && x - kIntegerBase < static_cast<int64_t>(n)) {
                const auto j = static_cast<size_t>(x - kIntegerBase);
                return kinds[j] == 'i' ? j : kNoStandIn;
            }
            if (x <= -kIntegerBase && -kIntegerBase - x < static_cast<int64_t>(n)) {
                const auto j = static_cast<size_t>(-kIntegerBase - x);
                return kinds[j] == 'j' ? j : kNoStandIn;
            }
            return kNoStandIn;
        }
        case ValueKind::Real: {
            // Strips the sign, the base and the 0.125 fraction. What remains must be a whole
            // number below the marker count, and the sign must match the letter.
            const double a = std::fabs(v.real_value()) - kRealBase - 0.125;
            if (!(a >= 0) || a >= static_cast<double>(n) || a != std::floor(a)) return kNoStandIn;
            const auto j = static_cast<size_t>(a);
            return kinds[j] == (std::signbit(v.real_value()) ? 's' : 'r') ? j : kNoStandIn;
        }
        case ValueKind::Text: {
            const std::string& t = v.text_value();
            // Requires the prefix, at least one digit and '#'. The final comparison with the
            // formatted text refuses forms such as leading zeros.
            if (t.size() < kTextPrefix.size() + 2 || t.compare(0, kTextPrefix.size(), kTextPrefix) != 0 || t.back() != '#')
                return kNoStandIn;
            size_t j = 0;
            const char* first = t.data() + kTextPrefix.size();
            const char* last = t.data() + t.size() - 1;
            const std::from_chars_result r = std::from_chars(first, last, j);
            if (r.ec != std::errc() || r.ptr != last || j >= n || kinds[j] != 't') return kNoStandIn;
            return t == fmt::format("{}{}#", kTextPrefix, j) ? j : kNoStandIn;
        }
        case ValueKind::Vector: return stand_in_of_vector(v.vector_value(), kinds);
        default: return kNoStandIn;
    }
}

// Whether each marker's stand-in (all but nulls') shows exactly once in `shown`. One pass over
// the text for all of them: a search per marker would grow with the square of a wide row.
bool each_stand_in_shows_once(std::string_view shown, const std::string& kinds) {
    std::vector<std::string> needles(kinds.size());
    std::unordered_map<std::string_view, size_t> marker_of;
    // The lengths of the needles that begin with a byte, each once.
    std::array<std::vector<size_t>, 256> lengths;
    for (size_t j = 0; j < kinds.size(); ++j) {
        if (kinds[j] == 'n') continue;
        needles[j] = stand_in_needle(kinds[j], j);
        // Two markers with equal needles could not be told apart, so the statement is not kept.
        if (needles[j].empty() || !marker_of.emplace(needles[j], j).second) return false;
        std::vector<size_t>& of_byte = lengths[static_cast<unsigned char>(needles[j][0])];
        // Each distinct length is listed once per first byte, so each position needs only a few
        // lookups.
        if (std::find(of_byte.begin(), of_byte.end(), needles[j].size()) == of_byte.end()) of_byte.push_back(needles[j].size());
    }
    std::vector<uint32_t> seen(kinds.size(), 0);
    for (size_t at = 0; at < shown.size(); ++at) {
        for (size_t length : lengths[static_cast<unsigned char>(shown[at])]) {
            // Lengths that run past the end are skipped. Every candidate length is tried at every
            // position, so a needle inside a longer number or text also counts.
            if (length > shown.size() - at) continue;
            auto found = marker_of.find(shown.substr(at, length));
            // A second sighting ends the search at once.
            if (found != marker_of.end() && ++seen[found->second] > 1) return false;
        }
    }
    for (size_t j = 0; j < kinds.size(); ++j) {
        // Zero sightings also fail, since a literal that shows nowhere in debug() cannot be
        // confirmed as sitting in its slot.
        if (kinds[j] != 'n' && seen[j] != 1) return false;
    }
    return true;
}

// The slot number of each marker's stand-in, when every one sits in exactly one value slot and
// nowhere else in the statement (not copied into a text, a limit or a second slot).
std::optional<std::vector<uint32_t>> locate_stand_ins(Statement& statement, const std::string& kinds) {
    if (!keepable_kind(statement.kind())) return std::nullopt;
    std::vector<Slot> slots;
    collect_slots(statement, slots);
    std::vector<uint32_t> at(kinds.size(), UINT32_MAX);
    for (size_t s = 0; s < slots.size(); ++s) {
        const size_t j = stand_in_of(slots[s], kinds);
        if (j == kNoStandIn) continue;
        // Two slots holding one marker's literal would leave one of them unfilled at bind.
        if (at[j] != UINT32_MAX) return std::nullopt;
        at[j] = static_cast<uint32_t>(s);
    }
    // A null stands in for itself: it is the same in every call, wherever the parser put it.
    for (size_t j = 0; j < kinds.size(); ++j) {
        if (kinds[j] == 'n') {
            if (at[j] != UINT32_MAX) return std::nullopt;
            continue;
        }
        // A non-null marker whose literal is in no slot landed outside the value slots.
        if (at[j] == UINT32_MAX) return std::nullopt;
    }
    // Checks the printed statement, so a literal also copied into a limit or a text is caught.
    if (!each_stand_in_shows_once(statement.debug(), kinds)) return std::nullopt;
    return at;
}

}  // namespace

Result<std::optional<std::vector<Value>>> read_bound_values(std::string_view params_json) {
    // Blank parameters mean nothing was bound: an empty optional, unlike "[]", which gives an
    // empty list.
    if (trim_white_space(params_json).empty()) return std::optional<std::vector<Value>>();
    // The fast reader answers fully or not at all, so its nullopt costs only the document reader's
    // pass over the same text.
    if (std::optional<std::vector<Value>> fast = FastParameterReader(params_json).read()) return fast;
    QV_ASSIGN_OR_RETURN(std::vector<Value> values, read_bound_values_from_document(params_json));
    return std::optional<std::vector<Value>>(std::move(values));
}

// A literal token of the value's own kind, put in place of a marker before parsing.
Token bound_value_token(const Value& value) {
    switch (value.kind()) {
        case ValueKind::Null: return Token(TokenKind::Null);
        case ValueKind::Integer: return Token::int_lit(value.integer_value());
        case ValueKind::Real: return Token::float_lit(value.real_value());
        case ValueKind::Text: return Token::string_lit(value.text_value());
        case ValueKind::Blob: return Token::blob_lit(value.blob_value());
        case ValueKind::Vector: return Token::vector_lit(value.vector_value());
    }
    return Token(TokenKind::Null);
}

Result<BoundStatementCache::Entry*> BoundStatementCache::entry_for(std::string_view text,
                                                                         const std::vector<Value>& values) {
    // One letter per value; for example, 3, -2.5 and "a" give "ist".
    std::string kinds;
    kinds.reserve(values.size());
    for (const Value& v : values) kinds += kind_letter(v);
    // Linear search over the entries; a hit needs both the text and the kinds to match.
    for (Entry& e : entries_) {
        if (e.kinds == kinds && e.text == text) return &e;
    }

    QV_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(text));
    size_t markers = 0;
    for (const Token& t : tokens) markers += t.is(TokenKind::QuestionMark) ? 1 : 0;
    // Checked before anything is cached, so a wrong count fails on every call.
    if (markers != values.size()) {
        return EngineError::sql_syntax(
            fmt::format("Statement has {} parameter markers but {} values were bound", markers, values.size()));
    }
    Entry entry{std::string(text), kinds, std::nullopt, {}, {}, nullptr};
    // The original tokens stay aside for the fallback.
    std::vector<Token> stood_in = tokens;
    bool all_stand_in = true;
    size_t next = 0;
    for (Token& t : stood_in) {
        if (!t.is(TokenKind::QuestionMark)) continue;
        std::optional<Token> s = stand_in_token(kinds[next], next);
        ++next;
        // A kind without a literal, such as Blob, stops substitution and the entry keeps tokens.
        if (!s) {
            all_stand_in = false;
            break;
        }
        t = std::move(*s);
    }
    if (all_stand_in) {
        Result<Statement> parsed = parse_statement(stood_in);
        // A failed parse here is not reported: the entry keeps tokens, and bind's own parse with
        // the real values produces any error.
        if (parsed.ok()) {
            if (std::optional<std::vector<uint32_t>> at = locate_stand_ins(*parsed, kinds)) {
                entry.statement = std::move(parsed).value();
                entry.slots = std::move(*at);
            }
        }
    }
    // Exactly one of the parsed statement and the tokens is kept.
    if (!entry.statement) entry.tokens = std::move(tokens);

    // Long texts never enter the ring. uncached_ holds one entry that the next long text replaces,
    // so the returned pointer lasts only until then.
    if (text.size() > kMaxKeptTextBytes) {
        uncached_ = std::move(entry);
        return &uncached_;
    }
    if (entries_.size() < kCapacity) {
        entries_.push_back(std::move(entry));
        return &entries_.back();
    }
    // When the ring is full, the entry at oldest_ is replaced and oldest_ advances modulo
    // kCapacity. Hits do not refresh an entry, so eviction follows insertion order.
    Entry& slot = entries_[oldest_];
    slot = std::move(entry);
    oldest_ = (oldest_ + 1) % kCapacity;
    return &slot;
}

// Counts only ring entries kept as parsed statements; uncached_ is not included.
size_t BoundStatementCache::parsed_count() const {
    size_t n = 0;
    for (const Entry& e : entries_) n += e.statement ? 1 : 0;
    return n;
}

Result<BoundStatementCache::Kept> BoundStatementCache::kept(std::string_view text, const std::vector<Value>& values) {
    QV_ASSIGN_OR_RETURN(Entry* e, entry_for(text, values));
    // The pointers refer into the entry, which a later entry_for call may replace. A null
    // statement means the token path.
    return Kept{e->statement ? &*e->statement : nullptr, &e->slots, &e->plan};
}

// Maps each marker to the Value at its recorded slot index in `statement`, which must list its
// slots in the kept statement's order. Nulls, indices out of range and float-list slots give
// nullptr.
std::vector<Value*> bound_value_places(Statement& statement, const std::vector<uint32_t>& slots) {
    std::vector<Slot> all;
    collect_slots(statement, all);
    std::vector<Value*> places(slots.size(), nullptr);
    for (size_t j = 0; j < slots.size(); ++j) {
        if (slots[j] == UINT32_MAX || slots[j] >= all.size()) continue;
        if (Value** v = std::get_if<Value*>(&all[slots[j]])) places[j] = *v;
    }
    return places;
}

Result<Statement> BoundStatementCache::bind(std::string_view text, std::vector<Value>& values) {
    QV_ASSIGN_OR_RETURN(const Entry* e, entry_for(text, values));
    if (e->statement) {
        // The clone's slots are collected afresh; collect_slots' fixed order makes e->slots index
        // them just as in the kept statement.
        Statement statement = e->statement->clone();
        std::vector<Slot> slots;
        collect_slots(statement, slots);
        // Each values[j] is moved from, so the caller's values are not reusable afterwards.
        for (size_t j = 0; j < values.size(); ++j) {
            if (e->slots[j] == UINT32_MAX) continue;  // a null, already in place
            Slot& slot = slots[e->slots[j]];
            // A float-list slot holds marker j only when kinds[j] is 'v', so values[j] is a Vector
            // here.
            if (auto* floats = std::get_if<std::vector<float>*>(&slot)) {
                **floats = std::move(values[j].vector_value());
            } else {
                *std::get<Value*>(slot) = std::move(values[j]);
            }
        }
        return statement;
    }
    // Token path: each ? in order takes its value's literal token, and the result is parsed again,
    // with any parse error returned to the caller.
    std::vector<Token> tokens = e->tokens;
    size_t next = 0;
    for (Token& t : tokens) {
        if (t.is(TokenKind::QuestionMark)) t = bound_value_token(values[next++]);
    }
    return parse_statement(tokens);
}

}  // namespace quorvel
