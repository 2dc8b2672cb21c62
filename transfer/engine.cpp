/*
 * Binds the application's transfer commands and start-up steps to the real system. Each function
 * except remove_unfinished_archives hands system_env() to the env-taking function of the same name
 * and returns its Status unchanged. Tests can therefore drive those same functions with an Env
 * that records or fails calls. The journal folder reaches the copy, move and recovery steps as
 * given.
 */
#include "transfer/engine.h"

#include "transfer/copy.h"
#include "transfer/copy_journal.h"
#include "transfer/durable.h"
#include "transfer/env.h"
#include "transfer/move.h"
#include "transfer/recovery.h"
#include "transfer/unfinished_archives.h"

namespace vt::transfer {

vt::Status create_dir_all_durable(const std::string& folder) {
    return create_dir_all_durable(system_env(), folder);
}

vt::Status copy_items(const std::vector<std::string>& paths, const std::string& destination,
                      const std::string& journal_folder) {
    return copy_items(system_env(), paths, destination, journal_folder);
}

vt::Status recover_interrupted_copies(const std::string& journal_folder) {
    return recover_interrupted_copies(system_env(), journal_folder);
}

vt::Status recover_interrupted_moves(const std::string& journal_folder) {
    return recover_interrupted_moves(system_env(), journal_folder);
}

// Returns nothing: the sweep runs through the object unfinished_archives() returns, on the real
// system.
void remove_unfinished_archives() {
    unfinished_archives().remove_all(system_env());
}

vt::Status move_items(const std::vector<std::string>& paths, const std::string& destination,
                      const std::string& journal_folder) {
    return move_items(system_env(), paths, destination, journal_folder);
}

}  // namespace vt::transfer
