/*
 * Quantizes a JSON vector RaBitQ-style into a JSON answer. The input is parsed and checked to be a
 * nonempty array of finite numbers, then scaled to unit length. Each component gets a 1-bit sign
 * code or a 2-bit level code, and the codes are packed into bytes. The answer records the bit
 * count, dimensions, norm, the largest unit component as "scale", the codes, the packed bytes and
 * the ratio of 32-bit float size to packed size.
 */
#include "memory/rabitq.h"

#include <cmath>

#include "traits/json.h"

namespace quorvel {

Result<std::string> rabitq_quantize_json(std::string_view vector_json, uint32_t bits) {
    // The bit count is checked before the input is parsed, so a bad count wins over bad JSON.
    if (bits != 1 && bits != 2) return EngineError::constraint("RaBitQ supports 1 or 2 bits per dimension");
    const auto refuse = [] { return EngineError::constraint("RaBitQ needs a nonempty JSON array of finite numbers"); };
    Result<nlohmann::json> parsed = parse_json(vector_json);
    // Invalid JSON, a non-array and an empty array all get the same refusal.
    if (!parsed.ok() || !parsed->is_array() || parsed->empty()) return refuse();
    std::vector<double> v;
    v.reserve(parsed->size());
    for (const auto& x : *parsed) {
        if (!x.is_number()) return refuse();
        const double d = x.get<double>();
        // A non-finite value is refused here so that the norm and every unit component stay
        // finite.
        if (!std::isfinite(d)) return refuse();
        v.push_back(d);
    }
    double sum = 0;
    for (double x : v) sum += x * x;
    const double norm = std::sqrt(sum);
    // The unit vector; a zero vector stays zero.
    std::vector<double> unit(v.size(), 0.0);
    double max_abs = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        unit[i] = norm > 0 ? v[i] / norm : 0.0;
        max_abs = std::max(max_abs, std::fabs(unit[i]));
    }
    // 1 bit: the sign. 2 bits: four even steps over [-max, max] of the unit components.
    std::vector<uint32_t> codes(v.size(), 0);
    for (size_t i = 0; i < v.size(); ++i) {
        if (bits == 1) {
            // A component of exactly zero codes as 1, the same as a positive one.
            codes[i] = unit[i] >= 0 ? 1 : 0;
        } else {
            // This maps [-max, max] onto [0, 4]. For example, -max gives 0, 0 gives 2, and +max
            // gives 4, which the clamp turns into 3. An all-zero vector has max_abs 0 and codes
            // every component 2.
            const double scaled = max_abs > 0 ? (unit[i] / max_abs + 1.0) / 2.0 * 4.0 : 2.0;
            codes[i] = static_cast<uint32_t>(std::min(3.0, std::max(0.0, std::floor(scaled))));
        }
    }
    // Codes packed low bits first.
    std::vector<uint8_t> packed((v.size() * bits + 7) / 8, 0);
    for (size_t i = 0; i < v.size(); ++i) {
        const size_t bit = i * bits;
        // With 1 or 2 bits the shift is at most 7 or 6, so a code never spills into the next byte.
        packed[bit / 8] |= static_cast<uint8_t>(codes[i] << (bit % 8));
    }
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("bits");
    w.unsigned_integer(bits);
    w.key("dimensions");
    w.unsigned_integer(v.size());
    w.key("norm");
    w.f64(norm);
    w.key("scale");
    w.f64(max_abs);
    w.key("codes");
    w.begin_array();
    for (uint32_t c : codes) w.unsigned_integer(c);
    w.end_array();
    w.key("packed");
    w.begin_array();
    for (uint8_t b : packed) w.unsigned_integer(b);
    w.end_array();
    w.key("compression_ratio");
    // 32-bit floats against the packed codes.
    w.f64(static_cast<double>(v.size() * 4) / static_cast<double>(packed.size()));
    w.end_object();
    return out;
}

}  // namespace quorvel
