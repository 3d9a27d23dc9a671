// Layout of the generated Unicode tables (scripts/gen_unicode_tables.py writes their contents).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::unicode::tables {

// Inclusive range of code points, sorted, disjoint.
struct CodeRange {
    uint32_t first;
    uint32_t last;
};

// Code points first, first + stride, ... up to first + span map to themselves plus delta.
// Runs are sorted by first and never interleave.
struct CaseRun {
    uint32_t first;
    uint16_t span;
    uint8_t stride;  // 1 or 2
    int32_t delta;
};

// A one-to-many mapping (unconditional special casing); unused slots are 0.
struct SpecialCase {
    uint32_t code_point;
    uint32_t mapped[3];
};

extern const char kUnicodeVersion[];

extern const CodeRange white_space[];
extern const size_t white_space_count;
extern const CodeRange alphabetic[];
extern const size_t alphabetic_count;
extern const CodeRange numeric[];  // general categories Nd, Nl, No
extern const size_t numeric_count;
extern const CodeRange cased[];  // Cased property
extern const size_t cased_count;
extern const CodeRange case_ignorable[];  // Case_Ignorable property
extern const size_t case_ignorable_count;

extern const CaseRun upper_runs[];
extern const size_t upper_runs_count;
extern const SpecialCase upper_special[];
extern const size_t upper_special_count;
extern const CaseRun lower_runs[];
extern const size_t lower_runs_count;
extern const SpecialCase lower_special[];
extern const size_t lower_special_count;

}  // namespace quorvel::unicode::tables
