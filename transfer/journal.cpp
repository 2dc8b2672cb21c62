#include "transfer/journal.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "transfer/paths.h"

namespace vt::transfer {

namespace {

constexpr std::array<const char*, 4> kMemberNames = {"original", "quarantine", "container",
                                                     "target"};

std::string* member(MoveJournalRecord& record, size_t index) {
    std::string* members[] = {&record.original, &record.quarantine, &record.container,
                              &record.target};
    return members[index];
}

// Reads the record event by event, so that repeated members can be refused.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::optional<std::string> error;
    MoveJournalRecord record;

    bool null() override { return value("null"); }
    bool boolean(bool v) override {
        return value(std::string("boolean `") + (v ? "true" : "false") + "`");
    }
    bool number_integer(number_integer_t v) override {
        return value("integer `" + std::to_string(v) + "`");
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (depth_ == 1 && skip_depth_ == 0 && !in_array_ && mode_member_) {
            mode_member_ = false;
            if (v > 07777) {
                return reject("invalid value: integer `" + std::to_string(v) +
                              "`, expected permission bits");
            }
            record.mode = static_cast<uint32_t>(v);
            return true;
        }
        return value("integer `" + std::to_string(v) + "`");
    }
    bool number_float(number_float_t, const string_t& text) override {
        return value("floating point `" + text + "`");
    }
    bool binary(binary_t&) override { return value("byte array"); }
    bool string(string_t& text) override {
        if (depth_ != 1 || skip_depth_ > 0) {
            return value("string");
        }
        size_t index;
        if (in_array_) {
            index = array_count_++;
            if (index >= kMemberNames.size()) {
                return reject("invalid length " + std::to_string(index + 1) +
                              ", expected fewer elements in array");
            }
        } else {
            if (mode_member_) {
                return reject("invalid type: string, expected permission bits");
            }
            if (!current_) {
                return true;  // an unknown member
            }
            index = *current_;
        }
        *member(record, index) = text;
        seen_[index] = true;
        return true;
    }
    bool start_object(std::size_t) override {
        if (depth_ == 1 && !open_value("map")) {
            return false;
        }
        if (depth_ == 0) {
            in_array_ = false;
        }
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ != 1) {
            return true;
        }
        current_.reset();
        mode_member_ = false;
        if (name == "mode") {
            if (record.mode) {
                return reject("duplicate field `mode`");
            }
            mode_member_ = true;
        }
        for (size_t i = 0; i < kMemberNames.size(); ++i) {
            if (name == kMemberNames[i]) {
                if (seen_[i]) {
                    return reject(std::string("duplicate field `") + kMemberNames[i] + "`");
                }
                current_ = i;
            }
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        if (depth_ == 0) {
            for (size_t i = 0; i < kMemberNames.size(); ++i) {
                if (!seen_[i]) {
                    return reject(std::string("missing field `") + kMemberNames[i] + "`");
                }
            }
        }
        close_value();
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 1 && !open_value("sequence")) {
            return false;
        }
        if (depth_ == 0) {
            in_array_ = true;
        }
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 0 && array_count_ < kMemberNames.size()) {
            return reject("invalid length " + std::to_string(array_count_) +
                          ", expected struct MoveJournalRecord with 4 elements");
        }
        close_value();
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        return reject(ex.what());
    }

  private:
    bool reject(std::string text) {
        if (!error) {
            error = std::move(text);
        }
        return false;
    }
    // A scalar at the top level or as a member's value.
    bool value(const std::string& what) {
        if (depth_ == 0) {
            return reject("invalid type: " + what + ", expected struct MoveJournalRecord");
        }
        if (depth_ == 1 && skip_depth_ == 0) {
            if (in_array_) {
                return reject("invalid type: " + what + ", expected a string");
            }
            if (current_) {
                return reject("invalid type: " + what + ", expected a string");
            }
            if (mode_member_) {
                return reject("invalid type: " + what + ", expected permission bits");
            }
        }
        return true;
    }
    // A nested object or array at depth 1: refused for a member, skipped when unknown.
    bool open_value(const std::string& what) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (in_array_ || current_) {
            return reject("invalid type: " + what + ", expected a string");
        }
        skip_depth_ = 1;
        return true;
    }
    void close_value() {
        if (skip_depth_ > 0 && depth_ == 1) {
            --skip_depth_;
        }
    }

    int depth_ = 0;
    int skip_depth_ = 0;
    bool in_array_ = false;
    size_t array_count_ = 0;
    std::optional<size_t> current_;
    bool mode_member_ = false;
    std::array<bool, 4> seen_{};
};

}  // namespace

Result<std::string> journal_json(const MoveJournalRecord& record) {
    for (const auto* path :
         {&record.original, &record.quarantine, &record.container, &record.target}) {
        if (!is_valid_utf8(*path)) {
            return vt::fail(ErrorKind::invalid_input, "path contains invalid UTF-8 characters");
        }
    }
    nlohmann::ordered_json json;
    json["original"] = record.original;
    json["quarantine"] = record.quarantine;
    json["container"] = record.container;
    json["target"] = record.target;
    if (record.mode) {
        json["mode"] = *record.mode;
    }
    try {
        return json.dump();
    } catch (const nlohmann::json::exception&) {
        return vt::fail(ErrorKind::invalid_input, "path contains invalid UTF-8 characters");
    }
}

Result<MoveJournalRecord> parse_journal(std::string_view text) {
    RecordReader reader;
    bool accepted = false;
    try {
        accepted = nlohmann::json::sax_parse(text, &reader);
    } catch (const nlohmann::json::exception& ex) {
        return vt::fail(ErrorKind::invalid_input, std::string(ex.what()));
    }
    if (reader.error) {
        return vt::fail(ErrorKind::invalid_input, *reader.error);
    }
    if (!accepted) {
        return vt::fail(ErrorKind::invalid_input, "could not parse move journal");
    }
    return reader.record;
}

}  // namespace vt::transfer
