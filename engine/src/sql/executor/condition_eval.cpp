#include "sql/executor/condition_eval.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "sql/executor/function_call.h"
#include "traits/number_compare.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {

// Full lower case (the final-sigma rule included); an ASCII text the cheap way.
void lower_into(std::string_view s, std::string& out) {
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        out.assign(s);
        for (char& c : out) c = ascii_lower(c);
    } else {
        out = unicode::to_lower(s);
    }
}

// The character at pos and its length. A byte that begins no valid UTF-8 sequence is one
// character above U+10FFFF, equal only to the same byte.
size_t next_char(std::string_view s, size_t pos, char32_t& cp) {
    size_t n = unicode::decode_utf8(s, pos, cp);
    if (n != 0) return n;
    cp = 0x110000u + static_cast<unsigned char>(s[pos]);
    return 1;
}

std::vector<char32_t> lowered_chars(std::string_view s) {
    std::string lowered;
    lower_into(s, lowered);
    std::vector<char32_t> out;
    out.reserve(lowered.size());
    for (size_t i = 0; i < lowered.size();) {
        char32_t c;
        i += next_char(lowered, i, c);
        out.push_back(c);
    }
    return out;
}

// Greedy match with one backtrack point (the last "%"); `text` is already lower-cased.
bool like_lowered(const std::vector<char32_t>& p, std::string_view text) {
    size_t pi = 0, ti = 0;
    bool star = false;
    size_t star_p = 0, star_t = 0;
    while (ti < text.size()) {
        char32_t c;
        size_t n = next_char(text, ti, c);
        if (pi < p.size() && p[pi] == U'%') {
            star = true;
            star_p = ++pi;
            star_t = ti;
            continue;
        }
        if (pi < p.size() && (p[pi] == U'_' || p[pi] == c)) {
            ++pi;
            ti += n;
            continue;
        }
        if (!star) return false;
        char32_t skipped;
        star_t += next_char(text, star_t, skipped);
        pi = star_p;
        ti = star_t;
    }
    while (pi < p.size() && p[pi] == U'%') ++pi;
    return pi == p.size();
}

bool is_word_char(char32_t c) {
    return c == U'_' || c == U'-' || (c <= 0x10FFFF && (unicode::is_alphabetic(c) || unicode::is_numeric(c)));
}

// Calls f(word) for each word of a lower-cased text: maximal runs of word characters of two
// bytes or more.
template <typename F>
bool any_word(std::string_view text, F&& f) {
    size_t start = 0;
    bool in_word = false;
    for (size_t i = 0; i <= text.size();) {
        char32_t c = 0;
        size_t n = i < text.size() ? next_char(text, i, c) : 1;
        bool word = i < text.size() && is_word_char(c);
        if (word && !in_word) start = i;
        if (!word && in_word && i - start >= 2 && f(text.substr(start, i - start))) return true;
        in_word = word;
        i += n;
    }
    return false;
}

