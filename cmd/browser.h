// Opening the interface's address in the person's browser.
#pragma once

#include <string>

namespace cmd {

// Starts `xdg-open <address>` when xdg-open is on PATH, without waiting for it (its exit is
// collected on a thread of its own); its standard output goes nowhere. Does nothing without it.
// Any thread.
void OpenInBrowser(const std::string& address);

}  // namespace cmd
