/*
 * Makes a uniquely named folder with mkdtemp, and on destruction first widens the permissions
 * through the tree and then deletes it. Failed creation throws, while cleanup drops its errors,
 * since a destructor should not throw.
 */
#include "utils_support.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace tovaki::utils::testing {

ScratchFolder::ScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovaki_utils_XXXXXX").string();
  // mkdtemp fills in the X characters in place, so afterwards `pattern` holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

// Gives the owner full rights on every folder below `folder`, so that removal can enter them.
void OpenUp(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    // is_directory follows links, so the symlink check keeps the walk from leaving the scratch
    // folder and changing permissions elsewhere.
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) OpenUp(entry.path());
  }
}

}  // namespace

ScratchFolder::~ScratchFolder() {
  OpenUp(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchFolder::WriteFile(const std::string& relative, const std::string& content) const {
  std::ofstream(Join(relative), std::ios::binary) << content;
}

}  // namespace tovaki::utils::testing
