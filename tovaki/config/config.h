// The non-window initialisation of the native side.
#pragma once

#include <string>

namespace tovaki::config {

// Start-up steps after the data folder exists: prints "初始化 : " and the folder on standard
// error, creates its sub-folders, opens the databases in their fixed order, builds the service
// clients and starts the download state. Throws platform::FatalError when a folder cannot be
// created ("mkdir ...") or a database cannot be opened ("failed to connect database"). Main
// thread, before anything is served.
void InitApplication(const std::string& data_folder);

}  // namespace tovaki::config
