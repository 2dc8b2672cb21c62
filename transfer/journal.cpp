/*
 * Turns a move journal record into compact JSON and back. Writing builds an ordered JSON object
 * from the record, leaving out each optional field that is absent. Reading streams the text
 * through RecordReader, a SAX handler that fills per-member slots indexed like kMembers and keeps
 * only its first refusal. record_of then checks the members that must come in pairs and builds the
 * record. The reader's depth and skip counters decide, event by event, whether a value belongs to
 * a known top-level member, to the four-string array form, or to something skipped.
 */
#include "transfer/journal.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "transfer/paths.h"

namespace vt::transfer {

namespace {

// What a member's value must be.
enum class Kind { text, bits, count, number };

struct Member {
    const char* name;
    Kind kind;
};

// The four paths first: the array form holds exactly those, in this order.
constexpr std::array<Member, 11> kMembers = {{
    {"original", Kind::text},
    {"quarantine", Kind::text},
    {"container", Kind::text},
    {"target", Kind::text},
    {"mode", Kind::bits},
    {"container_device", Kind::number},
    {"container_inode", Kind::count},
    {"claim", Kind::text},
    {"claim_since", Kind::count},
    {"claim_device", Kind::number},
    {"claim_inode", Kind::count},
}};
// The path members are the first four of kMembers, so texts[0] to texts[3] map straight onto the
// record's four paths and onto the array form's positions.
constexpr size_t kPathMembers = 4;
// Positions in kMembers of the members after the paths; they must stay in step with the table's
// order.
enum Index : size_t {
    kMode = 4,
    kContainerDevice,
    kContainerInode,
    kClaim,
    kClaimSince,
    kClaimDevice,
    kClaimInode
};

// The kind's wording in an "invalid type" message.
const char* expected_text(Kind kind) {
    switch (kind) {
        case Kind::text:
            return "a string";
        case Kind::bits:
            return "permission bits";
        case Kind::count:
            return "an unsigned integer";
        case Kind::number:
            return "an integer";
    }
    return "";
}

// Reads the record event by event, so that repeated members can be refused. A known member
// takes only a value of its kind; every other member is skipped, whatever it holds.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Only the first refusal is kept (see reject), so the message names the earliest problem.
    std::optional<std::string> error;
    // Value slots indexed as kMembers: text goes to texts, number to numbers, and bits and count
    // to counts. seen marks each member met, and each array position filled.
    std::array<std::string, kMembers.size()> texts;
    std::array<int64_t, kMembers.size()> numbers{};
    std::array<uint64_t, kMembers.size()> counts{};
    std::array<bool, kMembers.size()> seen{};

