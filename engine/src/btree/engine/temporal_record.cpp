#include "btree/engine/temporal_record.h"

#include <nlohmann/json.hpp>

namespace quorvel {

namespace {

// Streams the record's JSON once, keeping the four members it needs. Nesting is bounded, a
// repeated member's last value wins, and anything of the wrong shape fails the read.
class TemporalRecordReader : public nlohmann::json_sax<nlohmann::json> {
public:
    static constexpr size_t kMaxDepth = 64;

    TemporalRecord record;
    bool has_name = false, has_from = false, has_to = false, has_payload = false;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool number_unsigned(number_unsigned_t v) override {
        if (in_payload()) {
            if (v > 255) return false;
            record.payload.push_back(static_cast<uint8_t>(v));
            return true;
        }
        if (depth_ == 1 && member_ == Member::ValidFrom) {
            record.valid_from = v;
            has_from = true;
            return true;
        }
        if (depth_ == 1 && member_ == Member::ValidTo) {
            record.valid_to = v;
            has_to = true;
            return true;
        }
        return scalar();
    }

    bool string(string_t& v) override {
        if (depth_ == 1 && member_ == Member::TableName) {
            record.table_name = std::move(v);
            has_name = true;
            return true;
        }
        return scalar();
    }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        if (in_payload() || (depth_ == 1 && member_ != Member::Other)) return false;
        return enter();
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        if (k == "table_name") {
            member_ = Member::TableName;
        } else if (k == "valid_from") {
            member_ = Member::ValidFrom;
        } else if (k == "valid_to") {
            member_ = Member::ValidTo;
        } else if (k == "payload") {
            member_ = Member::Payload;
        } else {
            member_ = Member::Other;
        }
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0 || in_payload()) return false;
        if (depth_ == 1 && member_ == Member::Payload) {
            record.payload.clear();
            has_payload = true;
            depth_ = 2;
            return true;
        }
        if (depth_ == 1 && member_ != Member::Other) return false;
        return enter();
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool complete() const { return has_name && has_from && has_to && has_payload; }

private:
    enum class Member { TableName, ValidFrom, ValidTo, Payload, Other };

    bool in_payload() const { return depth_ == 2 && member_ == Member::Payload; }
    // A value at depth 1 must be of its member's kind; values inside ignored members are skipped.
    // The payload holds byte values only.
    bool scalar() const {
        if (in_payload()) return false;
        return depth_ > 1 || (depth_ == 1 && member_ == Member::Other);
    }
    bool enter() {
        if (depth_ >= kMaxDepth) return false;
        ++depth_;
        return true;
    }

    size_t depth_ = 0;
    Member member_ = Member::Other;
};

}  // namespace

Result<TemporalRecord> TemporalRecord::from_json(std::span<const uint8_t> json) {
    TemporalRecordReader reader;
    const char* first = reinterpret_cast<const char*>(json.data());
    bool ok = nlohmann::json::sax_parse(first, first + json.size(), &reader, nlohmann::json::input_format_t::json,
                                        /*strict=*/true);
    if (!ok || !reader.complete()) return EngineError::serialization("Invalid temporal record");
    return std::move(reader.record);
}

}  // namespace quorvel
