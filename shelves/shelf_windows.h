#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vt {

class App;

// Brings the highest-numbered shelf to the pointer, or opens one; its label, or none.
std::optional<std::string> show_shelf_at_cursor(App& app);

// The single-instance callback for every later launch of the program.
void on_second_instance(App& app, std::vector<std::string> args, std::string cwd);

}  // namespace vt
