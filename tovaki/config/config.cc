/*
 * Builds the App on the heap and hands its ownership to the caller.
 */
#include "tovaki/config/config.h"

namespace tovaki::config {

std::unique_ptr<App> InitApplication(const std::string& data_folder, AppOptions options) {
  return std::make_unique<App>(data_folder, std::move(options));
}

}  // namespace tovaki::config
