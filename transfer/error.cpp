#include "transfer/error.h"

namespace vt::transfer {

Error unexpected_nul_error() {
    return Error{ErrorKind::invalid_input, kUnexpectedNulText, 0};
}

}  // namespace vt::transfer
