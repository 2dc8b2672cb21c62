#include "transfer/recovery.h"

#include <fcntl.h>

#include <vector>

#include "transfer/durable.h"
#include "transfer/fingerprint.h"
#include "transfer/move.h"
#include "transfer/paths.h"
#include "transfer/plan.h"

namespace vt::transfer {

Result<Presence> probe_path(Env& env, const std::string& path) {
    auto status = env.status(path, false);
    if (status) {
        return Presence::present;
    }
    if (status.error().kind == ErrorKind::not_found) {
        return Presence::absent;
    }
    return fail(status.error());
}

bool has_json_extension(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    return name.substr(dot + 1) == "json";
}

Result<MoveJournalRecord> read_move_journal(Env& env, const std::string& path) {
    auto fd = env.open(path, kReadOnlyItemFlags);
    if (!fd) {
        return fail(fd.error());
    }
    ScopedFd file(env, *fd);
    auto status = env.status_of(file.get());
    if (!status) {
        return fail(status.error());
    }
    // A folder is left to the read, which reports it; pipes and devices are never read.
    if (!status->is_regular() && !status->is_folder()) {
        return fail(ErrorKind::invalid_input, "move journal is not a regular file");
    }
    std::string text;
    std::vector<std::byte> buffer(64 * 1024);
    while (true) {
        auto got = env.read(file.get(), buffer);
        if (!got) {
            if (got.error().os_code == EINTR) {
                continue;
            }
            return fail(got.error());
        }
        if (*got == 0) {
            break;
        }
        text.append(reinterpret_cast<const char*>(buffer.data()), *got);
        if (text.size() > kJournalSizeLimit) {
            return fail(ErrorKind::invalid_input, "move journal is larger than " +
                                                      std::to_string(kJournalSizeLimit) + " bytes");
        }
    }
    auto record = parse_journal(text);
    if (!record) {
        return fail(ErrorKind::invalid_input, record.error().text);
    }
    return *record;
}

namespace {

void settle_journal(Env& env, const std::string& journal) {
    auto record = read_move_journal(env, journal);
    if (!record) {
        env.report("Vantorelk could not read move journal " + utf8_lossy(journal) + ": " +
                   record.error().text);
        return;
    }
    const std::string& quarantine = record->quarantine;
    const std::string& source = record->original;
    auto in_quarantine = probe_path(env, quarantine);
    if (!in_quarantine) {
        env.report("Vantorelk could not inspect quarantined source " + utf8_lossy(quarantine) +
                   ": " + in_quarantine.error().text);
        return;
    }
    auto at_source = probe_path(env, source);
    if (!at_source) {
        env.report("Vantorelk could not inspect original source " + utf8_lossy(source) + ": " +
                   at_source.error().text);
        return;
    }
    if (*in_quarantine == Presence::present) {
        if (*at_source == Presence::present) {
            env.report("Vantorelk retained a recoverable source at " + utf8_lossy(quarantine) +
                       " because " + utf8_lossy(source) + " is occupied");
            return;
        }
        RenameOutcome home = rename_no_clobber(env, quarantine, source);
        if (home.unsupported()) {
            env.report("Vantorelk could not safely restore " + utf8_lossy(source) + " from " +
                       utf8_lossy(quarantine));
            return;
        }
        if (!home.renamed()) {
            env.report("Vantorelk could not restore " + utf8_lossy(source) + " from " +
                       utf8_lossy(quarantine) + ": " + home.error.text);
            return;
        }
        if (auto synced = sync_rename_parents(env, quarantine, source); !synced) {
            env.report("Vantorelk restored " + utf8_lossy(source) +
                       " but retained its journal because the rename could not be synced: " +
                       synced.error().text);
            return;
        }
        remove_move_journal(env, journal);
        if (auto removed = env.remove_folder(record->container); !removed) {
            env.report("Vantorelk restored " + utf8_lossy(source) +
                       " but could not remove recovery directory " + utf8_lossy(record->container) +
                       ": " + removed.error().text);
        }
        return;
    }
    auto at_target = probe_path(env, record->target);
    if (!at_target) {
        env.report("Vantorelk could not inspect move target " + utf8_lossy(record->target) + ": " +
                   at_target.error().text);
        return;
    }
    if (*at_source == Presence::absent && *at_target == Presence::absent) {
        env.report("Vantorelk retained unresolved move journal " + utf8_lossy(journal) +
                   " because the source, quarantine, and target are all unavailable");
        return;
    }
    remove_move_journal(env, journal);
    if (auto removed = env.remove_folder(record->container);
        !removed && removed.error().kind != ErrorKind::not_found) {
        env.report("Vantorelk could not remove stale recovery directory " +
                   utf8_lossy(record->container) + ": " + removed.error().text);
    }
}

}  // namespace

Status recover_interrupted_moves(Env& env, const std::string& journal_folder) {
    auto names = env.list_folder(journal_folder);
    if (!names) {
        if (names.error().kind == ErrorKind::not_found) {
            return {};
        }
        return fail(names.error());
    }
    sort_names(*names);
    for (const auto& name : *names) {
        if (has_json_extension(name)) {
            settle_journal(env, join_path(journal_folder, name));
        }
    }
    return {};
}

}  // namespace vt::transfer
