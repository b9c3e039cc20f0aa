// Running part of a test as a user whom permission bits and peer checks stop.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tovaki::testing {

// The user a test runs `AsUnprivilegedUser` as: nobody when this process runs as root, this
// process's own user otherwise.
uid_t UnprivilegedUid();

// Runs `run` as UnprivilegedUid() and returns what it returned: in this process unless it runs
// as root; as root, in a child that drops to the user nobody after giving it `folder`, when one
// is named (permission bits do not stop root). A child that throws or dies returns a text that
// says so. `run` must not use gtest assertions.
std::string AsUnprivilegedUser(const std::string& folder, const std::function<std::string()>& run);

}  // namespace tovaki::testing