    bool null() override { return other_value("null"); }
    bool boolean(bool v) override {
        return other_value(std::string("boolean `") + (v ? "true" : "false") + "`");
    }
    bool number_integer(number_integer_t v) override {
        const std::string what = "integer `" + std::to_string(v) + "`";
        // The parser reports only negative integers here and non-negative ones through
        // number_unsigned. A negative value for a count or bits member is therefore refused as the
        // wrong type.
        if (auto index = member_value(); index && kMembers[*index].kind == Kind::number) {
            numbers[*index] = v;
            current_.reset();
            return true;
        }
        return other_value(what);
    }
    bool number_unsigned(number_unsigned_t v) override {
        const std::string what = "integer `" + std::to_string(v) + "`";
        auto index = member_value();
        if (!index) {
            return other_value(what);
        }
        switch (kMembers[*index].kind) {
            case Kind::bits:
                // 07777 covers the permission bits with setuid, setgid and sticky: a JSON 493
                // (octal 0755) is kept, and 4096 is refused.
                if (v > 07777) {
                    return reject("invalid value: " + what + ", expected permission bits");
                }
                counts[*index] = v;
                current_.reset();
                return true;
            case Kind::count:
                counts[*index] = v;
                current_.reset();
                return true;
            case Kind::number:
                // A number member is stored signed, so 9223372036854775808 (INT64_MAX + 1) is
                // refused here rather than wrapped.
                if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                    return reject("invalid value: " + what + ", expected an integer");
                }
                numbers[*index] = static_cast<int64_t>(v);
                current_.reset();
                return true;
            case Kind::text:
                break;
        }
        return other_value(what);
    }
    bool number_float(number_float_t, const string_t& text) override {
        return other_value("floating point `" + text + "`");
    }
    bool binary(binary_t&) override { return other_value("byte array"); }
    bool string(string_t& text) override {
        // A string directly inside the top-level array is the next of the four paths, in the
        // record's order.
        if (depth_ == 1 && skip_depth_ == 0 && in_array_) {
            const size_t index = array_count_++;
            // A fifth string is refused at once, so index 4 reports length 5.
            if (index >= kPathMembers) {
                return reject("invalid length " + std::to_string(index + 1) +
                              ", expected fewer elements in array");
            }
            texts[index] = text;
            seen[index] = true;
            return true;
        }
        if (auto index = member_value(); index && kMembers[*index].kind == Kind::text) {
            texts[*index] = text;
            current_.reset();
            return true;
        }
        return other_value("string");
    }
    bool start_object(std::size_t) override { return open_value("map", false); }
    bool key(string_t& name) override {
        // Only keys of the top-level object name members; keys inside a skipped value are passed
        // over.
        if (depth_ != 1 || skip_depth_ > 0) {
            return true;
        }
        // An unknown key leaves current_ empty, so its value, of any type, is skipped by
        // other_value and open_value.
        current_.reset();
        for (size_t i = 0; i < kMembers.size(); ++i) {
            if (name == kMembers[i].name) {
                // A repeated known key is refused even when both values agree.
                if (seen[i]) {
                    return reject(std::string("duplicate field `") + kMembers[i].name + "`");
                }
                seen[i] = true;
                current_ = i;
            }
        }
        return true;
    }
    bool end_object() override {
        // depth_ back at 0 means the top-level object ended, and all four paths must have been
        // given. The other members are optional here and are checked in pairs by record_of.
        --depth_;
        if (depth_ == 0) {
            for (size_t i = 0; i < kPathMembers; ++i) {
                if (!seen[i]) {
                    return reject(std::string("missing field `") + kMembers[i].name + "`");
                }
            }
        }
        close_value();
        return true;
    }
    bool start_array(std::size_t) override { return open_value("sequence", true); }
    bool end_array() override {
        --depth_;
        // The array form needs all four strings; with three it fails as invalid length 3.
        if (depth_ == 0 && array_count_ < kPathMembers) {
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

    bool reject(std::string text) {
        if (!error) {
            error = std::move(text);
        }
        return false;
    }

  private:
    // The known member whose value this is.
    std::optional<size_t> member_value() {
        // A value belongs to a known member only directly in the top-level object, outside any
        // skipped value, right after that member's key.
        if (depth_ != 1 || skip_depth_ > 0 || in_array_ || !current_) {
            return std::nullopt;
        }
        return current_;
    }
    // A value that is none of what its place takes: refused at the top, in the array form
    // and for a known member; skipped for an unknown one.
    bool other_value(const std::string& what) {
        // Depth 0 means the whole record is a scalar, which neither form allows.
        if (depth_ == 0) {
            return reject("invalid type: " + what + ", expected struct MoveJournalRecord");
        }
        if (depth_ == 1 && skip_depth_ == 0) {
            if (in_array_) {
                return reject("invalid type: " + what + ", expected a string");
            }
            if (current_) {
                return reject("invalid type: " + what + ", expected " +
                              expected_text(kMembers[*current_].kind));
            }
        }
        return true;
    }
    // The top-level container picks the form. One under a known member or in the array form is
    // refused, and one under an unknown member starts a skip; deeper ones inside a skip only raise
    // skip_depth_.
    bool open_value(const std::string& what, bool array) {
        if (depth_ == 0) {
            in_array_ = array;
        } else if (skip_depth_ > 0) {
            ++skip_depth_;
        } else if (depth_ == 1) {
            if (!other_value(what)) {
                return false;
            }
            skip_depth_ = 1;
        }
        ++depth_;
        return true;
    }
    // Ends one level of a skipped value; at 0 the reader is back among the top-level members.
    void close_value() {
        if (skip_depth_ > 0) {
            --skip_depth_;
        }
    }

    // depth_ counts open objects and arrays, and skip_depth_ counts those inside an unknown
    // member's value. array_count_ counts the array form's strings, and current_ is the kMembers
    // index of the known key whose value comes next.
    int depth_ = 0;
    int skip_depth_ = 0;
    bool in_array_ = false;
    size_t array_count_ = 0;
    std::optional<size_t> current_;
};

// An identity from two members, which come together or not at all.
Result<std::optional<ItemIdentity>> identity_of(const RecordReader& reader, size_t device,
                                                size_t inode) {
    // When only one of the pair is given, the absent one is named: container_device without
    // container_inode fails as missing container_inode.
    if (reader.seen[device] != reader.seen[inode]) {
        const size_t missing = reader.seen[device] ? inode : device;
        return vt::fail(ErrorKind::invalid_input,
                        std::string("missing field `") + kMembers[missing].name + "`");
    }
    if (!reader.seen[device]) {
        return std::optional<ItemIdentity>();
    }
    return std::optional<ItemIdentity>(ItemIdentity{reader.numbers[device], reader.counts[inode]});
}

Result<MoveJournalRecord> record_of(const RecordReader& reader) {
    // The four paths are always present here, since both forms refuse a record without them.
    MoveJournalRecord record{reader.texts[0], reader.texts[1], reader.texts[2], reader.texts[3]};
    if (reader.seen[kMode]) {
        // The cast is exact, because bits above 07777 were refused when read.
        record.mode = static_cast<uint32_t>(reader.counts[kMode]);
    }
    auto container = identity_of(reader, kContainerDevice, kContainerInode);
    if (!container) {
        return vt::fail(container.error());
    }
    record.container_identity = *container;
    auto claimed = identity_of(reader, kClaimDevice, kClaimInode);
    if (!claimed) {
        return vt::fail(claimed.error());
    }
    // claim and claim_since come together, and claim_device and claim_inode only with them. A
    // record with only claim_since, or only a claim identity, fails as missing claim.
    const bool any_claim = reader.seen[kClaimSince] || claimed->has_value();
    if (reader.seen[kClaim] != reader.seen[kClaimSince] || (any_claim && !reader.seen[kClaim])) {
        return vt::fail(
            ErrorKind::invalid_input,
            std::string("missing field `") + (reader.seen[kClaim] ? "claim_since" : "claim") + "`");
    }
    if (reader.seen[kClaim]) {
        record.claim = RecordedClaim{reader.texts[kClaim], reader.counts[kClaimSince], *claimed};
    }
    return record;
}

}  // namespace

// Only the four paths are checked up front; any other string, such as the claim's place, is caught
// when dump throws below.
Result<std::string> journal_json(const MoveJournalRecord& record) {
    for (const auto* path :
         {&record.original, &record.quarantine, &record.container, &record.target}) {
        if (!is_valid_utf8(*path)) {
            return vt::fail(ErrorKind::invalid_input, "path contains invalid UTF-8 characters");
        }
    }
    // ordered_json keeps insertion order, so members are written in kMembers' order.
    nlohmann::ordered_json json;
    json["original"] = record.original;
    json["quarantine"] = record.quarantine;
    json["container"] = record.container;
    json["target"] = record.target;
    if (record.mode) {
        json["mode"] = *record.mode;
    }
    if (record.container_identity) {
        json["container_device"] = record.container_identity->device;
        json["container_inode"] = record.container_identity->inode;
    }
    if (record.claim) {
        json["claim"] = record.claim->place;
        json["claim_since"] = record.claim->since_ms;
        if (record.claim->identity) {
            json["claim_device"] = record.claim->identity->device;
            json["claim_inode"] = record.claim->identity->inode;
        }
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
        // sax_parse hands each event to reader and stops with false once a handler returns false,
        // as reject does.
        accepted = nlohmann::json::sax_parse(text, &reader);
    } catch (const nlohmann::json::exception& ex) {
        return vt::fail(ErrorKind::invalid_input, std::string(ex.what()));
    }
    // The reader's own message wins, since a handler's refusal also makes sax_parse report
    // failure.
    if (reader.error) {
        return vt::fail(ErrorKind::invalid_input, *reader.error);
    }
    if (!accepted) {
        return vt::fail(ErrorKind::invalid_input, "could not parse move journal");
    }
    return record_of(reader);
}

}  // namespace vt::transfer
