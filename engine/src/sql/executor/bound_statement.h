// Statements run with bound parameters: the parameter array read into values, and the parsed
// statement of each (text, kinds of the values) kept so that a repeated bound call is neither
// lexed nor parsed again.
//
// A kept statement is parsed once with stand-in values in place of the markers; the stand-ins
// are then found among the statement's value slots, and each call copies the kept statement and
// writes its own values into those slots. A statement whose markers do not each land in exactly
// one value slot (a marker in LIMIT, in a select item, in a view body ...) is kept as its tokens
// instead, and every call parses them with the values in place, as any bound call once did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/lexer/token.h"
#include "sql/parser/statement.h"
#include "traits/error.h"
#include "traits/value.h"

namespace quorvel {

// The values of a JSON parameter array, in order: null; true/false as 1/0; exact integers;
// other numbers as Real; strings as Text; arrays of numbers as vectors; an object in the value
// JSON form (a blob, say). None when the text is blank.
Result<std::optional<std::vector<Value>>> read_bound_values(std::string_view params_json);
// The same through a JSON document, for any array; read_bound_values takes a shorter road for
// the common ones.
Result<std::vector<Value>> read_bound_values_from_document(std::string_view params_json);

// The literal token a bound value stands for.
Token bound_value_token(const Value& value);

// The place in `statement` (a copy of a kept statement) of each bound value, given the slot
// numbers the cache keeps with it: nullptr for a null (it stands for itself) and for a query
// vector of a vector search.
std::vector<Value*> bound_value_places(Statement& statement, const std::vector<uint32_t>& slots);

// What a handler keeps beside a bound statement to answer its next calls without the statement
// (select.cpp's); it checks itself against the catalog before each use.
struct BoundPlan;

class BoundStatementCache {
public:
    static constexpr size_t kCapacity = 64;
    // Longer texts are prepared on every call, so that a few huge ones cannot pin memory.
    static constexpr size_t kMaxKeptTextBytes = 64 * 1024;

    // The statement of `text` (trimmed, non-empty, with as many markers as values) with the
    // values in place. The values are moved from.
    Result<Statement> bind(std::string_view text, std::vector<Value>& values);

    // The kept statement of `text` for values of these kinds, with stand-ins in place of the
    // values (none when it is kept as tokens), and the plan slot beside it; both valid until the
    // next call on the cache. The errors are bind's.
    struct Kept {
        const Statement* statement = nullptr;
        const std::vector<uint32_t>* slots = nullptr;  // see bound_value_places
        std::shared_ptr<BoundPlan>* plan = nullptr;
    };
    Result<Kept> kept(std::string_view text, const std::vector<Value>& values);

    size_t size() const { return entries_.size(); }
    // How many entries keep a parsed statement (the rest keep tokens).
    size_t parsed_count() const;

private:
    struct Entry {
        std::string text;
        std::string kinds;  // one letter per value: its kind and sign
        // Kept statement and the slot number of each value, when the stand-ins were found.
        std::optional<Statement> statement;
        std::vector<uint32_t> slots;
        // Otherwise the statement's tokens.
        std::vector<Token> tokens;
        std::shared_ptr<BoundPlan> plan;
    };

    Result<Entry*> entry_for(std::string_view text, const std::vector<Value>& values);

    // Oldest first; a full cache drops its oldest entry.
    std::vector<Entry> entries_;
    size_t oldest_ = 0;
    Entry uncached_;  // the entry of a text too long to keep, for the call at hand
};

}  // namespace quorvel
