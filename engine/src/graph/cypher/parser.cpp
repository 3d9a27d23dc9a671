// openCypher parser: positions found in a copy with only the ASCII letters case-folded, so every
// position is also a character boundary of the text as written and no cut can run past its end.
#include <charconv>

#include <fmt/format.h>

#include "graph/cypher/cypher.h"
#include "traits/number_format.h"
#include "traits/text.h"

namespace quorvel {
namespace {

// Byte-for-byte mapping of 'a'..'z' only: every non-ASCII byte is left untouched, so a multi-byte
// letter such as ß keeps its bytes and the copy keeps the length of s.
constexpr size_t npos = std::string_view::npos;

std::string_view trim(std::string_view s) { return trim_white_space(s); }

std::string ascii_upper_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The trimmed text strictly between the first `open` and the first `close` after it.
std::optional<std::string_view> inner_text(std::string_view s, char open, char close) {
    size_t a = s.find(open);
    if (a == npos) return std::nullopt;
    size_t b = s.find(close, a + 1);
    if (b == npos) return std::nullopt;
    return trim(s.substr(a + 1, b - a - 1));
}

// Always returns at least one piece, the whole of s when sep is absent, and keeps empty pieces, so
// "a::b" split on ":" gives "a", "", "b"; callers index pieces[0] on that guarantee.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == npos) break;
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
    out.push_back(s.substr(start));
    return out;
}

// Text that is empty after trimming reads as absent, so a head "n:" yields no label rather than an
// empty one.
std::optional<std::string> optional_text(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

// One or more decimal digits within 64 bits, nothing else.
std::optional<uint64_t> read_digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// An unsigned count: digits with an optional leading '+'.
std::optional<uint64_t> read_count(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    return read_digits(s);
}

// A magnitude of 2^63 is allowed only when negative: 0 - magnitude wraps in unsigned arithmetic,
// so "-9223372036854775808" becomes INT64_MIN with no signed overflow, while
// "+9223372036854775808" is rejected.
std::optional<int64_t> read_signed(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::optional<uint64_t> magnitude = read_digits(s);
    const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    if (!magnitude || *magnitude > limit) return std::nullopt;
    return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

// Drops every leading ':', so "::KNOWS " gives "KNOWS".
std::string strip_leading_colons(std::string_view s) {
    while (!s.empty() && s[0] == ':') s.remove_prefix(1);
    return std::string(trim(s));
}

// A '}' is appended to a properties text that does not end with one.
std::string closed_map(std::string_view s) {
    std::string out(s);
    if (out.empty() || out.back() != '}') out += '}';
    return out;
}

// Sets len to the byte length of the character at pos; a byte that starts no valid UTF-8 sequence
// counts as one non-white byte, so a caller stepping by len always moves forward.
bool white_space_at(std::string_view s, size_t pos, size_t& len) {
    char32_t cp = 0;
    len = unicode::decode_utf8(s, pos, cp);
    if (len == 0) {
        len = 1;
        return false;
    }
    return unicode::is_white_space(cp);
}

// The number after the first "weight" (any letter case) in a properties text, or 1.0.
float weight_of(std::string_view props) {
    // The lower-cased copy has the same length as props, so at indexes props directly.
    size_t at = ascii_lower_copy(props).find("weight");
    if (at == npos) return 1.0f;
    // 6 is the length of "weight"; the loop then skips quotes, colons and white space, so in
    // {"weight": 2.5} i stops at the 2.
    size_t i = at + 6, len = 0;
    while (i < props.size()) {
        char c = props[i];
        if (c == '"' || c == '\'' || c == ':') {
            ++i;
        } else if (white_space_at(props, i, len)) {
            i += len;
        } else {
            break;
        }
    }
    size_t end = i;
    while (end < props.size() && props[end] != ',' && props[end] != '}' && !white_space_at(props, end, len)) end += len;
    std::string_view number = props.substr(i, end - i);
    return is_float_literal(number) ? decimal_to_f32(number) : 1.0f;
}

// Missing parts fall back to fixed names: source "a", target "b", type "REL" when there are no
// brackets and "RELATED" when the brackets hold no type. "(1)-[:KNOWS {weight: 2}]->(5)" gives
// source 1, type KNOWS, properties {weight: 2}, weight 2, target 5.
CypherCreateRel parse_create_rel(std::string_view body) {
    CypherCreateRel rel;
    rel.source = std::string(inner_text(body, '(', ')').value_or("a"));
    std::string_view rel_text = inner_text(body, '[', ']').value_or("REL");
    size_t brace = rel_text.find('{');
    if (brace != npos) {
        rel.type = strip_leading_colons(trim(rel_text.substr(0, brace)));
        rel.properties = closed_map(trim(rel_text.substr(brace)));
        rel.weight = weight_of(rel.properties);
    } else {
        rel.type = strip_leading_colons(rel_text);
        rel.properties = "{}";
    }
    if (rel.type.empty()) rel.type = "RELATED";
    std::optional<std::string_view> target;
    // The target is looked for only between the first ']' and any later ']': in "(1)-[:R]->(5)"
    // the piece is "->(5)".
    size_t bracket = body.find(']');
    if (bracket != npos) {
        std::string_view piece = body.substr(bracket + 1);
        piece = piece.substr(0, piece.find(']'));
        target = inner_text(piece, '(', ')');
    } else if (size_t close = body.find(')'); close != npos) {
        // (1)->(5): the target is the parenthesised text after the source.
        target = inner_text(body.substr(close + 1), '(', ')');
    }
    rel.target = std::string(target.value_or("b"));
    return rel;
}

// "(n:Person {name: 'A'})" gives label Person and properties {name: 'A'}; with no ':' the label is
// Entity, and the variable before ':' is not kept.
Result<CypherCreateNode> parse_create_node(std::string_view body) {
    std::optional<std::string_view> inner = inner_text(body, '(', ')');
    if (!inner) return EngineError::corrupted("Malformed CREATE node pattern");
    std::vector<std::string_view> pieces = split(*inner, "{");
    std::string_view head = trim(pieces[0]);
    CypherCreateNode node;
    node.properties = pieces.size() == 1 ? "{}" : closed_map("{" + std::string(trim(pieces[1])));
    std::vector<std::string_view> head_pieces = split(head, ":");
    node.label = head_pieces.size() == 1 ? "Entity" : std::string(trim(head_pieces[1]));
    return node;
}

Result<CypherQuery> parse_create(std::string_view body) {
    CypherCreate create;
    // Any of these three joins makes the text a relationship; everything else is read as a single
    // node.
    if (body.find(")-[") != npos || body.find(")->(") != npos || body.find(") -[") != npos) {
        create.relationships.push_back(parse_create_rel(body));
    } else {
        QV_ASSIGN_OR_RETURN(CypherCreateNode node, parse_create_node(body));
        create.nodes.push_back(std::move(node));
    }
    return CypherQuery{std::move(create)};
}

// The label is the text after the first ':'; the variable is not kept, and both "n" and "n:" give
// no label.
CypherNodePattern node_head(std::string_view text) {
    std::vector<std::string_view> pieces = split(text, ":");
    CypherNodePattern p;
    if (pieces.size() > 1) p.label = optional_text(pieces[1]);
    return p;
}

// "(a)-[:KNOWS*1..3]->(b:Person)" gives a source with no label, an Outgoing KNOWS relationship of
// 1 to 3 hops, and a target labelled Person; a lone "(n)" sets only the source.
Status parse_pattern(std::string_view pattern, CypherMatch& m) {
    size_t open = pattern.find('(');
    if (open == npos) return EngineError::corrupted(fmt::format("Invalid node pattern in: '{}'", pattern));
    size_t close = pattern.find(')', open + 1);
    if (close == npos) return EngineError::corrupted(fmt::format("Unclosed node pattern in: '{}'", pattern));
    m.source = node_head(pattern.substr(open + 1, close - open - 1));
    std::string_view rest = trim(pattern.substr(close + 1));
    if (rest.empty()) return ok_status();

    CypherRelPattern rel;
    // A leading "<-" wins over a later "->", and a pattern with neither arrow, such as -[]-,
    // matches both ways.
    if (rest.substr(0, 2) == "<-")
        rel.direction = Direction::Incoming;
    else if (rest.find("->") != npos)
        rel.direction = Direction::Outgoing;
    else
        rel.direction = Direction::Both;
    std::string_view rel_text = inner_text(rest, '[', ']').value_or("");
    std::string_view var_and_type = rel_text;
    // "*2" gives 2..2 and "*1..3" gives 1..3; an absent or unreadable bound, as in "*" or "*..3",
    // becomes 1.
    if (size_t star = rel_text.find('*'); star != npos) {
        var_and_type = rel_text.substr(0, star);
        std::string_view hops = trim(rel_text.substr(star + 1));
        if (size_t dots = hops.find(".."); dots != npos) {
            rel.min_hops = read_count(trim(hops.substr(0, dots))).value_or(1);
            rel.max_hops = read_count(trim(hops.substr(dots + 2))).value_or(1);
        } else {
            rel.min_hops = rel.max_hops = read_count(hops).value_or(1);
        }
    }
    std::vector<std::string_view> type_pieces = split(var_and_type, ":");
    if (type_pieces.size() > 1) rel.type = optional_text(type_pieces[1]);

    // The target is the last parenthesised group, found from the end so the relationship text
    // before it is passed over.
    size_t target_open = rest.rfind('(');
    if (target_open == npos) return EngineError::corrupted("Missing target node in graph pattern");
    size_t target_close = rest.find(')', target_open + 1);
    if (target_close == npos) return EngineError::corrupted("Unclosed target node in graph pattern");
    m.relationship.emplace(rel, node_head(rest.substr(target_open + 1, target_close - target_open - 1)));
    return ok_status();
}

// Tried in order: quoted text loses its matching quotes, then a 64-bit integer, then a float, else
// raw text; "'Ann'" is text Ann, "42" an integer, "1e3" a real, "x" text x.
Value condition_value(std::string_view s) {
    if (s.empty()) return Value::text("");
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        return Value::text(std::string(s.substr(1, s.size() - 2)));
    if (std::optional<int64_t> i = read_signed(s)) return Value::integer(*i);
    if (is_float_literal(s)) return Value::real(decimal_to_f64(s));
    return Value::text(std::string(s));
}

void parse_conditions(std::string_view text, std::vector<CypherCondition>& out) {
    // Two-character operators come first, so "n.a <= 3" is cut at "<=" rather than at '<', which
    // would leave "= 3" as the value.
    static const char* const kOperators[] = {"!=", "<=", ">=", "=", "<", ">"};
    // " AND " is matched as written, in upper case only.
    for (std::string_view piece : split(text, " AND ")) {
        piece = trim(piece);
        for (const char* op : kOperators) {
            size_t at = piece.find(op);
            if (at == npos) continue;
            std::string_view left = trim(piece.substr(0, at));
            std::string_view right = trim(piece.substr(at + std::string_view(op).size()));
            std::vector<std::string_view> names = split(left, ".");
            // The left side must be exactly variable.property; otherwise the next operator is
            // tried, and a piece that fits none adds no condition.
            if (names.size() != 2) continue;
            out.push_back(CypherCondition{condition_value(right), std::string(names[0]), std::string(names[1]), op});
            break;
        }
    }
}

// " AS " is found in an upper-cased copy of the same length, so "n.name as who" gives expression
// n.name with alias who, and a plain "n" has no alias.
void parse_items(std::string_view text, std::vector<CypherReturnItem>& out) {
    for (std::string_view piece : split(text, ",")) {
        piece = trim(piece);
        size_t as = ascii_upper_copy(piece).find(" AS ");
        if (as == npos) {
            out.push_back(CypherReturnItem{std::string(piece), std::nullopt});
        } else {
            out.push_back(CypherReturnItem{std::string(trim(piece.substr(0, as))), optional_text(piece.substr(as + 4))});
        }
    }
}

// Where a clause the subset does not run starts in [from, to) of the upper-cased body: a word,
// standing between blanks or at an end, that opens an openCypher clause. Read as part of the
// returned items or the limit, such a clause would be silently dropped.
std::optional<size_t> unrun_clause_at(std::string_view upper, size_t from, size_t to) {
    static const std::string_view kClauses[] = {"ORDER",  "SKIP",   "UNION",  "WITH",    "UNWIND", "MATCH",
                                                "OPTIONAL", "CREATE", "MERGE", "DELETE", "DETACH", "SET",
                                                "REMOVE", "CALL",   "RETURN", "FOREACH", "LOAD",   "USE"};
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t i = from;
    // Each word is compared whole, so "n.order" or "ORDERS" does not match ORDER.
    while (i < to) {
        while (i < to && blank(upper[i])) ++i;
        size_t end = i;
        while (end < to && !blank(upper[end])) ++end;
        const std::string_view word = upper.substr(i, end - i);
        for (std::string_view clause : kClauses)
            if (word == clause) return i;
        i = end;
    }
    return std::nullopt;
}

// Keywords are found with a space on each side in an upper-cased copy whose positions cut body at
// the same places; 7 and 8 are the lengths of " WHERE " and " RETURN ".
Result<CypherQuery> parse_match(std::string_view body) {
    const std::string upper = ascii_upper_copy(body);
    const size_t where = upper.find(" WHERE ");
    const size_t ret = upper.find(" RETURN ");
    const size_t limit = upper.find(" LIMIT ");
    if (ret == npos) return EngineError::corrupted("openCypher MATCH query requires a RETURN clause");
    // where + 7 > ret means WHERE does not end before RETURN begins, and limit < ret + 8 means
    // LIMIT comes before the returned items; "(a) RETURN n LIMIT 1 WHERE n.a = 1" fails the first
    // test.
    if ((where != npos && where + 7 > ret) || (limit != npos && limit < ret + 8))
        return EngineError::corrupted("openCypher MATCH clauses out of order");

    // After RETURN only items and LIMIT are read, so "RETURN n ORDER BY n.a" fails here, naming
    // "ORDER BY n.a".
    if (std::optional<size_t> clause = unrun_clause_at(upper, ret + 8, upper.size())) {
        return EngineError::corrupted(fmt::format("Unsupported Cypher query: Expected MATCH or CREATE, got '{}'",
                                                  trim(body.substr(*clause))));
    }

    CypherMatch m;
    // The pattern is everything before WHERE, or before RETURN when there is no WHERE.
    std::string_view pattern = trim(body.substr(0, where != npos ? where : ret));
    if (where != npos) parse_conditions(trim(body.substr(where + 7, ret - where - 7)), m.conditions);
    std::string_view returned;
    if (limit != npos) {
        returned = trim(body.substr(ret + 8, limit - ret - 8));
        m.limit = read_count(trim(body.substr(limit + 7)));
    } else {
        returned = trim(body.substr(ret + 8));
    }
    // The pattern is parsed after the other parts are sliced, and its error is returned unchanged.
    QV_TRY(parse_pattern(pattern, m));
    parse_items(returned, m.items);
    return CypherQuery{std::move(m)};
}

}  // namespace

// Only texts beginning with CREATE or MATCH in any letter case are parsed; the keyword is cut off
// by its length and the rest trimmed.
Result<CypherQuery> parse_cypher(std::string_view text) {
    std::string_view t = trim(text);
    if (ascii_istarts_with(t, "CREATE")) return parse_create(trim(t.substr(6)));
    if (ascii_istarts_with(t, "MATCH")) return parse_match(trim(t.substr(5)));
    return EngineError::corrupted(fmt::format("Unsupported Cypher query: Expected MATCH or CREATE, got '{}'", t));
}

}  // namespace quorvel
