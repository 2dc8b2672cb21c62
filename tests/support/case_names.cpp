/*
 * Turns a case name into a GoogleTest name: for " a--b! " the leading space adds nothing, the two
 * dashes become one '_' before b, and the trailing "! " is dropped, giving "a_b".
 */
#include "tests/support/case_names.h"

namespace vt::testing {

std::string sanitized(std::string_view name) {
    std::string out;
    bool gap = false;
    for (char c : name) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!kept) {
            gap = !out.empty();
            continue;
        }
        if (gap) {
            out += '_';
            gap = false;
        }
        out += c;
    }
    // GoogleTest refuses an empty name.
    return out.empty() ? std::string("_") : out;
}

}  // namespace vt::testing