std::vector<std::string> query_words(std::string_view query) {
    std::string lowered;
    lower_into(query, lowered);
    std::vector<std::string> words;
    any_word(lowered, [&words](std::string_view w) {
        words.emplace_back(w);
        return false;
    });
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

bool match_words(const std::vector<std::string>& words, std::string_view text) {
    if (words.empty()) return false;
    std::string lowered;
    lower_into(text, lowered);
    return any_word(lowered, [&words](std::string_view w) {
        auto it = std::lower_bound(words.begin(), words.end(), w,
                                   [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
        return it != words.end() && std::string_view(*it) == w;
    });
}

// Ordering and IN hold between values of one kind, and between Integer and Real.
bool comparable(const Value& a, const Value& b) {
    if (a.kind() == b.kind()) return true;
    auto numeric = [](const Value& v) { return v.is_integer() || v.is_real(); };
    return numeric(a) && numeric(b);
}

// `=` of a condition: an Integer and a Real meet when they are the same number, so a literal
// finds a value whatever the source of the row (a stored column, a view's, a CTE's) and whatever
// kind the literal was written in; every other pair by Value equality.
bool equal_numbers_or_values(const Value& a, const Value& b) {
    if (const int64_t* i = a.if_integer())
        if (const double* x = b.if_real()) return integer_equals_real(*i, *x);
    if (const double* x = a.if_real())
        if (const int64_t* i = b.if_integer()) return integer_equals_real(*i, *x);
    return a.partial_eq(b);
}

}  // namespace

bool like_match(std::string_view pattern, std::string_view text) {
    std::string lowered;
    lower_into(text, lowered);
    return like_lowered(lowered_chars(pattern), lowered);
}

bool text_match(std::string_view query, std::string_view text) { return match_words(query_words(query), text); }

bool eval_comparison(const Value& left, CompareOp op, const Value& right) {
    if (op == CompareOp::IsNull) return left.is_null();
    if (op == CompareOp::IsNotNull) return !left.is_null();
    if (left.is_integer() && right.is_integer()) {
        // The usual key test, answered without the general comparison.
        const int64_t a = left.integer_value(), b = right.integer_value();
        switch (op) {
            case CompareOp::Equals: return a == b;
            case CompareOp::NotEquals: return a != b;
            case CompareOp::GreaterThan: return a > b;
            case CompareOp::LessThan: return a < b;
            case CompareOp::GreaterOrEqual: return a >= b;
            case CompareOp::LessOrEqual: return a <= b;
            default: return false;  // LIKE and MATCH test texts only
        }
    }
    if (left.is_null() || right.is_null()) return false;
    switch (op) {
        case CompareOp::Equals: return equal_numbers_or_values(left, right);
        case CompareOp::NotEquals: return !equal_numbers_or_values(left, right);
        case CompareOp::GreaterThan: return comparable(left, right) && compare_values(left, right) > 0;
        case CompareOp::LessThan: return comparable(left, right) && compare_values(left, right) < 0;
        case CompareOp::GreaterOrEqual: return comparable(left, right) && compare_values(left, right) >= 0;
        case CompareOp::LessOrEqual: return comparable(left, right) && compare_values(left, right) <= 0;
        case CompareOp::Like:
        case CompareOp::NotLike: {
            if (!left.is_text() || !right.is_text()) return false;
            bool m = like_match(right.text_value(), left.text_value());
            return op == CompareOp::Like ? m : !m;
        }
        case CompareOp::Match:
            return left.is_text() && right.is_text() && text_match(right.text_value(), left.text_value());
        default: return false;
    }
}

// ---- ResolvedCondition ----

ResolvedCondition::ResolvedCondition(bool value) { nodes_.push_back(Node{Kind::Constant, value, 0, 0}); }

ResolvedCondition::NodeId ResolvedCondition::push(Node n) {
    if (n.kind == Kind::Leaf) n.and_leaves = 1;
    if (n.kind == Kind::And && nodes_[n.a].and_leaves != 0 && nodes_[n.b].and_leaves != 0)
        n.and_leaves = nodes_[n.a].and_leaves + nodes_[n.b].and_leaves;
    nodes_.push_back(n);
    return static_cast<NodeId>(nodes_.size() - 1);
}

ResolvedCondition::Operand ResolvedCondition::make_operand(std::string column) {
    Operand o;
    if (std::optional<FunctionCall> call = FunctionCall::prepare(column)) {
        o.call = std::make_shared<const FunctionCall>(std::move(*call));
    }
    o.column = std::move(column);
    return o;
}

void ResolvedCondition::analyse_pattern(Leaf& leaf) {
    leaf.like_pattern.clear();
    leaf.match_words.clear();
    if (const std::string* s = leaf.value.if_text()) {
        if (leaf.op == CompareOp::Like || leaf.op == CompareOp::NotLike) leaf.like_pattern = lowered_chars(*s);
        if (leaf.op == CompareOp::Match) leaf.match_words = query_words(*s);
    }
}

ResolvedCondition::NodeId ResolvedCondition::add_leaf(const WhereCondition& w) {
    Leaf leaf{make_operand(w.column), w.op, w.value, {}, {}};
    analyse_pattern(leaf);
    leaves_.push_back(std::move(leaf));
    return push(Node{Kind::Leaf, false, static_cast<NodeId>(leaves_.size() - 1), 0});
}

void ResolvedCondition::set_leaf(size_t n, CompareOp op, const Value& value) {
    Leaf& leaf = leaves_[n];
    leaf.op = op;
    leaf.value = value;
    if (leaf.value.is_text() || !leaf.like_pattern.empty() || !leaf.match_words.empty()) analyse_pattern(leaf);
}

bool ResolvedCondition::List::contains(const Value& v) const {
    auto search = [this, &v](ValueKind k) {
        // Within one kind the order is total; across Integer and Real compare_values is monotone
        // in either kind's order, so the same search finds a numerically equal value.
        const std::vector<uint32_t>& positions = by_kind[static_cast<size_t>(k)];
        auto it = std::lower_bound(positions.begin(), positions.end(), v,
                                   [this](uint32_t i, const Value& x) { return compare_values(values[i], x) < 0; });
        return it != positions.end() && compare_values(values[*it], v) == 0;
    };
    switch (v.kind()) {
        case ValueKind::Null: return false;
        case ValueKind::Integer:
        case ValueKind::Real: return search(ValueKind::Integer) || search(ValueKind::Real);
        default: return search(v.kind());
    }
}

void ResolvedCondition::index_list(List& list) {
    for (auto& positions : list.by_kind) positions.clear();
    for (size_t i = 0; i < list.values.size(); ++i) {
        list.by_kind[static_cast<size_t>(list.values[i].kind())].push_back(static_cast<uint32_t>(i));
    }
    list.has_null = !list.by_kind[static_cast<size_t>(ValueKind::Null)].empty();
    for (auto& positions : list.by_kind) {
        std::stable_sort(positions.begin(), positions.end(), [&list](uint32_t a, uint32_t b) {
            return compare_values(list.values[a], list.values[b]) < 0;
        });
    }
}

ResolvedCondition::NodeId ResolvedCondition::add_in_list(std::string column, std::vector<Value> values, bool negated) {
    List list{make_operand(std::move(column)), std::move(values), negated, false, {}};
    index_list(list);
    lists_.push_back(std::move(list));
    return push(Node{Kind::InList, false, static_cast<NodeId>(lists_.size() - 1), 0});
}

void ResolvedCondition::set_list_values(size_t n, const std::vector<Value>& values) {
    List& list = lists_[n];
    list.values = values;
    index_list(list);
}

ResolvedCondition::NodeId ResolvedCondition::add_constant(bool value) {
    return push(Node{Kind::Constant, value, 0, 0});
}

ResolvedCondition::NodeId ResolvedCondition::add_and(NodeId left, NodeId right) {
    return push(Node{Kind::And, false, left, right});
}

ResolvedCondition::NodeId ResolvedCondition::add_or(NodeId left, NodeId right) {
    return push(Node{Kind::Or, false, left, right});
}

void ResolvedCondition::bind(const ColumnList& shape) {
    bound_ = shape;
    if (!shape) return;
    // The position the by-name lookups below find in a full row of the list.
    const Row probe(shape, std::vector<Value>(shape->size()));
    auto position = [&](const std::string& column) -> ptrdiff_t {
        if (exact_names_first_) {
            for (size_t i = 0; i < shape->size(); ++i)
                if (ascii_iequals((*shape)[i], column)) return static_cast<ptrdiff_t>(i);
        }
        return probe.find_column(column);
    };
    for (Leaf& leaf : leaves_) leaf.operand.position = position(leaf.operand.column);
    for (List& list : lists_) list.operand.position = position(list.operand.column);
}

const Value* ResolvedCondition::operand_value(const Operand& o, const Row& row, const FunctionRegistry* registry,
                                              Value& storage) const {
    if (const Value* v = bound_operand(o, row)) return v;
    if (exact_names_first_) {
        const std::vector<std::string>& names = row.column_names();
        for (size_t i = 0; i < names.size() && i < row.values.size(); ++i) {
            if (ascii_iequals(names[i], o.column)) return &row.values[i];
        }
    }
    if (const Value* v = row.get(o.column)) return v;
    if (std::optional<Value> v = row.resolve(o.column)) {
        storage = std::move(*v);
        return &storage;
    }
    if (!o.call) return nullptr;
    Result<std::optional<Value>> r = o.call->eval(row, registry);
    if (!r.ok() || !r->has_value()) return nullptr;  // a failing call only makes the test false
    storage = std::move(**r);
    return &storage;
}

bool ResolvedCondition::eval_leaf(const Leaf& leaf, const Row& row, const FunctionRegistry* registry) const {
    // A full row of the bound list is read in place, without a Value to hold a looked-up one.
    if (const Value* v = bound_operand(leaf.operand, row)) return test_leaf(leaf, *v);
    Value storage;
    const Value* left = operand_value(leaf.operand, row, registry, storage);
    return left != nullptr && test_leaf(leaf, *left);
}

bool ResolvedCondition::test_leaf(const Leaf& leaf, const Value& operand) const {
    const Value* left = &operand;
    if (leaf.value.is_text() && left->is_text()) {
        switch (leaf.op) {
            case CompareOp::Like:
            case CompareOp::NotLike: {
                std::string lowered;
                lower_into(left->text_value(), lowered);
                bool m = like_lowered(leaf.like_pattern, lowered);
                return leaf.op == CompareOp::Like ? m : !m;
            }
            case CompareOp::Match: return match_words(leaf.match_words, left->text_value());
            default: break;
        }
    }
    return eval_comparison(*left, leaf.op, leaf.value);
}

bool ResolvedCondition::eval_list(const List& list, const Row& row, const FunctionRegistry* registry) const {
    Value storage;
    const Value* v = operand_value(list.operand, row, registry, storage);
    if (v == nullptr || v->is_null()) return false;
    bool found = list.contains(*v);
    return list.negated ? !found && !list.has_null : found;
}

bool ResolvedCondition::eval(const Row& row, const FunctionRegistry* registry) const {
    // Iterative walk: each frame is an And / Or whose left side is (false) or whose right side
    // is (true) being evaluated. Shallow trees, the usual case, keep their frames on the stack
    // and allocate nothing per row.
    struct Frame {
        NodeId id;
        bool right_side;
    };
    // Left uninitialised: a frame is written before it is read, and clearing them all took
    // longer than testing a row against a leaf or two.
    // A conjunction of comparisons, the usual WHERE, whose nodes are the whole tree: each leaf
    // in turn, to the first that fails.
    if (is_conjunction()) {
        for (const Leaf& leaf : leaves_)
            if (!eval_leaf(leaf, row, registry)) return false;
        return true;
    }
    Frame inline_frames[32];
    std::vector<Frame> heap_frames;
    size_t depth = 0;
    auto frame = [&](size_t i) -> Frame& {
        return i < std::size(inline_frames) ? inline_frames[i] : heap_frames[i - std::size(inline_frames)];
    };
    NodeId cur = static_cast<NodeId>(nodes_.size() - 1);
    for (;;) {
        while (nodes_[cur].kind == Kind::And || nodes_[cur].kind == Kind::Or) {
            constexpr size_t kInline = std::size(inline_frames);
            if (depth < kInline) {
                inline_frames[depth] = Frame{cur, false};
            } else if (depth - kInline < heap_frames.size()) {
                heap_frames[depth - kInline] = Frame{cur, false};
            } else {
                heap_frames.push_back(Frame{cur, false});
            }
            ++depth;
            cur = nodes_[cur].a;
        }
        const Node& n = nodes_[cur];
        bool result = n.kind == Kind::Constant ? n.truth
                      : n.kind == Kind::Leaf   ? eval_leaf(leaves_[n.a], row, registry)
                                               : eval_list(lists_[n.a], row, registry);
        for (;;) {
            if (depth == 0) return result;
            Frame& f = frame(depth - 1);
            const Node& parent = nodes_[f.id];
            bool& right_side = f.right_side;
            bool decided = parent.kind == Kind::And ? !result : result;
            if (right_side || decided) {
                --depth;
                continue;
            }
            right_side = true;
            cur = parent.b;
            break;
        }
    }
}

std::vector<std::string_view> ResolvedCondition::columns() const {
    std::vector<std::string_view> out;
    out.reserve(leaves_.size() + lists_.size());
    for (const Leaf& l : leaves_) out.push_back(l.operand.column);
    for (const List& l : lists_) out.push_back(l.operand.column);
    return out;
}

std::vector<ResolvedCondition::Conjunct> ResolvedCondition::conjuncts() const {
    std::vector<Conjunct> out;
    std::vector<NodeId> pending{static_cast<NodeId>(nodes_.size() - 1)};
    while (!pending.empty()) {
        const Node& n = nodes_[pending.back()];
        pending.pop_back();
        if (n.kind == Kind::And) {
            // Right first, so the left operand's leaves come out first.
            pending.push_back(n.b);
            pending.push_back(n.a);
        } else if (n.kind == Kind::Leaf) {
            const Leaf& leaf = leaves_[n.a];
            out.push_back(Conjunct{leaf.operand.column, leaf.op, &leaf.value, nullptr, false});
        } else if (n.kind == Kind::InList) {
            const List& list = lists_[n.a];
            out.push_back(Conjunct{list.operand.column, CompareOp::Equals, nullptr, &list.values, list.negated});
        }
    }
    return out;
}

std::vector<ResolvedCondition::NodeId> ResolvedCondition::and_parts() const {
    std::vector<NodeId> out;
    std::vector<NodeId> pending{static_cast<NodeId>(nodes_.size() - 1)};
    while (!pending.empty()) {
        const NodeId id = pending.back();
        pending.pop_back();
        if (nodes_[id].kind == Kind::And) {
            pending.push_back(nodes_[id].b);
            pending.push_back(nodes_[id].a);
        } else {
            out.push_back(id);
        }
    }
    return out;
}

ResolvedCondition ResolvedCondition::part(const std::vector<NodeId>& parts) const {
    ResolvedCondition out;
    out.exact_names_first_ = exact_names_first_;
    if (parts.empty()) return out;
    // Operands come before the nodes that use them, so one pass down marks what the parts reach
    // and one pass up copies it in an order the copy can use. The first node stays the unused
    // constant a new tree starts with, as in a tree resolve_subqueries builds.
    std::vector<bool> reached(nodes_.size(), false);
    for (NodeId p : parts) reached[p] = true;
    for (size_t i = nodes_.size(); i-- > 0;) {
        if (!reached[i]) continue;
        const Node& n = nodes_[i];
        if (n.kind == Kind::And || n.kind == Kind::Or) reached[n.a] = reached[n.b] = true;
    }
    std::vector<NodeId> copied(nodes_.size(), 0);
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (!reached[i]) continue;
        Node n = nodes_[i];
        n.and_leaves = 0;
        switch (n.kind) {
            case Kind::Leaf:
                out.leaves_.push_back(leaves_[n.a]);
                out.leaves_.back().operand.position = -1;
                n.a = static_cast<NodeId>(out.leaves_.size() - 1);
                break;
            case Kind::InList:
                out.lists_.push_back(lists_[n.a]);
                out.lists_.back().operand.position = -1;
                n.a = static_cast<NodeId>(out.lists_.size() - 1);
                break;
            case Kind::And:
            case Kind::Or:
                n.a = copied[n.a];
                n.b = copied[n.b];
                break;
            case Kind::Constant: break;
        }
        copied[i] = out.push(n);
    }
    // A lone part is the last node copied (its operands come before it), so it is the root.
    NodeId root = copied[parts.front()];
    for (size_t k = 1; k < parts.size(); ++k) root = out.add_and(root, copied[parts[k]]);
    return out;
}

bool eval_condition(const Row& row, const ResolvedCondition& condition, const FunctionRegistry* registry) {
    return condition.eval(row, registry);
}

}  // namespace quorvel
