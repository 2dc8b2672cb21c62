#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "transfer/env.h"
#include "transfer/error.h"
#include "transfer/fingerprint.h"
#include "transfer/unique_folder.h"

namespace vt::transfer {

inline constexpr const char* kStagingPrefix = ".vantorelk-";
// The item's name inside its staging folder.
inline constexpr const char* kPayloadName = "payload";
inline constexpr const char* kCannotFinalizeText =
    "could not finalize the staged item: the destination's file system cannot put an item in "
    "place without the risk of replacing another";

// "could not <verb> <item>: <error>", with the completed-count sentence when items finished.
std::string transfer_failure_message(const std::string& verb, const std::string& item,
                                     uint64_t completed, const Error& error);

Status copy_tree_recording(Env& env, const std::string& root, const std::string& from,
                           const std::string& to, std::vector<FingerprintEntry>& recorded);

// Renames the payload to the target without replacing anything. With the destination's
// descriptor (and a staging folder made inside it), the rename is made inside the two
// folders' descriptors rather than by path.
Status finalize_staged_item(Env& env, UniqueFolder staging, const std::string& payload,
                            const std::string& target, uint32_t initial_mode,
                            int destination_fd = -1);

// The copy engine: each item built in a hidden staging folder in the destination, checked
// against its source's fingerprint and put in place by a rename that replaces nothing.
// With a journal folder, each staging folder is recorded there while it exists.
Status copy_items(Env& env, const std::vector<std::string>& paths, const std::string& destination,
                  const std::string& journal_folder = {});

}  // namespace vt::transfer
