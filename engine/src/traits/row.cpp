/*
 * Maps column names to positions in a row and reads or writes values by name. Every lookup goes
 * through column_position, which prefers a name equal to the requested one with ASCII case folded.
 * Failing that, it takes the first loose match, where the part of one name after its last '.'
 * equals the whole other name. get, set, resolve and the typed getters all build on find_column.
 * Rows can share one immutable column list, so set copies that list before it appends a name.
 * resolve extends plain lookup with the JSON_EXTRACT(col, path) and col.path forms, which it hands
 * to json_extract.
 */
#include "traits/row.h"

#include <fmt/format.h>

#include "traits/json.h"
#include "traits/text.h"

namespace quorvel {

ColumnList make_column_list(std::vector<std::string> names) {
    return std::make_shared<const std::vector<std::string>>(std::move(names));
}

namespace {

// Whether the part of `qualified` after its last '.' equals `plain` (ASCII case folded).
bool suffix_matches(std::string_view qualified, std::string_view plain) {
    // rfind takes the last dot, so "s.t.c" compares "c" with the plain name; a trailing dot, as in
    // "t.", leaves an empty suffix that matches only "".
    size_t dot = qualified.rfind('.');
    return dot != std::string_view::npos && ascii_iequals(qualified.substr(dot + 1), plain);
}

EngineError column_missing(std::string_view name) {
    return EngineError::corrupted(fmt::format("Column '{}' not found in row", name));
}

}  // namespace

bool column_name_matches(std::string_view a, std::string_view b) {
    // Testing both directions makes the relation symmetric: "t.id" ~ "id" and "id" ~ "T.Id".
    // "t.id" and "u.id" fail because neither whole name equals the other's suffix.
    return ascii_iequals(a, b) || suffix_matches(a, b) || suffix_matches(b, a);
}

std::optional<size_t> column_position(const std::vector<std::string>& names, std::string_view name) {
    std::optional<size_t> loose;
    for (size_t i = 0; i < names.size(); ++i) {
        // An exact name returns at once even when a loose match came earlier; of the loose matches
        // only the first is kept, so in ["a.x", "b.x"] the name "x" gives 0.
        if (ascii_iequals(names[i], name)) return i;
        if (!loose && column_name_matches(names[i], name)) loose = i;
    }
    return loose;
}

ptrdiff_t Row::find_column(std::string_view name) const {
    const std::optional<size_t> i = column_position(*columns, name);
    // -1 tells callers that no name matched.
    return i ? static_cast<ptrdiff_t>(*i) : -1;
}

const Value* Row::get(std::string_view name) const {
    ptrdiff_t i = find_column(name);
    // The name list can be longer than the value list (names a, b with one value); the missing
    // position then gives nullptr instead of a read past the end.
    if (i < 0 || static_cast<size_t>(i) >= values.size()) return nullptr;
    return &values[static_cast<size_t>(i)];
}

void Row::set(std::string_view name, Value v) {
    ptrdiff_t i = find_column(name);
    if (i >= 0) {
        size_t pos = static_cast<size_t>(i);
        // A short row gets Null up to the named position so the value lands under its name.
        if (pos >= values.size()) values.resize(pos + 1);
        values[pos] = std::move(v);
        return;
    }
    // The list may be shared with other rows of the same result: give this row its own.
    std::vector<std::string> names;
    names.reserve(columns->size() + 1);
    names.assign(columns->begin(), columns->end());
    names.emplace_back(name);
    columns = make_column_list(std::move(names));
    // The new value goes last, next to the name just appended.
    values.push_back(std::move(v));
}

std::optional<Value> Row::resolve(std::string_view name) const {
    // A real column named exactly like the whole text, such as "doc.a", wins before any JSON
    // handling.
    if (const Value* v = get(name)) return *v;

    static constexpr std::string_view kExtract = "JSON_EXTRACT(";
    std::string_view trimmed = trim_white_space(name);
    // The text must be longer than the prefix, so a bare "JSON_EXTRACT(" is refused. The prefix
    // matches ASCII case-insensitively after Unicode white space is trimmed.
    if (trimmed.size() > kExtract.size() && ascii_istarts_with(trimmed, kExtract) && trimmed.back() == ')') {
        std::string_view inner = trimmed.substr(kExtract.size(), trimmed.size() - kExtract.size() - 1);
        // The split is at the first comma; the path keeps its quotes and goes to json_extract
        // unchanged.
        size_t comma = inner.find(',');
        if (comma != std::string_view::npos) {
            std::string_view column = trim_white_space(inner.substr(0, comma));
            std::string_view path = trim_white_space(inner.substr(comma + 1));
            const Value* v = get(column);
            // A missing or non-Text column does not return here; it falls through to the dotted
            // form.
            if (v != nullptr && v->is_text()) return json_extract(v->text_value(), path);
        }
    }

    // The split is at the first dot of the untrimmed name, so "doc.o.b" reads column "doc" with
    // path "o.b".
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const Value* v = get(name.substr(0, dot));
    if (v == nullptr || !v->is_text()) return std::nullopt;
    return json_extract(v->text_value(), name.substr(dot + 1));
}

Result<int64_t> Row::get_integer(std::string_view name) const {
    const Value* v = get(name);
    // A missing column and a wrong kind give different Corrupted messages.
    if (v == nullptr) return column_missing(name);
    if (const int64_t* i = v->if_integer()) return *i;
    return EngineError::corrupted("Type mismatch: expected Integer");
}

Result<std::string> Row::get_text(std::string_view name) const {
    const Value* v = get(name);
    if (v == nullptr) return column_missing(name);
    return v->as_text();
}

Result<std::optional<std::string>> Row::get_optional_text(std::string_view name) const {
    const Value* v = get(name);
    if (v == nullptr) return column_missing(name);
    // Null succeeds with an empty optional; any other non-Text kind fails through as_text.
    if (v->is_null()) return std::optional<std::string>();
    QV_ASSIGN_OR_RETURN(std::string s, v->as_text());
    return std::optional<std::string>(std::move(s));
}

}  // namespace quorvel
