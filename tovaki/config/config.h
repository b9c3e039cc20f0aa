// The non-window initialisation of the native side.
#pragma once

#include <memory>
#include <string>

#include "tovaki/app.h"

namespace tovaki::config {

// Start-up steps after the data folder exists: builds the application context over it (see App's
// constructor for the steps and their errors). Throws platform::FatalError when a folder cannot be
// created ("mkdir ...") or a database cannot be opened ("failed to connect database"). Main
// thread, before anything is served.
std::unique_ptr<App> InitApplication(const std::string& data_folder, AppOptions options = {});

}  // namespace tovaki::config
