#pragma once

#include "platform/services.h"

namespace vt {

// Runs programs found on PATH directly (no shell) and waits for them. A program that
// cannot be started fails with the system's error text.
class PosixProcessRunner : public ProcessRunner {
  public:
    Result<ProcessExit> run(const std::string& program,
                            const std::vector<std::string>& args) override;
};

}  // namespace vt
