#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transfer/env.h"
#include "transfer/error.h"
#include "transfer/journal.h"

namespace vt::transfer {

// Journal entries are read only up to this size; a bigger one counts as unreadable.
inline constexpr size_t kJournalSizeLimit = 1 << 20;

enum class Presence { present, absent };

// lstat: anything there (a dangling link too) is present; "not found" is absent.
Result<Presence> probe_path(Env& env, const std::string& path);

// The extension after the last dot that is not the first character is exactly "json".
bool has_json_extension(const std::string& name);

// Starts with "/", and no component is empty, "." or "..": the form the engine writes.
bool is_plain_absolute_path(std::string_view path);
// ".vantorelk-move-" and six letters or digits, as the unique-folder service names it.
bool is_quarantine_container_name(std::string_view name);

// Why a journal cannot be one a move wrote, or none: every path plain and absolute, the
// container a quarantine folder in the original's folder, the quarantine the container's
// "source", the target the original's name in another folder.
std::optional<std::string> journal_refusal(const MoveJournalRecord& record);

// Reads a journal without waiting on a pipe or device and without reading without limit.
Result<MoveJournalRecord> read_move_journal(Env& env, const std::string& path);

// Settles each journal on its own, in byte order of names; only a failure to list the
// folder is returned.
Status recover_interrupted_moves(Env& env, const std::string& journal_folder);

}  // namespace vt::transfer
